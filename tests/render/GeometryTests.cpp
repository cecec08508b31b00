// View geometry of the renderer: transforms, camera, direction switch,
// crosshair, markers and the write-through to the viewer state.
#include <cmath>

#include "tests/render/RenderFixture.h"

using render::Point;
using render::Vector3f;

namespace rendertest {
namespace {

class GeometryTest : public RenderFixture {};

TEST_F(GeometryTest, ScreenAndWorldRoundTripAt768x1024Scale3) {
  makeRenderer(768, 1024);
  auto& r = *renderer_;
  EXPECT_EQ(r.backingWidth(), 768);
  EXPECT_EQ(r.backingHeight(), 1024);
  r.setViewScale(3);
  r.setEyePositionInWorld({100, 100, 0});
  struct Case {
    Point screen;
    Vector3f world;
  };
  const Case cases[] = {
      {{384, 512}, {100, 100, 0}},
      {{0, 0}, {-28, 270.6667f, 0}},
      {{768, 1024}, {228, -70.6667f, 0}},
      {{384 + 30, 512 - 60}, {110, 120, 0}},
  };
  for (const auto& c : cases) {
    const Vector3f w = r.transformScreenToWorld(c.screen);
    EXPECT_NEAR(w.x, c.world.x, 1e-3) << c.screen.x << "," << c.screen.y;
    EXPECT_NEAR(w.y, c.world.y, 1e-3) << c.screen.x << "," << c.screen.y;
    EXPECT_EQ(w.z, 0);
    const Point back = r.transformWorldToView(w);
    EXPECT_NEAR(back.x, c.screen.x, 1e-3);
    EXPECT_NEAR(back.y, c.screen.y, 1e-3);
  }
}

TEST_F(GeometryTest, ProjectionMatricesForEvenSize) {
  makeRenderer(768, 1024);
  auto& r = *renderer_;
  const auto proj = r.getProj();
  EXPECT_FLOAT_EQ(proj.xx, 1.0f / 384);
  EXPECT_FLOAT_EQ(proj.yy, 1.0f / 512);
  EXPECT_FLOAT_EQ(proj.zz, -0.001f);
  const auto inv = r.getProjInv();
  EXPECT_NEAR(inv.xx, 1, 1e-6);
  EXPECT_NEAR(inv.yy, 1, 1e-6);
  EXPECT_NEAR(inv.zz, -1000, 1e-3);
  r.setEyePositionInWorld({5, 7, 0});
  const auto cam = r.getCamTWorld();
  EXPECT_NEAR(cam.xw, -5, 1e-6);
  EXPECT_NEAR(cam.yw, -7, 1e-6);
  EXPECT_NEAR(cam.zw, -10, 1e-6);
}

TEST_F(GeometryTest, AnOddSizeIsReadWhereItIsDrawn) {
  makeRenderer(201, 100);
  auto& r = *renderer_;
  r.setViewScale(1);
  r.setEyePositionInWorld({0, 0, 0});
  // The centre of 201 pixels is 100.5: the right edge is 100.5 mm off the eye
  // at one pixel per millimetre, as the picture is drawn there.
  const Vector3f w = r.transformScreenToWorld({201, 50});
  EXPECT_NEAR(w.x, 100.5f, 1e-3);
  EXPECT_NEAR(r.getProj().xx * 100.5f, 1.0f, 1e-6) << "the drawing reaches the edge there too";
}

TEST_F(GeometryTest, ResetCameraCentresAndFits) {
  struct Case {
    int w, h;
    float scale;
  };
  // 512 × 512 image of 0.5 mm: 256 mm wide.
  const Case cases[] = {{768, 1024, 4}, {1024, 768, 4}, {512, 512, 2}, {1000, 500, 1000.0f / 256}};
  for (const auto& c : cases) {
    makeRenderer(c.w, c.h);
    auto series = makeVolume("1.2.826.0.1.1", 512, 512, 10, 0.5f, 0.5f, 2.0f);
    renderer_->setShownSeries(series);
    renderer_->resetCamera();
    EXPECT_FLOAT_EQ(renderer_->viewScale(), c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(renderer_->eyePositionInWorld(), (Vector3f{128, 128, 0}));
    EXPECT_FLOAT_EQ(*series->viewerState()->scale(), c.scale);
    EXPECT_FLOAT_EQ(*series->viewerState()->panPositionAxialX(), 128);
  }
}

TEST_F(GeometryTest, PanOffsetIsTotalSinceReference) {
  auto& r = *renderer_;
  r.setViewScale(2);
  r.setEyePositionInWorld({50, 60, 1});
  r.setEyeRefPos();
  r.moveEyePositionWithOffset({30, 0});
  r.moveEyePositionWithOffset({60, 0});
  EXPECT_NEAR(r.eyePositionInWorld().x, 50 - 60.0f / 2, 1e-4);
  EXPECT_NEAR(r.eyePositionInWorld().y, 60, 1e-4);
  EXPECT_EQ(r.eyePositionInWorld().z, 1);
  r.moveEyePositionWithOffset({0, 40});  // dragging down moves the eye up
  EXPECT_NEAR(r.eyePositionInWorld().x, 50, 1e-4);
  EXPECT_NEAR(r.eyePositionInWorld().y, 60 + 40.0f / 2, 1e-4);
}

TEST_F(GeometryTest, EyePositionInScreenCentresThatPoint) {
  auto& r = *renderer_;
  r.setViewScale(4);
  r.setEyePositionInWorld({10, 10, 0});
  const Vector3f target = r.transformScreenToWorld({200, 40});
  r.setEyePositionInScreen({200, 40});
  const Point centre = r.transformWorldToView(target);
  EXPECT_NEAR(centre.x, 128, 1e-3);
  EXPECT_NEAR(centre.y, 128, 1e-3);
}

// In a 1000 × 800 drawable the crosshair of the new direction is pulled to
// the 10 % line when it lies closer to an edge, and left alone otherwise.
TEST_F(GeometryTest, DirectionSwitchPansCrosshairOntoTenPercentLine) {
  makeRenderer(1000, 800);
  struct Case {
    float crossX, crossY;    // where the sagittal crosshair would be with its stored eye
    float expectX, expectY;  // where it is after the switch
  };
  const Case cases[] = {
      {20, 400, 100, 400},  {500, 400, 500, 400}, {990, 400, 900, 400}, {-300, 400, 100, 400},
      {500, 30, 500, 80},   {500, 790, 500, 720}, {100, 80, 100, 80},   {5, 5, 100, 80},
  };
  auto series = makeVolume("1.2.826.0.1.2", 200, 200, 100, 1, 1, 1);
  renderer_->setShownSeries(series);
  auto& r = *renderer_;
  r.setViewScale(2);
  for (const auto& c : cases) {
    r.setViewDirection(1);
    const Vector3f cross = r.crossInWorld();
    // Eye such that the crosshair sits at (crossX, crossY).
    r.setEyePositionInWorld({cross.x - (c.crossX - 500) / 2, cross.y + (c.crossY - 400) / 2, 0});
    ASSERT_NEAR(r.crossPosition().x, c.crossX, 1e-3);
    ASSERT_NEAR(r.crossPosition().y, c.crossY, 1e-3);
    const Vector3f storedEye = r.eyePositionInWorld();
    r.setViewDirection(0);
    r.setViewDirection(1);
    EXPECT_NEAR(r.crossPosition().x, c.expectX, 1e-3) << c.crossX << "," << c.crossY;
    EXPECT_NEAR(r.crossPosition().y, c.expectY, 1e-3) << c.crossX << "," << c.crossY;
    if (c.expectX == c.crossX && c.expectY == c.crossY) {
      EXPECT_EQ(r.eyePositionInWorld(), storedEye);
    }
  }
}

TEST_F(GeometryTest, DirectionOutsideRangeIsIgnored) {
  auto& r = *renderer_;
  r.setViewDirection(2);
  for (int d : {-1, 3, 42}) {
    r.setViewDirection(d);
    EXPECT_EQ(r.viewDirection(), 2);
  }
  EXPECT_EQ(render::ES2Renderer::sliceIdxPropertyNameForDirection(3), "");
  EXPECT_EQ(render::ES2Renderer::sliceIdxPropertyNameForDirection(-1), "");
}

// Crosshair: image 100 × 80 pixels (axial), 1 mm pixels, 60 slices; scale 1,
// eye at the image centre so screen = world offset by the drawable centre.
class CrosshairTest : public RenderFixture {
 protected:
  void SetUp() override {
    RenderFixture::SetUp();
    series_ = makeVolume("1.2.826.0.1.3", 100, 80, 60, 1, 1, 1);
    renderer_->setShownSeries(series_);
    renderer_->setViewScale(1);
  }
  // Screen point of image pixel corner (col, row) of the current direction.
  Point screenOfImage(float col, float row) {
    const auto img = renderer_->imageSizeInPixel();
    return renderer_->transformWorldToView({col, img.height - row, 0});
  }
  std::shared_ptr<model::Series> series_;
};

TEST_F(CrosshairTest, SetCrossPositionPerDirectionWithClamps) {
  struct Case {
    int direction;
    float col, row;  // image position (pixels, may lie outside)
    int axial, sagittal, coronal;  // expected indices; -1 = unchanged
  };
  const Case cases[] = {
      // axial: sagittal = col, coronal = row
      {0, 10.5f, 20.5f, -1, 10, 20},
      {0, 150, 20.5f, -1, 99, 20},   // beyond the right edge: the last column
      {0, 100, 80, -1, 99, 79},      // exactly at the far corner: still inside
      {0, -0.5f, -0.5f, -1, 0, 0},   // less than a pixel outside still 0
      {0, -30, 200, -1, 0, 79},
      // sagittal (80 wide, 60 high): coronal = col, axial = height - 1 - row
      {1, 5.5f, 0.5f, 59, -1, 5},    // topmost row: the last axial slice
      {1, 5.5f, 59.5f, 0, -1, 5},    // bottom row: the first
      {1, 90, 30.5f, 29, -1, 79},
      // coronal (100 wide, 60 high): sagittal = col, axial = height - 1 - row
      {2, 42.5f, 10.5f, 49, 42, -1},
      {2, 42.5f, -5, 59, 42, -1},
      {2, 42.5f, 70, 0, 42, -1},
  };
  auto& r = *renderer_;
  for (const auto& c : cases) {
    r.setViewDirection(c.direction);
    const int before[3] = {*series_->viewerState()->sliceIndexAxial(), *series_->viewerState()->sliceIndexSagittal(),
                           *series_->viewerState()->sliceIndexCoronal()};
    r.setCrossPosition(screenOfImage(c.col, c.row));
    const int expected[3] = {c.axial, c.sagittal, c.coronal};
    const int stored[3] = {*series_->viewerState()->sliceIndexAxial(), *series_->viewerState()->sliceIndexSagittal(),
                           *series_->viewerState()->sliceIndexCoronal()};
    for (int d = 0; d < 3; ++d) {
      const int want = expected[d] < 0 ? before[d] : expected[d];
      EXPECT_EQ(stored[d], want) << "direction " << c.direction << " col " << c.col << " row " << c.row << " d " << d;
    }
  }
}

TEST_F(CrosshairTest, CrossInWorldIsTopLeftCornerOfHitPixel) {
  auto& r = *renderer_;
  r.setViewDirection(0);
  r.setCrossPosition(screenOfImage(10.7f, 20.2f));
  const Vector3f w = r.crossInWorld();
  EXPECT_NEAR(w.x, 10, 1e-4);
  EXPECT_NEAR(w.y, 80 - 20, 1e-4);
  const Point p = r.crossPosition();
  const Point corner = screenOfImage(10, 20);
  EXPECT_NEAR(p.x, corner.x, 1e-3);
  EXPECT_NEAR(p.y, corner.y, 1e-3);
  // The same crosshair in the sagittal plane: column = coronal index 20,
  // row N-1-i for axial index i.
  r.setViewDirection(1);
  r.setSlice(r.sliceIdx());
  const Vector3f s = r.crossInWorld();
  EXPECT_NEAR(s.x, 20, 1e-4);
  EXPECT_NEAR(s.y, 60 - (60 - 1 - 30), 1e-4);  // axial index 30 (the middle) is row 29
}

TEST_F(GeometryTest, MarkersAndLength) {
  auto& r = *renderer_;
  r.setViewScale(2);
  r.setEyePositionInWorld({0, 0, 0});
  r.setScreenPmarker1({128, 128});
  r.setScreenPmarker2({128 + 60, 128 - 80});  // 30 mm right, 40 mm up
  EXPECT_EQ(r.lengthBetweenMarkers(), 0);
  r.setMarker1Set(true);
  EXPECT_EQ(r.lengthBetweenMarkers(), 0);  // only one flag
  r.setMarker1Set(false);
  r.setMarker2Set(true);
  EXPECT_EQ(r.lengthBetweenMarkers(), 0);
  r.setMarker1Set(true);
  EXPECT_NEAR(r.lengthBetweenMarkers(), 50, 1e-4);
  // Markers follow pan and zoom on screen.
  r.setViewScale(4);
  EXPECT_NEAR(r.screenPmarker2().x, 128 + 120, 1e-3);
  EXPECT_NEAR(r.screenPmarker2().y, 128 - 160, 1e-3);
  EXPECT_NEAR(r.lengthBetweenMarkers(), 50, 1e-4);
}

TEST_F(GeometryTest, ViewChangesWriteThroughToViewerState) {
  auto series = makeVolume("1.2.826.0.1.4", 64, 64, 32, 1, 1, 1);
  auto& r = *renderer_;
  r.setShownSeries(series);
  const auto vs = series->viewerState();
  struct Case {
    int direction;
    const char* x;
    const char* y;
  };
  const Case cases[] = {{0, "panPositionAxialX", "panPositionAxialY"},
                        {1, "panPositionSagittalX", "panPositionSagittalY"},
                        {2, "panPositionCoronalX", "panPositionCoronalY"}};
  for (const auto& c : cases) {
    r.setViewDirection(c.direction);
    r.setEyePositionInWorld({11.5f + c.direction, -3.25f, 9});
    EXPECT_EQ(std::get<double>(vs->valueForKey(c.x)), 11.5 + c.direction);
    EXPECT_EQ(std::get<double>(vs->valueForKey(c.y)), -3.25);
    r.setSlice(7 + c.direction);
    EXPECT_EQ(std::get<std::int64_t>(vs->valueForKey(render::ES2Renderer::sliceIdxPropertyNameForDirection(c.direction))),
              7 + c.direction);
  }
  r.setViewScale(5.5f);
  EXPECT_EQ(*vs->scale(), 5.5f);
  r.setWindowCenter(-100);
  r.setWindowWidth(0);
  EXPECT_EQ(*vs->windowCenter(), -100);
  EXPECT_EQ(*vs->windowWidth(), 1);  // never narrower than one stored unit
}

TEST_F(GeometryTest, WithoutSeriesNothingIsWritten) {
  auto series = makeVolume("1.2.826.0.1.5", 64, 64, 32, 1, 1, 1);
  auto& r = *renderer_;
  r.setViewScale(9);
  r.setEyePositionInWorld({1, 2, 3});
  r.setWindowCenter(5);
  r.setSlice(3);
  EXPECT_EQ(r.sliceIdx(), 3);
  EXPECT_FALSE(series->viewerState()->scale());
  EXPECT_FALSE(series->viewerState()->panPositionAxialX());
  EXPECT_FALSE(series->viewerState()->sliceIndexAxial());
}

}  // namespace
}  // namespace rendertest
