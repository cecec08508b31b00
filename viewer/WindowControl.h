#pragma once
// The viewer's side of window/level: the window in modality units (HU for
// CT) for showing and typing, the CT presets, the image's own window and
// the drag steps, over a renderer that keeps the window in stored units.
//
// Kept apart so the viewer has one place that speaks to the renderer about
// windows; the arithmetic is the renderer's window mapping.
#include <optional>
#include <string>

#include "render/WindowMapping.h"

namespace model {
class Series;
}
namespace render {
class ES2Renderer;
}

namespace viewer {

// A window in modality units: the renderer's window type.
using ModalityWindow = render::Window;
using render::kMinimumWindowWidth;

// Header values that turn stored samples into modality units: the
// renderer's pixel format, one rule for the picture and for the texts.
using render::PixelFormat;

using render::WindowPreset;
constexpr int kWindowPresetCount = 4;
using render::presetName;
using render::presetWindow;

class WindowControl {
 public:
  explicit WindowControl(render::ES2Renderer& renderer) : renderer_(renderer) {}
  void bind(const model::Series* series);
  const PixelFormat& format() const { return format_; }

  ModalityWindow window() const;
  // Stored units per logical point of a window/level drag starting from the
  // current window (render::dragScale).
  render::DragScale dragSteps(double viewPoints) const;
  // Width raised to the minimum; written through; no render.
  void setWindow(const ModalityWindow& window);
  void setStoredWindow(double center, double width);
  void applyPreset(WindowPreset preset);
  bool hasImageWindow() const { return format_.imageWindow.has_value(); }
  // The image's own window (none: nothing changes).
  bool applyImageWindow();

 private:
  render::ES2Renderer& renderer_;
  PixelFormat format_;
};

}  // namespace viewer
