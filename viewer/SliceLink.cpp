/*
 * Builds, from a series' stored grid and image positions, the plane a view shows in one direction.
 * SliceLink keeps one plane and slice per view id. paged stores the paged view's slice and asks
 * follow for each other view. follow matches by patient point when both frames of reference are
 * equal and non-empty; otherwise it follows by offset from the link points, and only while linked.
 * Only slices that change are stored and returned.
 */
#include "viewer/SliceLink.h"

#include <algorithm>
#include <cmath>

#include "model/Image.h"
#include "model/Series.h"

namespace viewer {

namespace {

double dot(PatientVector a, PatientVector b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
PatientVector plus(PatientVector a, PatientVector b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
PatientVector times(PatientVector a, double k) { return {a.x * k, a.y * k, a.z * k}; }

}  // namespace

std::optional<double> StackPlane::positionOf(int slice) const {
  if (slice < 0 || static_cast<std::size_t>(slice) >= positions.size()) return std::nullopt;
  return positions[static_cast<std::size_t>(slice)];
}

std::optional<PatientVector> StackPlane::pointOf(int slice) const {
  const auto position = positionOf(slice);
  if (!position) return std::nullopt;
  // Moves the centre along the unit normal until its dot with the normal equals the slice's
  // position: centre at 10, position 25 moves it 15 mm.
  return plus(centre, times(normal, *position - dot(centre, normal)));
}

std::optional<int> StackPlane::nearestSlice(double position) const {
  // A NaN or infinite position gives none.
  if (positions.empty() || !std::isfinite(position)) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < positions.size(); ++i) {
    // A strict comparison keeps the lower index on a tie: positions {0, 2} and position 1 give
    // slice 0.
    if (std::abs(positions[i] - position) < std::abs(positions[best] - position)) best = i;
  }
  return static_cast<int>(best);
}

AcquiredGrid acquiredGridOf(const model::Series& series) {
  const SeriesOrientation orientation = SeriesOrientation::of(series);
  // Missing sizes become 0 and missing spacings 1.
  const model::StackGeometry stack = series.stack(model::Direction::Axial);
  return {orientation.row(),          orientation.column(),       orientation.normal(),
          stack.sizeX.value_or(0),    stack.sizeY.value_or(0),    stack.sizeZ.value_or(0),
          stack.spacingX.value_or(1), stack.spacingY.value_or(1), stack.spacingZ.value_or(1)};
}

StackPlane stackPlaneOf(const model::Series& s, int direction) {
  StackPlane plane;
  plane.frameOfReference = s.frameOfReferenceUID().value_or("");
  const auto [row, column, normal, nx, ny, nz, sx, sy, sz] = acquiredGridOf(s);

  // The acquired slices' positions along the normal, as the images keep them.
  std::vector<double> acquired;
  for (const auto& image : s.images()) {
    // Images with neither position are skipped, so the count can fall short of nz.
    if (const auto p = image->slicePosition()) acquired.push_back(*p);
    else if (const auto z = image->zPosition()) acquired.push_back(*z);
  }
  std::sort(acquired.begin(), acquired.end());
  // All kept positions are replaced. With nz 4, first 10 and sz 2.5 this gives 10, 12.5, 15 and
  // 17.5.
  if (static_cast<int>(acquired.size()) != nz) {
    // Missing slices (gaps) or no positions kept: evenly spaced from the first.
    const double first = acquired.empty() ? 0.0 : acquired.front();
    acquired.clear();
    for (int i = 0; i < nz; ++i) acquired.push_back(first + i * sz);
  }
  // The first slice's corner; without it the in-plane position is unknown
  // (only distances along the normals are used then).
  const auto ox = s.firstImagePositionX(), oy = s.firstImagePositionY(), oz = s.firstImagePositionZ();
  // Without all three coordinates, the origin is put on the normal at the first slice's position.
  const PatientVector origin = ox && oy && oz ? PatientVector{*ox, *oy, *oz}
                                              : times(normal, acquired.empty() ? 0.0 : acquired.front());
  const double extent = acquired.empty() ? 0.0 : acquired.back() - acquired.front();
  // The origin plus half the in-plane extent along row and column, plus half the stack's depth
  // along the normal: nx 512 with sx 0.5 adds 127.75 mm along row.
  plane.centre = plus(plus(origin, times(row, (nx - 1) * sx / 2)),
                      plus(times(column, (ny - 1) * sy / 2), times(normal, extent / 2)));
  switch (direction) {
    case 1:  // file i is acquired column i
      plane.normal = row;
      // Positions ascend along row from the origin's row coordinate, one per acquired column.
      for (int i = 0; i < nx; ++i) plane.positions.push_back(dot(origin, row) + i * sx);
      break;
    case 2:  // file i is acquired row i
      plane.normal = column;
      for (int i = 0; i < ny; ++i) plane.positions.push_back(dot(origin, column) + i * sy);
      break;
    default:
      plane.normal = normal;
      plane.positions = acquired;
  }
  return plane;
}

void SliceLink::setView(int view, StackPlane plane, int slice) {
  View& v = views_[view];
  v.plane = std::move(plane);
  v.slice = slice;
  // A link point is taken only while linked. Otherwise it is cleared, so an offset kept for an
  // earlier series is not reused.
  v.linkedAt = linked_ ? v.plane.positionOf(slice) : std::nullopt;
}

void SliceLink::removeView(int view) { views_.erase(view); }

std::optional<int> SliceLink::follow(const View& from, const View& to) const {
  const std::string& frame = from.plane.frameOfReference;
  // This path works with or without a link.
  if (!frame.empty() && frame == to.plane.frameOfReference) {
    const auto point = from.plane.pointOf(from.slice);
    if (!point) return std::nullopt;
    return to.plane.nearestSlice(dot(*point, to.plane.normal));
  }
  const auto now = from.plane.positionOf(from.slice);
  if (!linked_ || !from.linkedAt || !to.linkedAt || !now) return std::nullopt;
  // From linked at 100 and now at 110, to linked at 40: the nearest slice to 50.
  return to.plane.nearestSlice(*to.linkedAt + (*now - *from.linkedAt));
}

std::vector<SliceLink::Move> SliceLink::paged(int view, int slice) {
  std::vector<Move> moves;
  const auto found = views_.find(view);
  if (found == views_.end()) return moves;
  // Stored first, so the next page compares against this slice.
  found->second.slice = slice;
  for (auto& [index, other] : views_) {
    if (index == view) continue;
    const auto target = follow(found->second, other);
    if (!target || *target == other.slice) continue;
    // Stored so a later page skips a view that already shows its target.
    other.slice = *target;
    moves.push_back({index, *target});
  }
  return moves;
}

void SliceLink::linkAtCurrentSlices() {
  linked_ = true;
  // An out-of-range slice gives no link point, and that view then does not follow by distance.
  for (auto& [index, v] : views_) v.linkedAt = v.plane.positionOf(v.slice);
}

void SliceLink::unlink() {
  linked_ = false;
  for (auto& [index, v] : views_) v.linkedAt.reset();
}

}  // namespace viewer
