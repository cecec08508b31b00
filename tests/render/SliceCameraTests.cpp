// The slice view's camera without GL: where view points land in the image
// for a few view sizes, zooms and pans, and back again.
#include <gtest/gtest.h>

#include <cmath>

#include "render/SliceCamera.h"

using render::CameraPose;
using render::Point;
using render::Size;
using render::SliceCamera;

namespace {

struct MappingCase {
  const char* name;
  int width, height;  // view pixels
  Size extent;        // image millimetres
  CameraPose pose;
  Point view;
  Point image;  // where the view point lies in the image, mm from the top left
};

// Hand-computed: image = (eye.x + (view.x - W/2) / scale,
//                         extent.height - eye.y + (view.y - H/2) / scale).
const MappingCase kMappings[] = {
    {"centre of a portrait view", 768, 1024, {256, 256}, {{128, 128, 0}, 3}, {384, 512}, {128, 128}},
    {"top-left corner of a portrait view", 768, 1024, {256, 256}, {{128, 128, 0}, 3}, {0, 0}, {0, -42.6667f}},
    {"bottom-right corner of a portrait view", 768, 1024, {256, 256}, {{128, 128, 0}, 3}, {768, 1024}, {256, 298.6667f}},
    {"zoomed in twice as far", 768, 1024, {256, 256}, {{128, 128, 0}, 6}, {384 + 60, 512 - 30}, {138, 123}},
    {"panned to a corner", 400, 300, {200, 100}, {{50, 60, 0}, 2}, {200, 150}, {50, 40}},
    {"panned and zoomed out", 400, 300, {200, 100}, {{50, 60, 0}, 0.5f}, {0, 300}, {-350, 340}},
    {"odd width", 201, 100, {100, 50}, {{0, 0, 0}, 1}, {201, 50}, {100.5f, 50}},
    {"odd width and height, zoomed", 201, 151, {100, 50}, {{30, 20, 0}, 2}, {0, 151}, {-20.25f, 67.75f}},
};

TEST(SliceCamera, ViewPointsLandInTheImageAndComeBack) {
  for (const auto& c : kMappings) {
    const SliceCamera camera(c.width, c.height, c.extent, c.pose);
    const Point image = camera.viewToImage(c.view);
    EXPECT_NEAR(image.x, c.image.x, 1e-3) << c.name;
    EXPECT_NEAR(image.y, c.image.y, 1e-3) << c.name;
    const Point back = camera.imageToView(image);
    EXPECT_NEAR(back.x, c.view.x, 1e-3) << c.name;
    EXPECT_NEAR(back.y, c.view.y, 1e-3) << c.name;
    // The picture is drawn where the mapping says: the drawing's matrix and
    // the viewport (-1..1 onto 0..W and H..0) put the image point on the same
    // view pixel, odd sizes included.
    const render::Vector4f ndc = camera.projTWorld() * camera.worldTImage() * render::Vector4f{image.x, image.y, 0, 1};
    EXPECT_NEAR((ndc.x + 1) * c.width / 2, c.view.x, 1e-2) << c.name;
    EXPECT_NEAR((1 - ndc.y) * c.height / 2, c.view.y, 1e-2) << c.name;
    // The world keeps y up: the image's top edge is the world's extent.height.
    const auto world = camera.viewToWorld(c.view);
    EXPECT_NEAR(world.y, c.extent.height - c.image.y, 1e-3) << c.name;
    EXPECT_EQ(world.z, 0) << c.name;
  }
}

TEST(SliceCamera, FittingShowsTheWholeImageCentredAndTouchesOneEdgePair) {
  struct Case {
    int width, height;
    Size extent;
    float scale;
  };
  const Case cases[] = {{768, 1024, {256, 256}, 3}, {1024, 768, {256, 256}, 3}, {1000, 500, {256, 128}, 500.0f / 128},
                        {640, 480, {320, 100}, 2}};
  for (const auto& c : cases) {
    const auto pose = SliceCamera(c.width, c.height, c.extent, {}).fitted();
    ASSERT_TRUE(pose);
    EXPECT_FLOAT_EQ(pose->scale, c.scale) << c.width << "x" << c.height;
    const SliceCamera fitted(c.width, c.height, c.extent, *pose);
    const Point topLeft = fitted.imageToView({0, 0});
    const Point bottomRight = fitted.imageToView({c.extent.width, c.extent.height});
    EXPECT_GE(topLeft.x, -1e-3);
    EXPECT_GE(topLeft.y, -1e-3);
    EXPECT_LE(bottomRight.x, c.width + 1e-3);
    EXPECT_LE(bottomRight.y, c.height + 1e-3);
    const bool touches = std::abs(topLeft.x) < 1e-3 || std::abs(topLeft.y) < 1e-3;
    EXPECT_TRUE(touches) << c.width << "x" << c.height;
    EXPECT_NEAR(topLeft.x + bottomRight.x, c.width, 1e-3);  // centred
    EXPECT_NEAR(topLeft.y + bottomRight.y, c.height, 1e-3);
  }
  EXPECT_FALSE(SliceCamera(0, 480, {10, 10}, {}).fitted());
  EXPECT_FALSE(SliceCamera(640, 480, {0, 10}, {}).fitted());
}

TEST(SliceCamera, PanAndZoomKeepTheImagePointUnderTheFinger) {
  const SliceCamera camera(800, 600, {300, 200}, {{120, 80, 0}, 2.5f});
  const Point finger{500, 200};
  const Point held = camera.viewToImage(finger);

  // A drag of (40, -30) in all: the point under the finger went with it.
  const SliceCamera panned(800, 600, {300, 200}, {camera.eyeAfterPan({120, 80, 0}, {40, -30}), 2.5f});
  const Point moved = panned.imageToView(held);
  EXPECT_NEAR(moved.x, finger.x + 40, 1e-3);
  EXPECT_NEAR(moved.y, finger.y - 30, 1e-3);

  for (const float factor : {0.5f, 1.0f, 3.0f}) {
    const CameraPose pose = camera.zoomedAbout(finger, factor);
    EXPECT_FLOAT_EQ(pose.scale, 2.5f * factor);
    const Point stays = SliceCamera(800, 600, {300, 200}, pose).imageToView(held);
    EXPECT_NEAR(stays.x, finger.x, 1e-3) << factor;
    EXPECT_NEAR(stays.y, finger.y, 1e-3) << factor;
  }
}

TEST(SliceCamera, APointNearAnEdgeIsBroughtATenthInside) {
  const SliceCamera camera(1000, 500, {100, 100}, {{50, 50, 0}, 4});
  struct Case {
    Point view, pan;
  };
  const Case cases[] = {
      {{500, 250}, {0, 0}},     // well inside
      {{100, 50}, {0, 0}},      // exactly a tenth in
      {{20, 250}, {80, 0}},     // near the left edge: moved right
      {{990, 480}, {-90, -30}},  // near the bottom-right corner
  };
  for (const auto& c : cases) {
    const Point pan = camera.panBringingInside(c.view);
    EXPECT_NEAR(pan.x, c.pan.x, 1e-3) << c.view.x << "," << c.view.y;
    EXPECT_NEAR(pan.y, c.pan.y, 1e-3) << c.view.x << "," << c.view.y;
  }
}

}  // namespace
