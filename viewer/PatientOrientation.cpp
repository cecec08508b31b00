/*
 * Builds a series' orientation from its six direction cosines and derives each stack's screen
 * axes, edge letters and plane titles through render::StackOrientation. of() falls back to the
 * default axial orientation when any cosine is missing or the row, the column or their cross
 * product is too short or not finite; otherwise it keeps unit vectors. orientationLetters turns a
 * patient direction into letters ordered by component size.
 */
#include "viewer/PatientOrientation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "model/Series.h"

namespace viewer {

namespace {

// A component this large (sin of about 17 degrees) gets a letter of its own.
constexpr double kObliqueLetterThreshold = 0.3;

double length(PatientVector v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

PatientVector unit(PatientVector v) {
  const double l = length(v);
  return {v.x / l, v.y / l, v.z / l};
}

PatientVector cross(PatientVector a, PatientVector b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Rejects infinite or NaN lengths and lengths near zero, so of() normalizes only vectors of usable
// length.
bool usable(PatientVector v) { return std::isfinite(length(v)) && length(v) > 1e-6; }

}  // namespace

SeriesOrientation SeriesOrientation::of(const model::Series& s) {
  const auto rx = s.orientationRowX(), ry = s.orientationRowY(), rz = s.orientationRowZ();
  const auto cx = s.orientationColumnX(), cy = s.orientationColumnY(), cz = s.orientationColumnZ();
  if (!rx || !ry || !rz || !cx || !cy || !cz) return {};
  const PatientVector row{*rx, *ry, *rz}, column{*cx, *cy, *cz};
  // The cross-product test catches a row and column that are parallel or nearly so.
  if (!usable(row) || !usable(column) || !usable(cross(row, column))) return {};
  return {unit(row), unit(column)};
}

PatientVector SeriesOrientation::normal() const { return unit(cross(row_, column_)); }

PatientVector SeriesOrientation::right(int direction) const {
  const auto v = stacks_.screenRight(direction);
  return {v[0], v[1], v[2]};
}

PatientVector SeriesOrientation::down(int direction) const {
  const auto v = stacks_.screenDown(direction);
  return {v[0], v[1], v[2]};
}

PatientVector SeriesOrientation::sliceNormal(int direction) const {
  const auto v = stacks_.sliceNormal(direction);
  return {v[0], v[1], v[2]};
}

EdgeLetters SeriesOrientation::edgeLetters(int direction) const {
  const PatientVector r = right(direction), d = down(direction);
  // The left edge shows where the opposite of screen right points, the top the opposite of screen
  // down; with screen right (1, 0, 0) the left edge reads "R" and the right edge "L".
  return {orientationLetters(-r), orientationLetters(r), orientationLetters(-d), orientationLetters(d)};
}

std::array<std::string, 3> SeriesOrientation::directionTitles() const {
  std::array<std::string, 3> titles;
  for (int d = 0; d < 3; ++d) titles[std::size_t(d)] = render::planeTitle(stacks_.plane(d));
  return titles;
}

std::string orientationLetters(PatientVector v) {
  const double l = length(v);
  // Written negated so that a NaN length also returns no letters.
  if (!(l > 1e-9)) return {};
  std::array<std::pair<double, char>, 3> parts{{
      {v.x / l, v.x > 0 ? 'L' : 'R'},
      {v.y / l, v.y > 0 ? 'P' : 'A'},
      {v.z / l, v.z > 0 ? 'H' : 'F'},
  }};
  // Components are ordered by size, ties keeping x, y, z order. For (0.8, 0, 0.6) this gives "LH";
  // for (1, 0.2, 0) only "L", since 0.2 falls below the threshold.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return std::abs(a.first) > std::abs(b.first); });
  std::string letters;
  for (const auto& [component, letter] : parts) {
    if (std::abs(component) >= kObliqueLetterThreshold) letters += letter;
  }
  return letters;
}

}  // namespace viewer
