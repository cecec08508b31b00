#include "viewer/ViewStateSink.h"

#include "model/Series.h"
#include "model/ViewerState.h"

namespace viewer {

namespace {

// What a view makes of the state: everything but the series' measurements,
// which belong to the series whichever view draws them.
void copyView(const model::ViewerState& from, model::ViewerState& to) {
  to.setViewDirection(from.viewDirection());
  to.setSliceIndexAxial(from.sliceIndexAxial());
  to.setSliceIndexSagittal(from.sliceIndexSagittal());
  to.setSliceIndexCoronal(from.sliceIndexCoronal());
  to.setPanPositionAxialX(from.panPositionAxialX());
  to.setPanPositionAxialY(from.panPositionAxialY());
  to.setPanPositionSagittalX(from.panPositionSagittalX());
  to.setPanPositionSagittalY(from.panPositionSagittalY());
  to.setPanPositionCoronalX(from.panPositionCoronalX());
  to.setPanPositionCoronalY(from.panPositionCoronalY());
  to.setScale(from.scale());
  to.setWindowCenter(from.windowCenter());
  to.setWindowWidth(from.windowWidth());
  to.setWindowChosenByUser(from.windowChosenByUser());
  to.setShownStackIndex(from.shownStackIndex());
}

}  // namespace

void ViewStateSink::bind(const std::shared_ptr<model::Series>& series) {
  series_ = series;
  own_.reset();
}

std::shared_ptr<model::ViewerState> ViewStateSink::state() const {
  if (own_) return own_;
  const auto series = series_.lock();
  return series ? series->viewerState() : nullptr;
}

void ViewStateSink::setOwnsStoredState(bool owns) {
  if (owns == ownsStoredState()) return;
  const auto series = series_.lock();
  const auto stored = series ? series->viewerState() : nullptr;
  if (owns) {
    if (stored) copyView(*own_, *stored);
    own_.reset();
    return;
  }
  // Outside any store: nothing of it is ever saved.
  own_ = model::ViewerState::create(nullptr);
  if (stored) copyView(*stored, *own_);
}

void assignStoredStates(const std::vector<ViewStateSink*>& views) {
  // Views leaving the stored state first, so that each keeps the values it
  // shows before a view taking it over writes its own there.
  std::vector<bool> owner(views.size(), false);
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto series = views[i] ? views[i]->series() : nullptr;
    if (!series) continue;
    bool earlier = false;
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = views[j] && views[j]->series() == series;
    owner[i] = !earlier;
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i] && views[i]->series() && !owner[i]) views[i]->setOwnsStoredState(false);
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i] && owner[i]) views[i]->setOwnsStoredState(true);
  }
}

}  // namespace viewer
