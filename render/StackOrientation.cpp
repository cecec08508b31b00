/*
 * Works out which anatomical plane each of the three stacks shows, and how to turn each stack for
 * display; stack 0 is the acquired images and stacks 1 and 2 the reformats. The constructor
 * normalises the series' row and column directions and calls settle, which names the planes and
 * computes one DisplayTransform per stack. screenRight and screenDown then combine a stack's
 * stored axes with its transform. DisplayTransform maps pixel indices and fractions between the
 * shown image and the stored one, applying flips in shown space and then the transpose.
 */
#include "render/StackOrientation.h"

#include <algorithm>
#include <cmath>

#include "model/Series.h"

namespace render {

namespace {

double dot(const PatientDirection& a, const PatientDirection& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const PatientDirection& v) { return std::sqrt(dot(v, v)); }
PatientDirection negated(const PatientDirection& v) { return {-v[0], -v[1], -v[2]}; }

PatientDirection unit(const PatientDirection& v) {
  const double l = length(v);
  return {v[0] / l, v[1] / l, v[2] / l};
}

PatientDirection cross(const PatientDirection& a, const PatientDirection& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A direction with near-zero or non-finite length counts as absent; unit divides by the length, so
// it is only called on usable vectors.
bool usable(const PatientDirection& v) { return std::isfinite(length(v)) && length(v) > 1e-6; }

// Where screen right and screen down should point for each plane.
struct Standard {
  PatientDirection right, down;
};
Standard standardOf(Plane plane) {
  switch (plane) {
    case Plane::Axial: return {{1, 0, 0}, {0, 1, 0}};      // patient's left on the right, posterior down
    case Plane::Coronal: return {{1, 0, 0}, {0, 0, -1}};   // patient's left on the right, feet down
    case Plane::Sagittal: return {{0, 1, 0}, {0, 0, -1}};  // posterior on the right, feet down
  }
  return {};
}

// The turn that brings a stored image's axes nearest the plane's standard.
DisplayTransform standardTurn(const PatientDirection& right, const PatientDirection& down, Plane plane) {
  const Standard want = standardOf(plane);
  DisplayTransform t;
  // Scores keeping the stored axes against swapping them, and ties keep them. A sagittal stack
  // stored with right (0,0,-1) and down (0,1,0) scores 0 kept and 2 swapped, so it is transposed.
  // Its shown right (0,1,0) and shown down (0,0,-1) then match the standard, and neither flip is
  // set.
  const double kept = std::abs(dot(right, want.right)) + std::abs(dot(down, want.down));
  const double swapped = std::abs(dot(down, want.right)) + std::abs(dot(right, want.down));
  t.transpose = swapped > kept + 1e-9;
  const PatientDirection shownRight = t.transpose ? down : right;
  const PatientDirection shownDown = t.transpose ? right : down;
  t.flipColumns = dot(shownRight, want.right) < 0;
  t.flipRows = dot(shownDown, want.down) < 0;
  return t;
}

}  // namespace

const char* planeName(Plane plane) {
  switch (plane) {
    case Plane::Axial: return "axial";
    case Plane::Coronal: return "coronal";
    case Plane::Sagittal: return "sagittal";
  }
  return "";
}

const char* planeTitle(Plane plane) {
  switch (plane) {
    case Plane::Axial: return "Axial";
    case Plane::Coronal: return "Coronal";
    case Plane::Sagittal: return "Sagittal";
  }
  return "";
}

// ---------------------------------------------------------------- DisplayTransform

std::array<int, 2> DisplayTransform::shownSize(int storedWidth, int storedHeight) const {
  return transpose ? std::array<int, 2>{storedHeight, storedWidth} : std::array<int, 2>{storedWidth, storedHeight};
}

PixelIndex DisplayTransform::toStored(PixelIndex shown, int storedWidth, int storedHeight) const {
  const auto [w, h] = shownSize(storedWidth, storedHeight);
  // Flips are undone in shown coordinates before the transpose, the reverse of toShown. For a
  // stored 4 × 3 image with transpose and flipColumns, shown column 0, row 0 becomes column 2, row
  // 0, and then stored column 0, row 2.
  const int column = flipColumns ? w - 1 - shown.column : shown.column;
  const int row = flipRows ? h - 1 - shown.row : shown.row;
  return transpose ? PixelIndex{row, column} : PixelIndex{column, row};
}

PixelIndex DisplayTransform::toShown(PixelIndex stored, int storedWidth, int storedHeight) const {
  const auto [w, h] = shownSize(storedWidth, storedHeight);
  const PixelIndex unflipped = transpose ? PixelIndex{stored.row, stored.column} : stored;
  return {flipColumns ? w - 1 - unflipped.column : unflipped.column, flipRows ? h - 1 - unflipped.row : unflipped.row};
}

std::array<float, 2> DisplayTransform::storedFraction(float across, float down) const {
  // Fractions run 0..1 across the shown image, so a flip maps f to 1 − f.
  const float a = flipColumns ? 1 - across : across;
  const float d = flipRows ? 1 - down : down;
  return transpose ? std::array<float, 2>{d, a} : std::array<float, 2>{a, d};
}

// ---------------------------------------------------------------- StackOrientation

StackOrientation::StackOrientation(PatientDirection row, PatientDirection column) : row_(row), column_(column) {
  // A missing length, or a row parallel to the column, falls back to row (1,0,0) and column
  // (0,1,0). The axes are normalised but not made perpendicular.
  if (!usable(row_) || !usable(column_) || !usable(cross(row_, column_))) {
    row_ = {1, 0, 0};
    column_ = {0, 1, 0};
  } else {
    row_ = unit(row_);
    column_ = unit(column_);
  }
  settle();
}

StackOrientation StackOrientation::of(const model::Series& s) {
  const auto rx = s.orientationRowX(), ry = s.orientationRowY(), rz = s.orientationRowZ();
  const auto cx = s.orientationColumnX(), cy = s.orientationColumnY(), cz = s.orientationColumnZ();
  // Any missing cosine gives the default-constructed orientation.
  if (!rx || !ry || !rz || !cx || !cy || !cz) return {};
  return StackOrientation({*rx, *ry, *rz}, {*cx, *cy, *cz});
}

// row × column has the length of the sine of their angle, so it is normalised.
PatientDirection StackOrientation::normal() const { return unit(cross(row_, column_)); }

PatientDirection StackOrientation::storedRight(int stack) const { return stack == 1 ? column_ : row_; }

PatientDirection StackOrientation::storedDown(int stack) const {
  // The reformats put the slice with the largest position at the top.
  return stack == 1 || stack == 2 ? negated(normal()) : column_;
}

PatientDirection StackOrientation::sliceNormal(int stack) const {
  switch (stack) {
    case 1: return row_;
    case 2: return column_;
    default: return normal();
  }
}

int StackOrientation::stackShowing(Plane plane) const {
  for (int d = 0; d < 3; ++d)
    if (planes_[std::size_t(d)] == plane) return d;
  // 0 when no stack holds the plane.
  return 0;
}

PatientDirection StackOrientation::screenRight(int stack) const {
  const DisplayTransform t = transform(stack);
  // When the stack is transposed, screen right is the stored down axis, and a column flip reverses
  // it.
  const PatientDirection r = t.transpose ? storedDown(stack) : storedRight(stack);
  return t.flipColumns ? negated(r) : r;
}

PatientDirection StackOrientation::screenDown(int stack) const {
  const DisplayTransform t = transform(stack);
  const PatientDirection d = t.transpose ? storedRight(stack) : storedDown(stack);
  return t.flipRows ? negated(d) : d;
}

void StackOrientation::settle() {
  // A plane is named by the patient axis its normal runs along; the best of
  // the six assignments of axes to stacks names every plane once.
  static const Plane kPlaneOfAxis[3] = {Plane::Sagittal, Plane::Coronal, Plane::Axial};
  std::array<std::array<double, 3>, 3> weight{};
  for (int d = 0; d < 3; ++d) {
    const PatientDirection n = sliceNormal(d);
    // Only the axis a normal runs along matters, not its sign, so the weights are absolute
    // components.
    weight[std::size_t(d)] = {std::abs(n[0]), std::abs(n[1]), std::abs(n[2])};
  }
  std::array<int, 3> axes{0, 1, 2}, best = axes;
  double bestSum = -1;
  // next_permutation, starting from the sorted {0,1,2}, visits all six assignments, and the 1e-9
  // margin keeps the earlier one on ties. For an acquisition with row (1,0,0) and column (0,1,0),
  // the assignment {2,0,1} sums to 3, making stack 0 axial, stack 1 sagittal and stack 2 coronal.
  do {
    const double sum = weight[0][std::size_t(axes[0])] + weight[1][std::size_t(axes[1])] + weight[2][std::size_t(axes[2])];
    if (sum > bestSum + 1e-9) {
      bestSum = sum;
      best = axes;
    }
  } while (std::next_permutation(axes.begin(), axes.end()));
  for (int d = 0; d < 3; ++d) {
    planes_[std::size_t(d)] = kPlaneOfAxis[best[std::size_t(d)]];
    // The acquired images are shown as they were acquired.
    transforms_[std::size_t(d)] =
        d == 0 ? DisplayTransform{} : standardTurn(storedRight(d), storedDown(d), planes_[std::size_t(d)]);
  }
}

}  // namespace render
