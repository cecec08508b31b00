/*
 * Creates viewer states, maps each direction onto its slice-index slot and its two pan slots,
 * follows the weak back link to the series, and decides whether the stored window was chosen by
 * the user.
 */
#include "model/ViewerState.h"

#include "model/ManagedObjectContext.h"
#include "model/Series.h"

namespace model {

ViewerState::ViewerState(Token) : Record(ManagedObjectModel::current().entity("ViewerState")) {}

std::shared_ptr<ViewerState> ViewerState::create(ManagedObjectContext* context) {
  auto state = std::make_shared<ViewerState>(ViewerState::Token{});
  if (context) context->insertObject(state);
  return state;
}

namespace {

// The checks hold the slot arithmetic: one slice slot per direction and two pan slots (X first).
// panSlot(d, axis) is panPositionAxialX + 2 · indexOf(d) + axis; for indexOf 2 and axis 1 that is
// +5, the slot after coronal X.
static_assert(attr::sliceIndexSagittal == attr::sliceIndexAxial + 1 && attr::sliceIndexCoronal == attr::sliceIndexAxial + 2);
static_assert(attr::panPositionSagittalX == attr::panPositionAxialX + 2 &&
              attr::panPositionCoronalX == attr::panPositionAxialX + 4);
int sliceSlot(Direction d) { return attr::sliceIndexAxial + indexOf(d); }
int panSlot(Direction d, int axis) { return attr::panPositionAxialX + 2 * indexOf(d) + axis; }

}  // namespace

DirectionView ViewerState::view(Direction d) const {
  // Each part is read on its own, so any absent attribute stays an empty optional.
  return {get<int>(sliceSlot(d)), get<float>(panSlot(d, 0)), get<float>(panSlot(d, 1))};
}

void ViewerState::setSliceIndex(Direction d, const std::optional<int>& index) { set<int>(sliceSlot(d), index); }

void ViewerState::setPan(Direction d, float x, float y) {
  set<float>(panSlot(d, 0), x);
  set<float>(panSlot(d, 1), y);
}

std::shared_ptr<Series> ViewerState::series() const {
  const std::lock_guard g(lock());
  // The link is weak while the series holds the state strongly, so the state does not keep its
  // series alive; the result is null once the series is gone or when none was set.
  return series_.lock();
}

bool ViewerState::windowIsChosen() const {
  // An explicit flag decides either way. Without one, an absent value counts as the default, so a
  // state with no centre and the default width was never chosen, while any other width counts as
  // chosen.
  if (const auto chosen = windowChosenByUser()) return *chosen;
  const auto center = windowCenter(), width = windowWidth();
  const bool defaults = (!center || *center == static_cast<float>(kDefaultWindowCenter)) &&
                        (!width || *width == static_cast<float>(kDefaultWindowWidth));
  return !defaults;
}

}  // namespace model
