/*
 * Computes statistics of modality values under an ellipse or rectangle measurement, and formats a
 * measurement's value as text. measurementStatistics reads the measured slice through
 * readStoredSlice, which loads one stack's stored samples and rearranges them into the orientation
 * the slice is shown in. It then passes them to regionStatistics, which visits only pixels whose
 * centres fall in the region's bounding box and tests each centre with regionContains in
 * millimetre plane coordinates. A failure at any step gives no statistics rather than an error.
 */
#include "render/RegionStatistics.h"

#include "render/StackOrientation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Files.h"
#include "render/SliceTexture.h"

namespace render {

namespace {

// The pixel indices whose centres ((i + ½)·spacing) may lie in [low, high],
// clamped to 0..count-1; empty (first > last) when none can.
std::pair<int, int> indexSpan(double low, double high, double spacing, int count) {
  // With spacing 0.5, low 1.0 and high 2.0, first = ceil(1.5) = 2 and last = floor(3.5) = 3, the
  // pixels whose centres are 1.25 and 1.75.
  const double first = std::ceil(low / spacing - 0.5), last = std::floor(high / spacing - 0.5);
  const double lo = std::max(first, 0.0), hi = std::min(last, static_cast<double>(count - 1));
  // This is also true when a bound is NaN, so an invalid range yields no pixels.
  if (!(lo <= hi)) return {0, -1};
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

}  // namespace

std::optional<RegionStatistics> regionStatistics(const std::vector<std::uint16_t>& samples, const SliceGrid& grid,
                                                 const PixelFormat& format, MeasurementKind kind, PlanePoint a,
                                                 PlanePoint b) {
  if (grid.width <= 0 || grid.height <= 0 || !(grid.spacingX > 0) || !(grid.spacingY > 0)) return std::nullopt;
  // With fewer samples than width·height, the samples cannot all be indexed by row and column.
  if (samples.size() < static_cast<std::size_t>(grid.width) * static_cast<std::size_t>(grid.height)) return std::nullopt;
  const double extY = grid.height * grid.spacingY;
  // Rows count down from the top of the plane.
  const auto [rowFirst, rowLast] =
      indexSpan(extY - std::max(a.y, b.y), extY - std::min(a.y, b.y), grid.spacingY, grid.height);
  const auto [colFirst, colLast] = indexSpan(std::min(a.x, b.x), std::max(a.x, b.x), grid.spacingX, grid.width);

  RegionStatistics s;
  s.minimum = std::numeric_limits<double>::infinity();
  s.maximum = -std::numeric_limits<double>::infinity();
  double sum = 0, sumSquares = 0;
  std::vector<double> values;
  for (int row = rowFirst; row <= rowLast; ++row) {
    // Plane y of this row's centre: row 0 lies just below extY, matching top-first storage.
    const double y = extY - (row + 0.5) * grid.spacingY;
    const std::uint16_t* line = samples.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(grid.width);
    for (int col = colFirst; col <= colLast; ++col) {
      if (!regionContains(kind, a, b, {(col + 0.5) * grid.spacingX, y})) continue;
      // The stored 16-bit sample is read as signed or unsigned according to the format, then
      // converted to the modality value.
      const double v = toModality(storedValueOf(line[col], format.isSigned), format);
      ++s.count;
      sum += v;
      s.minimum = std::min(s.minimum, v);
      s.maximum = std::max(s.maximum, v);
      values.push_back(v);
    }
  }
  // A region too small to cover any pixel centre gives no statistics.
  if (s.count == 0) return std::nullopt;
  s.mean = sum / static_cast<double>(s.count);
  // Deviations from the mean, not sums of squares: no cancellation.
  for (const double v : values) sumSquares += (v - s.mean) * (v - s.mean);
  // Dividing by count gives the population deviation of the covered pixels.
  s.standardDeviation = std::sqrt(sumSquares / static_cast<double>(s.count));
  // The area comes from the drawn shape, not from the number of pixels counted.
  s.areaMM2 = regionAreaMM2(kind, a, b);
  return s;
}

std::optional<StoredSlice> readStoredSlice(const model::Series& series, int direction, int slice) {
  static const char* const kPrefixes[3] = {"a_", "s_", "c_"};
  const std::string uid = series.seriesInstanceUID().value_or("");
  // The layout names the folder by the UID, or by a hash of a text that is none.
  if (uid.empty() || direction < 0 || direction > 2 || slice < 0) return std::nullopt;
  const model::StackGeometry g = series.stack(model::directionAt(direction));
  StoredSlice out;
  // Missing sizes or spacings become 0, and regionStatistics rejects such a grid.
  out.grid = {g.sizeX.value_or(0), g.sizeY.value_or(0), static_cast<double>(g.spacingX.value_or(0.0f)),
              static_cast<double>(g.spacingY.value_or(0.0f))};
  const auto bytes = platform::readFile(
      model::layout::sliceFilePath(model::layout::seriesFolderPath(uid), kPrefixes[direction], slice));
  if (!bytes) return std::nullopt;
  auto samples = sliceSamples(*bytes, out.grid.width, out.grid.height);
  if (!samples) return std::nullopt;
  // Measurements lie on the slice as shown: a turned reformat is turned
  // here too.
  const DisplayTransform turn = StackOrientation::of(series).transform(direction);
  if (turn.identity()) {
    out.samples = std::move(*samples);
    return out;
  }
  const int w = out.grid.width, h = out.grid.height;
  const auto [shownWidth, shownHeight] = turn.shownSize(w, h);
  // The turn only rearranges samples, so their count is unchanged.
  out.samples.resize(samples->size());
  for (int r = 0; r < shownHeight; ++r)
    for (int c = 0; c < shownWidth; ++c) {
      // Each shown pixel takes its value from the stored position the turn maps it to, and rows
      // are written with the shown width as stride.
      const PixelIndex from = turn.toStored({c, r}, w, h);
      out.samples[std::size_t(r) * std::size_t(shownWidth) + std::size_t(c)] =
          (*samples)[std::size_t(from.row) * std::size_t(w) + std::size_t(from.column)];
    }
  // A transposing turn swaps the axes, so the grid takes the shown width and height and the
  // spacings follow.
  if (turn.transpose) {
    std::swap(out.grid.width, out.grid.height);
    std::swap(out.grid.spacingX, out.grid.spacingY);
  }
  return out;
}

std::optional<RegionStatistics> measurementStatistics(const model::Series& series, const Measurement& m) {
  // Only regions with both corners can be measured; lengths and angles have no statistics.
  if (!isRegion(m.kind) || m.points.size() != 2) return std::nullopt;
  const auto slice = readStoredSlice(series, m.direction, m.slice);
  if (!slice) return std::nullopt;
  return regionStatistics(slice->samples, slice->grid, pixelFormatOf(series), m.kind, m.points[0], m.points[1]);
}

std::string directionName(const model::Series& series, int direction) {
  // Indices outside 0..2 give an empty name.
  return direction >= 0 && direction <= 2 ? planeName(StackOrientation::of(series).plane(direction)) : "";
}

std::string measurementValueText(const Measurement& m, const std::optional<RegionStatistics>& stats,
                                 const std::string& unit) {
  char text[256];
  // p is indexed without checks, so m.points must hold pointsNeeded(m.kind) points.
  const auto& p = m.points;
  // The unit gets a leading space only when one is given.
  const std::string u = unit.empty() ? "" : " " + unit;
  switch (m.kind) {
    case MeasurementKind::Length:
      std::snprintf(text, sizeof text, "%.1f mm", distance(p[0], p[1]));
      break;
    case MeasurementKind::Angle:
      std::snprintf(text, sizeof text, "%.1f\u00b0", angleDegrees(p[0], p[1], p[2]));
      break;
    case MeasurementKind::Cobb:
      std::snprintf(text, sizeof text, "Cobb %.1f\u00b0", cobbDegrees(p[0], p[1], p[2], p[3]));
      break;
    default:
      if (!stats) {
        // Without statistics the area is still shown, computed from the two corners alone.
        std::snprintf(text, sizeof text, "area %.1f mm\u00b2, no samples", regionAreaMM2(m.kind, p[0], p[1]));
      } else {
        std::snprintf(text, sizeof text, "mean %.1f%s, SD %.1f, min %.1f, max %.1f, area %.1f mm\u00b2", stats->mean,
                      u.c_str(), stats->standardDeviation, stats->minimum, stats->maximum, stats->areaMM2);
      }
      break;
  }
  return text;
}

}  // namespace render
