#pragma once
// Zoom and pan, and the window, carried from one view to the views linked
// with it, when the user wants them (each off at first; the choice is
// remembered in the settings by the layout). Zooming a view zooms the others
// by the same factor, panning it moves them by the same millimetres on
// screen; a window chosen on one is taken by those of the same modality
// (HU for HU). Each view hands over every frame it draws: what changed
// since its last frame is what is carried.
#include <map>
#include <vector>

#include "render/Math.h"
#include "viewer/WindowControl.h"

namespace model {
class Series;
}

namespace viewer {

class RenderViewCore;

class ViewLinks {
 public:
  bool zoomPanLinked() const { return zoomPan_; }
  void setZoomPanLinked(bool linked) { zoomPan_ = linked; }
  bool windowLinked() const { return window_; }
  void setWindowLinked(bool linked) { window_ = linked; }

  // `from` drew a frame; `others` are the views linked with it now. The
  // others draw again where they changed.
  void drawn(RenderViewCore& from, const std::vector<RenderViewCore*>& others);
  void forget(const RenderViewCore* view) { seen_.erase(view); }

 private:
  struct Seen {
    const model::Series* series = nullptr;
    int direction = -1;
    int width = 0, height = 0;  // of the drawing
    float scale = 0;
    render::Vector3f eye{};
    ModalityWindow window;
  };
  static Seen seenOf(RenderViewCore& view);

  std::map<const RenderViewCore*, Seen> seen_;
  bool zoomPan_ = false;
  bool window_ = false;
  bool carrying_ = false;  // the others' frames are this one's doing
};

}  // namespace viewer
