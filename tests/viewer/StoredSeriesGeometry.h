#pragma once
// Stored series with only their geometry, as the import leaves it, for the
// tests of where slices lie in the patient (linked paging, reference lines).
#include <array>
#include <memory>
#include <string>

#include "model/Image.h"
#include "model/Series.h"

namespace viewer_tests {

struct Geometry {
  std::array<double, 6> orientation;
  std::array<double, 3> firstPosition;
  int columns, rows, slices;
  double columnSpacing, rowSpacing, sliceSpacing;
};

// Orientation, sizes, spacings, the first slice's position and each image's
// position along the normal; no frame of reference when `frame` is empty.
inline std::shared_ptr<model::Series> storedSeries(const std::string& frame, const Geometry& g) {
  auto s = model::Series::create();
  if (!frame.empty()) s->setFrameOfReferenceUID(frame);
  s->setOrientationRowX(g.orientation[0]);
  s->setOrientationRowY(g.orientation[1]);
  s->setOrientationRowZ(g.orientation[2]);
  s->setOrientationColumnX(g.orientation[3]);
  s->setOrientationColumnY(g.orientation[4]);
  s->setOrientationColumnZ(g.orientation[5]);
  s->setFirstImagePositionX(g.firstPosition[0]);
  s->setFirstImagePositionY(g.firstPosition[1]);
  s->setFirstImagePositionZ(g.firstPosition[2]);
  s->setImageAxialSizeX(g.columns);
  s->setImageAxialSizeY(g.rows);
  s->setImageAxialSizeZ(g.slices);
  s->setImageAxialPixelSpacingX(static_cast<float>(g.columnSpacing));
  s->setImageAxialPixelSpacingY(static_cast<float>(g.rowSpacing));
  s->setImageAxialPixelSpacingZ(static_cast<float>(g.sliceSpacing));
  const double n[3] = {g.orientation[1] * g.orientation[5] - g.orientation[2] * g.orientation[4],
                       g.orientation[2] * g.orientation[3] - g.orientation[0] * g.orientation[5],
                       g.orientation[0] * g.orientation[4] - g.orientation[1] * g.orientation[3]};
  const double first = n[0] * g.firstPosition[0] + n[1] * g.firstPosition[1] + n[2] * g.firstPosition[2];
  for (int i = g.slices - 1; i >= 0; --i) {  // the images are a set: no order of their own
    auto image = model::Image::create();
    image->setSlicePosition(first + i * g.sliceSpacing);
    s->addImagesObject(image);
  }
  return s;
}

// Axial CT: 64 columns of 0.75 mm from x = -24, 64 rows of 0.75 mm from
// y = -30, 40 slices of 1.25 mm from z = -120 (feet first to head); its
// pictures cover x from -24.375 to 23.625, y from -30.375 to 17.625, z from
// -120.625 to -70.625.
inline const Geometry kAxialCT{{1, 0, 0, 0, 1, 0}, {-24, -30, -120}, 64, 64, 40, 0.75, 0.75, 1.25};
// Sagittal MR: rows along +y (posterior), columns along -z (down), so the
// normal is (0,1,0)×(0,0,-1) = (-1,0,0); 48 columns of 1 mm from y = -40 (to
// 7.5 at the edge), 80 rows from z = -60 down to -139 (edges -59.5 and
// -139.5), 30 slices of 1 mm from x = 10 down to x = -19.
inline const Geometry kSagittalMR{{0, 1, 0, 0, 0, -1}, {10, -40, -60}, 48, 80, 30, 1.0, 1.0, 1.0};

}  // namespace viewer_tests
