#pragma once
// Window/level between the units people read and type (modality units:
// stored · slope + intercept, Hounsfield units for CT) and the stored sample
// units the view state keeps and the slice shader applies; the first window
// of a series; the CT presets; the step sizes of the window/level drag; the
// grey a stored value gets. Plain arithmetic: no GL, no Qt.
//
// The viewer uses it through ES2Renderer (windowInModalityUnits,
// setWindowInModalityUnits, applyWindowPreset, resetWindowToInitial,
// windowDragScale) or directly with pixelFormatOf(series).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model {
class Series;
}

namespace render {

struct Window {
  double center = 0;
  double width = 1;
  friend bool operator==(const Window&, const Window&) = default;
};

// The narrowest window anywhere: a width below it is raised to it.
constexpr double kMinimumWindowWidth = 1;
Window clampWidth(Window window);
double clampWindowWidth(double width);

// What displaying a series needs from its header values.
struct PixelFormat {
  bool isSigned = false;   // Pixel Representation 1: samples are two's complement
  bool inverted = false;   // MONOCHROME1: the lowest value shows white
  double slope = 1;        // Rescale Slope; absent or 0 reads as 1
  double intercept = 0;    // Rescale Intercept; absent reads as 0
  std::optional<Window> imageWindow;  // the image's own Window Center/Width, modality units
  bool isCT = false;
  // False for a series stored before header values were kept: it shows
  // exactly as it did then (window as stored, samples unsigned, identity
  // rescale).
  bool hasHeaderValues = false;
  // Whether modality units are known: a rescale was stated, or the series
  // is a CT (without rescale tags its stored values are Hounsfield units).
  // Unknown for a series stored before header values were kept.
  bool unitsKnown = false;
  bool inHounsfieldUnits() const { return isCT && unitsKnown; }
};
PixelFormat pixelFormatOf(const model::Series& series);
// The unit values of the series are shown in: "HU" where Hounsfield units
// apply, else none (the values are shown as they are).
std::string modalityUnit(const PixelFormat& format);

// The value of a 16-bit slice sample in stored units.
inline int storedValueOf(std::uint16_t sample, bool isSigned) {
  return isSigned ? static_cast<int>(static_cast<std::int16_t>(sample)) : static_cast<int>(sample);
}

double toModality(double stored, const PixelFormat& format);
double toStored(double modality, const PixelFormat& format);
Window windowToModality(const Window& stored, const PixelFormat& format);
Window windowToStored(const Window& modality, const PixelFormat& format);  // width clamped

// The CT presets, in Hounsfield units; keys 1-4 in this order.
enum class WindowPreset { SoftTissue, Lung, Bone, Brain };
Window presetWindow(WindowPreset preset);
std::string presetName(WindowPreset preset);               // "Soft tissue", "Lung", "Bone", "Brain"
std::optional<WindowPreset> presetForKey(int digit);       // 1..4, else none

// Range of a slice's samples in stored units.
struct SampleRange {
  double low = 0;
  double high = 0;
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};
// The 1st and 99th percentile of the samples; none for an empty slice.
std::optional<SampleRange> percentileRange(const std::vector<std::uint16_t>& samples, bool isSigned);

// Where the window of a series comes from when nothing was stored yet.
enum class WindowSource { Stored, ImageHeader, CTDefault, Data };
struct InitialWindow {
  Window stored;  // stored units
  WindowSource source = WindowSource::Stored;
};
// The first window of a series, in stored units: the image's own window;
// otherwise 40/400 HU for CT; otherwise the data's 1st-99th percentile
// (middleSlice, from the middle axial slice). A series without header
// values keeps `stored` (the view state's window, the store's default when
// new, which suits the demonstration series: unsigned CT, intercept -1024).
// The viewer, `tavrin-cli render` and the previews all start here.
InitialWindow initialWindow(const PixelFormat& format, const std::optional<SampleRange>& middleSlice,
                            const Window& stored);

// Stored units per point of a window/level drag that starts at the window
// `start` (stored units) in a view viewPoints long: a drag across the view
// moves the centre, or changes the width, by twice the starting width (at
// least kMinimumDragSpan), so a narrow window is tuned finely and a wide one
// quickly, and no small drag collapses the width. Steps stay those of the
// start for the whole drag. Dragging right narrows, down raises the centre.
constexpr double kMinimumDragSpan = 20;
struct DragScale {
  double centerPerPoint = 5;
  double widthPerPoint = -10;
  friend bool operator==(const DragScale&, const DragScale&) = default;
};
DragScale dragScale(const Window& start, double viewPoints);

// The grey (0..255) a stored value shows under a window in stored units:
// round(clamp((v - (c - w/2)) / w, 0, 1) · 255), inverted for MONOCHROME1.
std::uint8_t greyOf(double storedValue, const Window& storedWindow, bool inverted);

}  // namespace render
