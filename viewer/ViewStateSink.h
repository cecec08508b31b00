#pragma once
// Where one view's changes to its series' view go (window, zoom, pan,
// slices, direction, stack). A series shown in several views at once has one
// stored viewer state, the one it reopens with: it follows the first of those
// views in the layout's order (the library's view, then left to right, top to
// bottom). Each other view keeps its own copy in memory, taken from the
// stored state when it is given the series (or when a view before it starts
// showing the same series), so its window, zoom and pan stay its own. When
// the view that owns the stored state leaves the series, the next one
// showing it takes over and writes its own values there.
//
// The copy lives as long as the view shows the series: a view given another
// series (or none, as when a series is deleted) drops it, and coming back it
// starts from the stored state again.
#include <memory>
#include <vector>

#include "render/ViewChangeSink.h"

namespace model {
class Series;
class ViewerState;
}  // namespace model

namespace viewer {

class ViewStateSink final : public render::ViewChangeSink {
 public:
  // The series the view shows from now on (null: none); its changes go to
  // the series' stored state until told otherwise.
  void bind(const std::shared_ptr<model::Series>& series);
  std::shared_ptr<model::Series> series() const { return series_.lock(); }

  bool ownsStoredState() const { return own_ == nullptr; }
  // True: from now on into the stored state, which first takes this view's
  // own values; false: into a copy of the stored state as it is now.
  void setOwnsStoredState(bool owns);
  // Where the changes go now: null without a series or a stored state.
  std::shared_ptr<model::ViewerState> state() const;

  void sliceIndexChanged(model::Direction direction, int index) override { writer_.sliceIndexChanged(direction, index); }
  void eyeChanged(model::Direction direction, float x, float y) override { writer_.eyeChanged(direction, x, y); }
  void scaleChanged(float scale) override { writer_.scaleChanged(scale); }
  void windowChanged(float center, float width, bool chosenByUser) override {
    writer_.windowChanged(center, width, chosenByUser);
  }
  void shownStackChanged(int stack) override { writer_.shownStackChanged(stack); }
  void viewDirectionChanged(int direction) override { writer_.viewDirectionChanged(direction); }

 private:
  std::weak_ptr<model::Series> series_;
  std::shared_ptr<model::ViewerState> own_;  // null: the stored state is this view's
  render::ViewerStateWriter writer_{[this] { return state(); }};
};

// Gives every series' stored state to the first view showing it; `views` in
// the layout's order (null: a view without a renderer). Call it whenever a
// view is about to show another series, before it reads the stored state.
void assignStoredStates(const std::vector<ViewStateSink*>& views);

}  // namespace viewer
