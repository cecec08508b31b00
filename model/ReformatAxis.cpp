/*
 * Maps between slice indices of a series and rows of its reformatted images along the slice axis.
 * A regular axis uses positions 0..n-1 with top n-1 and step 1, so slice i meets row n-1-i. of()
 * rebuilds the resampled grid from the series' stored top, axis scale, coronal row spacing and
 * size, and shears, falling back to regular when top or a positive spacing is missing or the
 * distinct image positions do not number exactly the axial size. rowOfSlice rounds (top -
 * (position + shear)) / step into the row range; sliceOfRow picks the nearest sorted position.
 */
#include "model/ReformatAxis.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/Image.h"
#include "model/Series.h"

namespace model {

namespace {

// Positions closer than this (mm) are one position (the volumes of a
// series share theirs).
constexpr double kSamePosition = 1e-3;

}  // namespace

// A negative count becomes 0, leaving no positions and zero rows, for which both lookups return 0.
ReformatAxis ReformatAxis::regular(int slices) {
  ReformatAxis axis;
  slices = std::max(slices, 0);
  for (int i = 0; i < slices; ++i) axis.positions_.push_back(double(i));
  axis.top_ = double(slices - 1);
  axis.step_ = 1;
  axis.rows_ = slices;
  return axis;
}

// A non-positive step becomes 1 and a negative row count 0; positions must already be sorted for
// sliceOfRow's binary search.
ReformatAxis::ReformatAxis(std::vector<double> positions, double top, double step, int rows, double shearPerColumn,
                           double shearPerRow)
    : resampled_(true),
      positions_(std::move(positions)),
      top_(top),
      step_(step > 0 ? step : 1),
      rows_(std::max(rows, 0)),
      shearPerColumn_(shearPerColumn),
      shearPerRow_(shearPerRow) {}

ReformatAxis ReformatAxis::of(const Series& series) {
  const int slices = series.imageAxialSizeZ().value_or(0);
  const auto top = series.reformatTop();
  const auto scale = series.reformatAxisScale();
  const auto step = series.imageCoronalPixelSpacingY();
  if (!top || !step || !(*step > 0)) return regular(slices);
  std::vector<double> positions;
  for (const auto& image : series.images())
    if (const auto p = image->slicePosition()) positions.push_back(*p);
  // Positions within kSamePosition merge into one, so volumes sharing positions count once before
  // the comparison with the axial slice count.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end(),
                              [](double a, double b) { return std::abs(a - b) < kSamePosition; }),
                  positions.end());
  if (int(positions.size()) != slices) return regular(slices);
  // The records keep positions along the slice normal; the axis may lean
  // away from it (gantry tilt).
  const double s = scale && *scale > 0 ? *scale : 1.0;
  // Positions are divided by the scale (1 when absent or not positive); e.g. scale 1.25 turns 50
  // into 40.
  for (double& p : positions) p /= s;
  return ReformatAxis(std::move(positions), *top, *step, series.imageCoronalSizeY().value_or(slices),
                      series.reformatShearColumn().value_or(0), series.reformatShearRow().value_or(0));
}

int ReformatAxis::rowOfSlice(int slice, int column, int row) const {
  if (positions_.empty() || rows_ <= 0) return 0;
  slice = std::clamp(slice, 0, int(positions_.size()) - 1);
  const double at = positions_[std::size_t(slice)] + shear(column, row);
  // Example: top 100, step 2, position 90, shear 0 gives row 5; results outside 0..rows-1 are
  // clamped.
  const double j = std::round((top_ - at) / step_);
  return int(std::clamp(j, 0.0, double(rows_ - 1)));
}

int ReformatAxis::sliceOfRow(int reformatRow, int column, int row) const {
  if (positions_.empty()) return 0;
  const double at = positionOfRow(reformatRow) - shear(column, row);
  const auto above = std::lower_bound(positions_.begin(), positions_.end(), at);
  if (above == positions_.begin()) return 0;
  if (above == positions_.end()) return int(positions_.size()) - 1;
  const auto below = above - 1;
  // On an exact tie between the two neighbours the lower slice wins.
  return int((at - *below <= *above - at ? below : above) - positions_.begin());
}

}  // namespace model
