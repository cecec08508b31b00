#include "viewer/ReferenceLines.h"

#include <algorithm>
#include <cmath>

#include "model/Series.h"
#include "viewer/SliceLink.h"

namespace viewer {

namespace {

double dot(PatientVector a, PatientVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
PatientVector plus(PatientVector a, PatientVector b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
PatientVector minus(PatientVector a, PatientVector b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
PatientVector times(PatientVector a, double k) { return {a.x * k, a.y * k, a.z * k}; }
PatientVector cross(PatientVector a, PatientVector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(PatientVector v) { return std::sqrt(dot(v, v)); }

// One axis of a stored picture: where it points, how many pixels, how far apart.
struct Axis {
  PatientVector along;
  int pixels = 0;
  double spacing = 1;
  double extent() const { return pixels * spacing; }
};

// The slice's picture as shown, from the centre of its first stored pixel
// and its two stored axes: screen right and down each run along one axis.
ShownSlice turned(PatientVector firstPixel, Axis a, Axis b, PatientVector right, PatientVector down) {
  ShownSlice s;
  s.right = right;
  s.down = down;
  PatientVector corner = minus(firstPixel, plus(times(a.along, a.spacing / 2), times(b.along, b.spacing / 2)));
  // A mirrored axis starts at its far end.
  for (const Axis& axis : {a, b}) {
    if (dot(axis.along, plus(right, down)) < 0) corner = plus(corner, times(axis.along, axis.extent()));
  }
  s.origin = corner;
  const bool aAcross = std::abs(dot(a.along, right)) > std::abs(dot(b.along, right));
  s.width = aAcross ? a.extent() : b.extent();
  s.height = aAcross ? b.extent() : a.extent();
  return s;
}

// The parameters t where a + b·t lies within [low, high], narrowed into [from, to].
bool clip(double a, double b, double low, double high, double& from, double& to) {
  constexpr double kTolerance = 1e-9;
  if (std::abs(b) < 1e-12) return a >= low - kTolerance && a <= high + kTolerance;
  double t0 = (low - a) / b, t1 = (high - a) / b;
  if (t0 > t1) std::swap(t0, t1);
  from = std::max(from, t0);
  to = std::min(to, t1);
  return from <= to;
}

// Narrows the line point + t·direction to the part inside the picture.
bool clipToPicture(const ShownSlice& s, PatientVector point, PatientVector direction, double& from, double& to) {
  const PatientVector rel = minus(point, s.origin);
  return clip(dot(rel, s.right), dot(direction, s.right), 0, s.width, from, to) &&
         clip(dot(rel, s.down), dot(direction, s.down), 0, s.height, from, to);
}

}  // namespace

ShownSlice ShownStack::slice(int index) const {
  if (positions.empty()) return first;
  const auto i = static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(positions.size()) - 1));
  ShownSlice s = first;
  s.origin = plus(first.origin, times(normal, positions[i] - positions.front()));
  return s;
}

ShownStack shownStackOf(const model::Series& series, int direction) {
  const SeriesOrientation orientation = SeriesOrientation::of(series);
  const auto [row, column, normal, nx, ny, nz, sx, sy, sz] = acquiredGridOf(series);
  // The acquired slices' positions along the normal, as linked paging has them.
  const std::vector<double> acquired = stackPlaneOf(series, 0).positions;
  const auto ox = series.firstImagePositionX(), oy = series.firstImagePositionY(), oz = series.firstImagePositionZ();
  const double lowest = acquired.empty() ? 0.0 : acquired.front();
  const double highest = acquired.empty() ? 0.0 : acquired.back();
  // The first pixel of the lowest slice.
  const PatientVector origin = ox && oy && oz ? PatientVector{*ox, *oy, *oz} : times(normal, lowest);
  const PatientVector lowestPixel = plus(origin, times(normal, lowest - dot(origin, normal)));
  // A reformat's top row is the highest acquired slice; its rows go down the normal.
  const PatientVector highestPixel = plus(origin, times(normal, highest - dot(origin, normal)));
  const auto rowsOf = [&](model::Direction reformat) {
    const model::StackGeometry g = series.stack(reformat);
    return Axis{-normal, g.sizeY.value_or(nz), g.spacingY ? double(*g.spacingY) : sz};
  };

  ShownStack stack;
  const StackPlane plane = stackPlaneOf(series, direction);
  stack.normal = plane.normal;
  stack.positions = plane.positions;
  const PatientVector right = orientation.right(direction), down = orientation.down(direction);
  switch (direction) {
    case 1:  // file i is acquired column i: across the acquired rows, down the slices
      stack.first = turned(highestPixel, {column, ny, sy},
                           rowsOf(model::Direction::Sagittal), right, down);
      break;
    case 2:  // file i is acquired row i: across the acquired columns, down the slices
      stack.first = turned(highestPixel, {row, nx, sx},
                           rowsOf(model::Direction::Coronal), right, down);
      break;
    default:
      stack.first = turned(lowestPixel, {row, nx, sx}, {column, ny, sy}, right, down);
  }
  stack.first.frameOfReference = plane.frameOfReference;
  // Slice 0 lies at the stack's first position.
  if (!stack.positions.empty()) {
    const double at = dot(stack.first.origin, stack.normal);
    stack.first.origin = plus(stack.first.origin, times(stack.normal, stack.positions.front() - at));
  }
  return stack;
}

std::optional<PictureSegment> referenceLine(const ShownSlice& shown, const ShownSlice& other) {
  if (shown.frameOfReference.empty() || shown.frameOfReference != other.frameOfReference) return std::nullopt;
  const PatientVector n1 = cross(shown.right, shown.down), n2 = cross(other.right, other.down);
  const PatientVector along = cross(n1, n2);
  const double sine = length(along);
  // Parallel within a hundredth of a degree: no line (or a whole picture).
  if (!(sine > 2e-4) || length(n1) < 1e-9 || length(n2) < 1e-9) return std::nullopt;
  // A point on both planes: the combination of the two normals.
  const double h1 = dot(n1, shown.origin), h2 = dot(n2, other.origin);
  const double n11 = dot(n1, n1), n22 = dot(n2, n2), n12 = dot(n1, n2);
  const double det = n11 * n22 - n12 * n12;
  const PatientVector point = plus(times(n1, (h1 * n22 - h2 * n12) / det), times(n2, (h2 * n11 - h1 * n12) / det));
  const PatientVector direction = times(along, 1 / sine);
  double from = -1e12, to = 1e12;
  if (!clipToPicture(shown, point, direction, from, to) || !clipToPicture(other, point, direction, from, to)) {
    return std::nullopt;
  }
  if (to - from < 1e-6) return std::nullopt;  // a corner touched
  const auto at = [&](double t) {
    const PatientVector rel = minus(plus(point, times(direction, t)), shown.origin);
    return std::pair{dot(rel, shown.right), dot(rel, shown.down)};
  };
  const auto [x0, y0] = at(from);
  const auto [x1, y1] = at(to);
  return PictureSegment{x0, y0, x1, y1};
}

void ReferenceLineSet::setShown(int view, const std::shared_ptr<model::Series>& series, int direction, int slice) {
  if (!series) {
    remove(view);
    return;
  }
  View& v = views_[view];
  if (v.series.lock() != series || v.direction != direction) {
    v.series = series;
    v.direction = direction;
    v.stack = shownStackOf(*series, direction);
  }
  v.slice = v.stack.slice(slice);
}

std::vector<ReferenceLineSet::Line> ReferenceLineSet::linesOn(int view) const {
  std::vector<Line> lines;
  const auto shown = views_.find(view);
  if (shown == views_.end()) return lines;
  for (const auto& [index, other] : views_) {
    if (index == view) continue;
    if (const auto segment = referenceLine(shown->second.slice, other.slice)) lines.push_back({index, *segment});
  }
  return lines;
}

}  // namespace viewer
