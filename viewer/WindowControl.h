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

// Header values that turn stored samples into modality units. A series
// stored before they were kept reads as unsigned with the identity rescale.
struct SampleFormat {
  // Hounsfield units apply: a CT whose modality units are known.
  bool inHounsfieldUnits() const { return isCT && knowsRescale; }
  bool isSigned = false;
  double slope = 1;
  double intercept = 0;
  bool isCT = false;
  // Modality units are known (render::PixelFormat::unitsKnown). False for a
  // record stored before the header values were kept: its samples are shown
  // as stored, without a unit.
  bool knowsRescale = false;
  int bitsStored = 0;  // 0: unknown
  std::optional<ModalityWindow> imageWindow;
  static SampleFormat of(const model::Series& series);
  double toModality(double stored) const { return stored * slope + intercept; }
  double toStored(double modality) const { return (modality - intercept) / slope; }
  // A raw 16-bit sample as a stored value (two's complement when signed).
  double storedValueOf(unsigned short sample) const;
};

using render::WindowPreset;
constexpr int kWindowPresetCount = 4;
using render::presetName;
using render::presetWindow;

struct DragSteps {
  double centerPerPoint = 5;
  double widthPerPoint = -10;
};

class WindowControl {
 public:
  explicit WindowControl(render::ES2Renderer& renderer) : renderer_(renderer) {}
  void bind(const model::Series* series);
  const SampleFormat& format() const { return format_; }

  ModalityWindow window() const;
  // Stored units per logical point of a window/level drag starting from the
  // current window (render::dragScale).
  DragSteps dragSteps(double viewPoints) const;
  // Width raised to the minimum; written through; no render.
  void setWindow(const ModalityWindow& window);
  void setStoredWindow(double center, double width);
  void applyPreset(WindowPreset preset);
  bool hasImageWindow() const { return format_.imageWindow.has_value(); }
  // The image's own window (none: nothing changes).
  bool applyImageWindow();

 private:
  render::ES2Renderer& renderer_;
  SampleFormat format_;
};

}  // namespace viewer
