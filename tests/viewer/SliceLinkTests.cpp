// Linked paging without a window: an axial CT and a sagittal MR of one frame
// of reference meet at the same patient position along each view's normal;
// two studies of different frames move by the same millimetres once linked.
#include <gtest/gtest.h>

#include <cmath>

#include "model/Image.h"
#include "model/Series.h"
#include "tests/viewer/StoredSeriesGeometry.h"
#include "viewer/SliceLink.h"

using viewer::SliceLink;
using viewer::StackPlane;
using viewer::stackPlaneOf;

namespace {

using viewer_tests::Geometry;
using viewer_tests::kAxialCT;
using viewer_tests::kSagittalMR;
using viewer_tests::storedSeries;

}  // namespace

TEST(SliceLink, PlanesOfAStoredSeriesLieWhereItsSlicesLieInThePatient) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const StackPlane axial = stackPlaneOf(*ct, 0);
  ASSERT_EQ(axial.positions.size(), 40u);
  EXPECT_DOUBLE_EQ(axial.positions.front(), -120);
  EXPECT_DOUBLE_EQ(axial.positions.back(), -120 + 39 * 1.25);
  // The sagittal reformat: one slice per column, along +x from the first column.
  const StackPlane sagittal = stackPlaneOf(*ct, 1);
  ASSERT_EQ(sagittal.positions.size(), 64u);
  EXPECT_DOUBLE_EQ(sagittal.normal.x, 1);
  EXPECT_DOUBLE_EQ(sagittal.positions[0], -24);
  EXPECT_DOUBLE_EQ(sagittal.positions[32], -24 + 32 * 0.75);
  // The coronal reformat: one slice per row, along +y.
  const StackPlane coronal = stackPlaneOf(*ct, 2);
  ASSERT_EQ(coronal.positions.size(), 64u);
  EXPECT_DOUBLE_EQ(coronal.normal.y, 1);
  EXPECT_DOUBLE_EQ(coronal.positions[10], -30 + 10 * 0.75);
  // The middle of an axial slice is the middle of the pictures, at its z.
  const auto middle = axial.pointOf(8);
  ASSERT_TRUE(middle);
  EXPECT_DOUBLE_EQ(middle->x, -24 + 63 * 0.75 / 2);
  EXPECT_DOUBLE_EQ(middle->y, -30 + 63 * 0.75 / 2);
  EXPECT_DOUBLE_EQ(middle->z, -120 + 8 * 1.25);
}

TEST(SliceLink, OneFrameOfReferenceMeetsAtTheSamePatientPositionAlongEachViewsNormal) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const auto mr = storedSeries("1.2.3", kSagittalMR);
  const StackPlane mrSagittal = stackPlaneOf(*mr, 0);
  ASSERT_EQ(mrSagittal.positions.size(), 30u);
  EXPECT_DOUBLE_EQ(mrSagittal.normal.x, -1);
  // Position along -x: slice i lies at x = 10 - i.
  EXPECT_DOUBLE_EQ(mrSagittal.positions.front(), -10);

  struct Case {
    const char* what;
    int ctDirection, ctSlice, mrDirection;
    int expectedMrSlice;
  };
  const Case cases[] = {
      // The CT's sagittal slice 20 lies at x = -24 + 15 = -9: MR slice 19 (x = 10 - 19).
      {"CT sagittal to MR acquired", 1, 20, 0, 19},
      // x = -24 + 0.75 * 46 = 10.5: half way between MR x = 10 and beyond; slice 0 is nearest.
      {"CT sagittal beyond the MR", 1, 46, 0, 0},
      // CT axial slice 16 at z = -100; the MR's axial reformat ("c_": rows
      // along -z from z = -60): row i lies at z = -60 - i, so row 40.
      {"CT axial to MR axial reformat", 0, 16, 2, 40},
      // The CT's coronal slice 30 at y = -7.5; the MR's coronal reformat
      // ("s_": columns along +y from y = -40) column 32 lies at y = -8,
      // column 33 at y = -7: both 0.5 mm away, the first wins.
      {"CT coronal to MR coronal reformat", 2, 30, 1, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SliceLink link;
    link.setView(0, stackPlaneOf(*ct, c.ctDirection), 0);
    link.setView(1, stackPlaneOf(*mr, c.mrDirection), 5);
    const auto moves = link.paged(0, c.ctSlice);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], (SliceLink::Move{1, c.expectedMrSlice}));
  }

  // And back: MR slice 19 (x = -9) takes the CT's sagittal reformat to the
  // column at x = -9 exactly (column 20).
  SliceLink link;
  link.setView(0, stackPlaneOf(*ct, 1), 0);
  link.setView(1, stackPlaneOf(*mr, 0), 0);
  EXPECT_EQ(link.paged(1, 19), (std::vector<SliceLink::Move>{{0, 20}}));
  // Paged axially, the CT's slices all have their middle at x = -0.375: the
  // sagittal MR goes there (slice 10, x = 0) once and stays while paging on.
  link.setView(0, stackPlaneOf(*ct, 0), 3);
  EXPECT_EQ(link.paged(0, 30), (std::vector<SliceLink::Move>{{1, 10}}));
  EXPECT_TRUE(link.paged(0, 31).empty());
}

TEST(SliceLink, DifferentStudiesFollowByDistanceOnlyOnceLinked) {
  const auto current = storedSeries("1.2.3", kAxialCT);  // 1.25 mm slices
  Geometry priorGeometry = kAxialCT;
  priorGeometry.firstPosition = {-20, -10, 300};  // another table position
  priorGeometry.sliceSpacing = 2.5;
  const auto prior = storedSeries("9.8.7", priorGeometry);

  SliceLink link;
  link.setView(0, stackPlaneOf(*current, 0), 10);
  link.setView(1, stackPlaneOf(*prior, 0), 4);
  EXPECT_TRUE(link.paged(0, 12).empty()) << "not linked: the prior stays";

  link.linkAtCurrentSlices();  // current slice 12 (z = -105) meets prior slice 4 (z = 310)
  // 8 slices of 1.25 mm = 10 mm: the prior moves 4 slices of 2.5 mm.
  EXPECT_EQ(link.paged(0, 20), (std::vector<SliceLink::Move>{{1, 8}}));
  // 13.75 mm from the link: 5.5 prior slices, half way; the lower one wins.
  EXPECT_EQ(link.paged(0, 23), (std::vector<SliceLink::Move>{{1, 9}}));
  // Paging the prior moves the current by the same millimetres: prior slice
  // 7 is 7.5 mm from the link, the current's slice 12 + 6.
  EXPECT_EQ(link.paged(1, 7), (std::vector<SliceLink::Move>{{0, 18}}));
  // Unlinked again: nothing follows.
  link.unlink();
  EXPECT_TRUE(link.paged(0, 0).empty());
}
