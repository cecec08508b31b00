/*
 * Converts windows between modality units and stored sample units using the rescale read from the
 * series header, and picks a series' first window from a fixed order of sources. It also scales
 * the window/level drag and maps stored values to grey. pixelFormatOf produces the PixelFormat
 * that the conversions and initialWindow use. percentileRange builds the SampleRange that
 * initialWindow falls back on when the header gives no window.
 */
#include "render/WindowMapping.h"

#include <algorithm>
#include <cmath>

#include "model/Series.h"

namespace render {

namespace {

// 40/400 HU: what a CT series shows first without a window of its own.
constexpr Window kCTDefault{40, 400};

// Percentiles from a histogram over the 16-bit range: one pass over the
// slice, whatever its size.
double percentileOf(const std::vector<std::uint32_t>& histogram, std::size_t count, double fraction, bool isSigned) {
  // rank is the zero-based position in the sorted samples: with 1001 samples and fraction 0.99 it
  // is floor(0.99 · 1000) = 990. count must be nonzero, which percentileRange ensures by returning
  // early for an empty slice.
  const auto rank = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(count - 1)));
  std::size_t seen = 0;
  for (std::size_t bin = 0; bin < histogram.size(); ++bin) {
    seen += histogram[bin];
    // The first bin whose running total passes rank holds the sample at that rank. Signed bins are
    // offset by 32768, so bin 0 reads as -32768.
    if (seen > rank) return isSigned ? static_cast<double>(bin) - 32768.0 : static_cast<double>(bin);
  }
  return 0;
}

}  // namespace

double clampWindowWidth(double width) {
  // NaN also becomes the minimum.
  return width >= kMinimumWindowWidth ? width : kMinimumWindowWidth;
}

Window clampWidth(Window window) {
  window.width = clampWindowWidth(window.width);
  return window;
}

PixelFormat pixelFormatOf(const model::Series& series) {
  PixelFormat f;
  f.isSigned = series.pixelRepresentation().value_or(0) == 1;
  f.inverted = series.photometricInterpretation().value_or("") == "MONOCHROME1";
  const double slope = series.rescaleSlope().value_or(1.0);
  // A zero slope would make toStored and windowToStored divide by zero, so zero and non-finite
  // slopes read as 1.
  f.slope = (slope == 0 || !std::isfinite(slope)) ? 1.0 : slope;
  const double intercept = series.rescaleIntercept().value_or(0.0);
  f.intercept = std::isfinite(intercept) ? intercept : 0.0;
  const auto c = series.imageWindowCenter();
  const auto w = series.imageWindowWidth();
  // Only a finite, positive header window is kept. Otherwise initialWindow falls through to the CT
  // default or to the data.
  if (c && w && std::isfinite(*c) && std::isfinite(*w) && *w > 0) f.imageWindow = Window{*c, *w};
  f.isCT = series.seriesModality().value_or("") == "CT";
  f.hasHeaderValues = series.pixelRepresentation().has_value() || series.rescaleSlope().has_value() ||
                      series.rescaleIntercept().has_value() || series.photometricInterpretation().has_value() ||
                      f.imageWindow.has_value();
  const bool rescaleStated = series.rescaleSlope().has_value() || series.rescaleIntercept().has_value();
  // Example: a CT series with only Pixel Representation stored has unitsKnown true, while an MR
  // series with only Photometric Interpretation has it false.
  f.unitsKnown = rescaleStated || (f.hasHeaderValues && f.isCT);
  return f;
}

std::string modalityUnit(const PixelFormat& format) { return format.inHounsfieldUnits() ? "HU" : ""; }

double toModality(double stored, const PixelFormat& format) { return stored * format.slope + format.intercept; }

double toStored(double modality, const PixelFormat& format) { return (modality - format.intercept) / format.slope; }

Window windowToModality(const Window& stored, const PixelFormat& format) {
  // The width is a span, so it scales by |slope| only, while the center also takes the intercept.
  // Example: stored 1064/400 with slope 1 and intercept -1024 gives 40/400 HU.
  return {toModality(stored.center, format), stored.width * std::abs(format.slope)};
}

Window windowToStored(const Window& modality, const PixelFormat& format) {
  // Dividing by a large slope can give a width below the minimum, hence the clamp. Example: 40/400
  // HU with slope 1 and intercept -1024 gives 1064/400 stored.
  return clampWidth({toStored(modality.center, format), modality.width / std::abs(format.slope)});
}

Window presetWindow(WindowPreset preset) {
  switch (preset) {
    case WindowPreset::SoftTissue:
      return {40, 400};
    case WindowPreset::Lung:
      return {-600, 1500};
    case WindowPreset::Bone:
      return {400, 1800};
    case WindowPreset::Brain:
      return {40, 80};
  }
  // Reached only for a value outside the enum's four cases.
  return kCTDefault;
}

std::string presetName(WindowPreset preset) {
  switch (preset) {
    case WindowPreset::SoftTissue:
      return "Soft tissue";
    case WindowPreset::Lung:
      return "Lung";
    case WindowPreset::Bone:
      return "Bone";
    case WindowPreset::Brain:
      return "Brain";
  }
  return "";
}

std::optional<WindowPreset> presetForKey(int digit) {
  if (digit < 1 || digit > 4) return std::nullopt;
  return static_cast<WindowPreset>(digit - 1);
}

std::optional<SampleRange> percentileRange(const std::vector<std::uint16_t>& samples, bool isSigned) {
  if (samples.empty()) return std::nullopt;
  // 65536 bins cover every 16-bit value. Signed samples are shifted up by 32768 so that -32768
  // lands in bin 0.
  std::vector<std::uint32_t> histogram(65536, 0);
  for (const std::uint16_t s : samples) {
    ++histogram[static_cast<std::size_t>(storedValueOf(s, isSigned) + (isSigned ? 32768 : 0))];
  }
  return SampleRange{percentileOf(histogram, samples.size(), 0.01, isSigned),
                     percentileOf(histogram, samples.size(), 0.99, isSigned)};
}

InitialWindow initialWindow(const PixelFormat& format, const std::optional<SampleRange>& middleSlice,
                            const Window& stored) {
  // The order decides precedence: a header-less series keeps the stored window before anything
  // else is tried, and the data's percentiles are used only when there is no image window and the
  // series is not CT.
  if (!format.hasHeaderValues) return {clampWidth(stored), WindowSource::Stored};
  if (format.imageWindow) return {windowToStored(*format.imageWindow, format), WindowSource::ImageHeader};
  if (format.isCT) return {windowToStored(kCTDefault, format), WindowSource::CTDefault};
  if (middleSlice) {
    // Example: low -100 and high 300 give center 100 and width 400.
    const Window w{(middleSlice->low + middleSlice->high) / 2, middleSlice->high - middleSlice->low};
    return {clampWidth(w), WindowSource::Data};
  }
  return {clampWidth(stored), WindowSource::Stored};
}

DragScale dragScale(const Window& start, double viewPoints) {
  // The negated comparison also catches NaN. Such input returns DragScale's defaults of 5 and -10.
  if (!(viewPoints > 0) || !std::isfinite(viewPoints)) return {};
  const double width = std::isfinite(start.width) ? start.width : kMinimumWindowWidth;
  // Example: a start width of 400 in an 800-point view gives 2 · 400 / 800 = 1 unit per point. A
  // width of 5 uses the 20 minimum span instead, giving 0.05.
  const double perPoint = 2 * std::max(width, kMinimumDragSpan) / viewPoints;
  return {perPoint, -perPoint};
}

std::uint8_t greyOf(double storedValue, const Window& storedWindow, bool inverted) {
  const Window w = clampWidth(storedWindow);
  // Example: value 140 under window 40/400 gives t = (140 - (-160)) / 400 = 0.75, and grey
  // round(191.25) = 191.
  const double t = std::clamp((storedValue - (w.center - w.width / 2)) / w.width, 0.0, 1.0);
  const auto g = static_cast<int>(std::lround(t * 255.0));
  return static_cast<std::uint8_t>(inverted ? 255 - g : g);
}

}  // namespace render
