// Reference lines without a window: where one view's slice cuts another's
// picture, in millimetres of that picture, for an axial CT and a sagittal
// MR of one frame of reference, a CT's own reformats, an oblique MR; none
// for parallel planes, planes meeting outside a picture or other frames.
#include <gtest/gtest.h>

#include <cmath>

#include "model/Image.h"
#include "model/Series.h"
#include "tests/viewer/StoredSeriesGeometry.h"
#include "viewer/ReferenceLines.h"

using viewer::PictureSegment;
using viewer::ReferenceLineSet;
using viewer::ShownSlice;
using viewer::referenceLine;
using viewer::shownStackOf;

namespace {

using viewer_tests::Geometry;
using viewer_tests::kAxialCT;
using viewer_tests::kSagittalMR;
using viewer_tests::storedSeries;

ShownSlice sliceOf(const std::shared_ptr<model::Series>& s, int direction, int slice) {
  return shownStackOf(*s, direction).slice(slice);
}

// Endpoints in either order.
void expectSegment(const std::optional<PictureSegment>& got, PictureSegment want) {
  ASSERT_TRUE(got.has_value());
  PictureSegment g = *got;
  if (std::abs(g.x0 - want.x0) + std::abs(g.y0 - want.y0) > std::abs(g.x1 - want.x0) + std::abs(g.y1 - want.y0)) {
    g = {g.x1, g.y1, g.x0, g.y0};
  }
  EXPECT_NEAR(g.x0, want.x0, 1e-6);
  EXPECT_NEAR(g.y0, want.y0, 1e-6);
  EXPECT_NEAR(g.x1, want.x1, 1e-6);
  EXPECT_NEAR(g.y1, want.y1, 1e-6);
}

viewer::PatientVector inPatient(const ShownSlice& s, double x, double y) {
  return {s.origin.x + s.right.x * x + s.down.x * y, s.origin.y + s.right.y * x + s.down.y * y,
          s.origin.z + s.right.z * x + s.down.z * y};
}

}  // namespace

TEST(ReferenceLines, PicturesLieWhereTheirSlicesLieInThePatient) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const ShownSlice axial = sliceOf(ct, 0, 20);  // z = -95
  EXPECT_DOUBLE_EQ(axial.origin.x, -24.375);
  EXPECT_DOUBLE_EQ(axial.origin.y, -30.375);
  EXPECT_DOUBLE_EQ(axial.origin.z, -95);
  EXPECT_DOUBLE_EQ(axial.width, 48);
  EXPECT_DOUBLE_EQ(axial.height, 48);
  // The sagittal reformat as shown: anterior on the left, head up; slice 20
  // at x = -9; its top edge half a slice above the highest slice.
  const ShownSlice sagittal = sliceOf(ct, 1, 20);
  EXPECT_DOUBLE_EQ(sagittal.right.y, 1);
  EXPECT_DOUBLE_EQ(sagittal.down.z, -1);
  EXPECT_DOUBLE_EQ(sagittal.origin.x, -9);
  EXPECT_DOUBLE_EQ(sagittal.origin.y, -30.375);
  EXPECT_DOUBLE_EQ(sagittal.origin.z, -70.625);
  EXPECT_DOUBLE_EQ(sagittal.height, 50);
  // The MR's own slices, 1 mm apart along -x.
  const auto mr = storedSeries("1.2.3", kSagittalMR);
  const ShownSlice mrSlice = sliceOf(mr, 0, 19);
  EXPECT_DOUBLE_EQ(mrSlice.origin.x, -9);
  EXPECT_DOUBLE_EQ(mrSlice.origin.y, -40.5);
  EXPECT_DOUBLE_EQ(mrSlice.origin.z, -59.5);
}

TEST(ReferenceLines, SlicesOfOneFrameCutEachOthersPicturesWhereTheyMeet) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const auto mr = storedSeries("1.2.3", kSagittalMR);
  struct Case {
    const char* what;
    ShownSlice shown, other;
    PictureSegment expected;
  };
  const Case cases[] = {
      // The MR's slice 19 at x = -9 runs down the CT's picture at x = -9 +
      // 24.375, from the CT's top edge to the MR's posterior one (y = 7.5).
      {"MR sagittal on CT axial", sliceOf(ct, 0, 20), sliceOf(mr, 0, 19), {15.375, 0, 15.375, 37.875}},
      // And the CT slice at z = -95 across the MR picture, 35.5 mm below its
      // top edge, from the CT's anterior edge (y = -30.375) to the MR's
      // posterior one.
      {"CT axial on MR sagittal", sliceOf(mr, 0, 19), sliceOf(ct, 0, 20), {10.125, 35.5, 48, 35.5}},
      // A CT's own reformats cut its whole picture.
      {"CT sagittal on CT axial", sliceOf(ct, 0, 20), sliceOf(ct, 1, 20), {15.375, 0, 15.375, 48}},
      {"CT axial on CT sagittal", sliceOf(ct, 1, 20), sliceOf(ct, 0, 20), {0, 24.375, 48, 24.375}},
      // Coronal slice 10 (y = -22.5) on the axial picture: across at 7.875.
      {"CT coronal on CT axial", sliceOf(ct, 0, 3), sliceOf(ct, 2, 10), {0, 7.875, 48, 7.875}},
      // The MR's axial reformat row 40 (z = -100) across the CT's sagittal.
      {"MR axial reformat on CT sagittal", sliceOf(ct, 1, 20), sliceOf(mr, 2, 40), {0, 29.375, 37.875, 29.375}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectSegment(referenceLine(c.shown, c.other), c.expected);
  }
}

TEST(ReferenceLines, AnObliqueSliceCutsAlongPointsOfBothPlanes) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  // A sagittal MR tilted by 20 degrees about the head-foot axis.
  Geometry oblique = kSagittalMR;
  const double a = 20 * M_PI / 180;
  oblique.orientation = {std::sin(a), std::cos(a), 0, 0, 0, -1};
  const auto mr = storedSeries("1.2.3", oblique);
  const ShownSlice shown = sliceOf(ct, 0, 20), other = sliceOf(mr, 0, 15);
  const auto line = referenceLine(shown, other);
  ASSERT_TRUE(line.has_value());
  const viewer::PatientVector n{std::cos(a), -std::sin(a), 0};  // the MR's normal (up to its sign)
  for (const auto& [x, y] : {std::pair{line->x0, line->y0}, std::pair{line->x1, line->y1}}) {
    const auto p = inPatient(shown, x, y);
    const auto q = other.origin;
    EXPECT_NEAR((p.x - q.x) * n.x + (p.y - q.y) * n.y + (p.z - q.z) * n.z, 0, 1e-9) << "on the MR's plane";
    EXPECT_NEAR(p.z, -95, 1e-9) << "on the CT's plane";
    EXPECT_GE(x, -1e-9);
    EXPECT_LE(x, 48 + 1e-9);
    EXPECT_GE(y, -1e-9);
    EXPECT_LE(y, 48 + 1e-9);
  }
  // Not vertical: the tilt shows.
  EXPECT_GT(std::abs(line->x1 - line->x0), 1);
}

TEST(ReferenceLines, NoLineForParallelPlanesMissedPicturesOrOtherFrames) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const auto mr = storedSeries("1.2.3", kSagittalMR);
  const auto prior = storedSeries("9.8.7", kSagittalMR);
  const auto unknown = storedSeries("", kSagittalMR);
  const auto unknownCt = storedSeries("", kAxialCT);
  struct Case {
    const char* what;
    ShownSlice shown, other;
  };
  const Case cases[] = {
      {"two axial slices", sliceOf(ct, 0, 20), sliceOf(ct, 0, 3)},
      {"axial CT and the MR's axial reformat", sliceOf(ct, 0, 20), sliceOf(mr, 2, 40)},
      {"the same slice", sliceOf(ct, 1, 5), sliceOf(ct, 1, 5)},
      // The CT's coronal slice 63 (y = 17.25) lies behind the MR's pictures.
      {"planes meeting outside a picture", sliceOf(mr, 0, 0), sliceOf(ct, 2, 63)},
      {"another frame of reference", sliceOf(ct, 0, 20), sliceOf(prior, 0, 19)},
      {"frames unknown", sliceOf(unknownCt, 0, 20), sliceOf(unknown, 0, 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(referenceLine(c.shown, c.other).has_value());
  }
}

TEST(ReferenceLines, ASetOfViewsDrawsTheOthersOfItsFrameOnEach) {
  const auto ct = storedSeries("1.2.3", kAxialCT);
  const auto mr = storedSeries("1.2.3", kSagittalMR);
  const auto prior = storedSeries("9.8.7", kAxialCT);
  ReferenceLineSet set;
  set.setShown(0, ct, 0, 20);
  set.setShown(1, mr, 0, 19);
  set.setShown(2, prior, 1, 10);
  auto on0 = set.linesOn(0);
  ASSERT_EQ(on0.size(), 1u);
  EXPECT_EQ(on0[0].from, 1);
  expectSegment(on0[0].segment, {15.375, 0, 15.375, 37.875});
  EXPECT_TRUE(set.linesOn(2).empty()) << "the prior's frame meets none";
  // Paging the MR moves its line on the CT: slice 9 lies at x = 1.
  set.setShown(1, mr, 0, 9);
  on0 = set.linesOn(0);
  ASSERT_EQ(on0.size(), 1u);
  expectSegment(on0[0].segment, {25.375, 0, 25.375, 37.875});
  // A view emptied draws nothing.
  set.setShown(1, nullptr, 0, 0);
  EXPECT_TRUE(set.linesOn(0).empty());
}
