/*
 * Keeps, for each view, what it showed at its last frame, and passes a change of zoom, pan or
 * window on to the linked views. drawn compares a view's new snapshot with the stored one,
 * rescales and shifts the others' cameras, copies the window to views of the same modality,
 * redraws them and records their new snapshots. carrying_ makes the frames those redraws cause be
 * recorded without being carried on again.
 */
#include "viewer/ViewLinks.h"

#include "model/Series.h"
#include "viewer/RenderViewCore.h"

namespace viewer {

ViewLinks::Seen ViewLinks::seenOf(RenderViewCore& view) {
  render::ES2Renderer& r = view.renderer();
  return {view.shownSeries().get(), r.viewDirection(), r.backingWidth(), r.backingHeight(), r.viewScale(),
          r.eyePositionInWorld(), view.window().window()};
}

void ViewLinks::drawn(RenderViewCore& from, const std::vector<RenderViewCore*>& others) {
  const Seen now = seenOf(from);
  const auto found = seen_.find(&from);
  // While changes are being carried, a linked view's own frame counts as unknown: only its
  // snapshot is stored.
  const bool known = found != seen_.end() && !carrying_;
  const Seen before = known ? found->second : now;
  seen_[&from] = now;
  // Another series or direction starts afresh, and a view refitted to a
  // new size (each linked view refits itself): nothing to carry.
  if (!known || !now.series || before.series != now.series || before.direction != now.direction ||
      before.width != now.width || before.height != now.height) {
    return;
  }
  // Zoom is carried as a ratio, so scale 2 becoming 3 multiplies each other's scale by 1.5;
  // before.scale > 0 keeps the division sound.
  const bool camera = zoomPan_ && (now.scale != before.scale || !(now.eye == before.eye)) && before.scale > 0;
  const bool window = window_ && !(now.window == before.window);
  if (!camera && !window) return;

  carrying_ = true;
  for (RenderViewCore* other : others) {
    if (!other || other == &from || !other->shownSeries()) continue;
    render::ES2Renderer& r = other->renderer();
    bool changed = false;
    if (camera) {
      r.setViewScale(r.viewScale() * (now.scale / before.scale));
      // Pan is carried as the eye's movement, added to each other's eye.
      r.setEyePositionInWorld(r.eyePositionInWorld() + (now.eye - before.eye));
      other->updateMarkerPositions();
      changed = true;
    }
    if (window && other->shownSeries()->seriesModality() == now.series->seriesModality() &&
        !(other->window().window() == now.window)) {
      other->window().setWindow(now.window);
      changed = true;
    }
    if (changed) other->drawView();
    // Stored even when unchanged, so the other's next frame finds nothing new to carry.
    seen_[other] = seenOf(*other);
  }
  carrying_ = false;
}

}  // namespace viewer
