// The render view's handlers, driven through the gesture recogniser, against
// a real renderer on a headless OpenGL ES context.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/Log.h"
#include "tests/support/EglContext.h"
#include "tests/support/Scratch.h"
#include "model/Image.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/RenderViewCore.h"

using render::Point;
using viewer::GesturePoint;
using viewer::RenderViewCore;

namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

class RenderView : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    egl_ = testsupport::EglContext::create(kWidth, kHeight, /*ownFramebuffer=*/true, &error);
    ASSERT_TRUE(egl_) << error;
    album_ = std::make_unique<testsupport::ScratchDir>("tavrin-album");
    albumFolder_ = QString::fromStdString(album_->path()) + "/Tavrin";
    core_ = RenderViewCore::create(egl_->drawable(), render::bundleResourceLocator(), viewer::PhotoAlbum(albumFolder_));
    ASSERT_TRUE(core_);
    RenderViewCore::Callbacks callbacks;
    callbacks.flashTimer = [this](bool run) { timerCalls_.push_back(run); };
    callbacks.screenshotTaken = [this](const viewer::SavedPhoto& saved) { saved_.push_back(saved); };
    core_->setCallbacks(callbacks);
    core_->layoutSubviews();
  }

  render::ES2Renderer& renderer() { return core_->renderer(); }
  viewer::GestureRecognizer& recognizer() { return core_->recognizer(); }
  int presents() { return egl_->headlessDrawable().presentCount(); }

  void bind(viewertest::StoredSeries& s) { core_->setShownSeries(s.series()); }

  // A one-finger drag: just past the pan threshold towards `to` (where the
  // pan begins), then to `to`, lifted there.
  void drag(Point from, Point to) {
    t_ += 1;
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float len = std::hypot(dx, dy);
    const GesturePoint start{from.x, from.y};
    const GesturePoint past{from.x + 11 * dx / len, from.y + 11 * dy / len};
    recognizer().touchBegan(1, start, t_);
    recognizer().touchMoved(1, past, t_ += 0.02);
    recognizer().touchMoved(1, {to.x, to.y}, t_ += 0.02);
    recognizer().touchEnded(1, {to.x, to.y}, t_ += 0.02);
  }
  // Starts a drag and leaves it running (the pan has begun).
  void beginDrag(Point from) {
    t_ += 1;
    recognizer().touchBegan(1, {from.x, from.y}, t_);
    recognizer().touchMoved(1, {from.x + 11, from.y}, t_ += 0.02);
  }
  void endDrag(Point at) { recognizer().touchEnded(1, {at.x, at.y}, t_ += 0.02); }
  void tap(Point p) {
    t_ += 1;
    recognizer().touchBegan(1, {p.x, p.y}, t_);
    recognizer().touchEnded(1, {p.x, p.y}, t_ += 0.05);
  }
  void doubleTap(Point p) {
    tap(p);
    recognizer().touchBegan(1, {p.x, p.y}, t_ += 0.1);
    recognizer().touchEnded(1, {p.x, p.y}, t_ += 0.05);
  }
  void longPress(Point p, Point then) {
    t_ += 1;
    recognizer().touchBegan(1, {p.x, p.y}, t_);
    recognizer().tick(t_ += 0.6);
    recognizer().touchMoved(1, {then.x, then.y}, t_ += 0.1);
    recognizer().touchEnded(1, {then.x, then.y}, t_ += 0.1);
  }
  void pinch(Point centre, float scale) {
    t_ += 1;
    recognizer().touchBegan(1, {centre.x - 50, centre.y}, t_);
    recognizer().touchBegan(2, {centre.x + 50, centre.y}, t_ += 0.01);
    recognizer().touchMoved(2, {centre.x - 50 + 100 * scale, centre.y}, t_ += 0.05);
    recognizer().touchEnded(1, {centre.x - 50, centre.y}, t_ += 0.05);
    recognizer().touchEnded(2, {centre.x - 50 + 100 * scale, centre.y}, t_ += 0.01);
  }

  std::unique_ptr<testsupport::EglContext> egl_;
  std::unique_ptr<testsupport::ScratchDir> album_;
  QString albumFolder_;
  std::unique_ptr<RenderViewCore> core_;
  std::vector<bool> timerCalls_;
  std::vector<viewer::SavedPhoto> saved_;
  double t_ = 0;
};

void expectNear(Point a, Point b, float tolerance = 0.01f) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
}

// The default volume (32 × 24 × 16, 1 × 1 × 2 mm) in a 400 × 300 view at the
// initial scale 3: the image centre, and the crosshair, at (200, 150).
constexpr Point kCentre{200, 150};

}  // namespace

TEST_F(RenderView, BindingShowsTheSliderWithTheStackRangeAndNoSeriesHidesIt) {
  EXPECT_TRUE(core_->slider().hidden);
  viewertest::StoredSeries s;
  bind(s);
  EXPECT_FALSE(core_->slider().hidden);
  EXPECT_FLOAT_EQ(core_->slider().maximum, 16);
  EXPECT_FLOAT_EQ(core_->slider().value, 8);
  expectNear(renderer().crossPosition(), kCentre);
  core_->setShownSeries(nullptr);
  EXPECT_TRUE(core_->slider().hidden);
}

TEST_F(RenderView, ADragStartingNearTheCrosshairMovesItInEveryMode) {
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    viewertest::StoredSeries s;
    bind(s);
    core_->setInteractionMode(mode);
    if (mode == 2) {  // both markers inside the crosshair's box as well
      tap({210, 150});
      tap({190, 160});
      ASSERT_TRUE(renderer().marker2Set());
    }
    const auto eye = renderer().eyePositionInWorld();
    const float center = renderer().windowCenter(), width = renderer().windowWidth();
    const Point marker1 = renderer().screenPmarker1();

    beginDrag({215, 150});
    EXPECT_EQ(core_->panTarget(), viewer::PanTargetCrosshair);
    expectNear(core_->panReference(), kCentre);
    recognizer().touchMoved(1, {245, 170}, t_ += 0.02);  // translation (30, 20)
    endDrag({245, 170});
    EXPECT_EQ(core_->panTarget(), viewer::PanTargetNone);

    // (230, 170) on screen is image column 26, row 18.
    EXPECT_EQ(s.state()->sliceIndexSagittal(), 26);
    EXPECT_EQ(s.state()->sliceIndexCoronal(), 18);
    expectNear(renderer().crossPosition(), {230, 168});
    // Nothing else moved.
    EXPECT_EQ(renderer().eyePositionInWorld().x, eye.x);
    EXPECT_EQ(renderer().eyePositionInWorld().y, eye.y);
    EXPECT_EQ(renderer().windowCenter(), center);
    EXPECT_EQ(renderer().windowWidth(), width);
    if (mode == 2) expectNear(renderer().screenPmarker1(), marker1);
  }
}

TEST_F(RenderView, ADragOutsideTheCrosshairBoxPansTheCameraInNavigationMode) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(0);
  beginDrag({240, 150});  // begins at (251, 150): the crosshair is 51 points away
  EXPECT_EQ(core_->panTarget(), viewer::PanTargetCamera);
  recognizer().touchMoved(1, {270, 120}, t_ += 0.02);  // translation (30, -30)
  endDrag({270, 120});
  // The picture follows the finger: 30 points right and up at 3 points/mm.
  EXPECT_NEAR(renderer().eyePositionInWorld().x, 16 - 10, 1e-4);
  EXPECT_NEAR(renderer().eyePositionInWorld().y, 12 - 10, 1e-4);
  EXPECT_NEAR(*s.state()->panPositionAxialX(), 6, 1e-4);
  EXPECT_NEAR(*s.state()->panPositionAxialY(), 2, 1e-4);
}

TEST_F(RenderView, AWindowLevelDragStepsScaleWithTheWidthItStartsFrom) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(1);
  renderer().setWindowWidth(400);
  renderer().setWindowCenter(40);
  // 10 points right and down in a view 400 points wide: 2 × 400 / 400 per point.
  drag({60, 60}, {70, 70});
  EXPECT_FLOAT_EQ(renderer().windowWidth(), 380);
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 60);
  EXPECT_FLOAT_EQ(*s.state()->windowWidth(), 380);
  EXPECT_FLOAT_EQ(*s.state()->windowCenter(), 60);

  // From the brain window a 30-point drag keeps most of the width.
  renderer().setWindowWidth(80);
  drag({60, 60}, {90, 60});
  EXPECT_FLOAT_EQ(renderer().windowWidth(), 68);

  // Across most of the view to the right: a width of 1, never below (a
  // negative width would show a black-and-white picture).
  drag({20, 60}, {380, 60});
  EXPECT_FLOAT_EQ(renderer().windowWidth(), 1);
  EXPECT_FLOAT_EQ(*s.state()->windowWidth(), 1);
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 60);
}

TEST_F(RenderView, MeasurementTapsSetMarkerOneThenTwoThenNothing) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(2);
  tap({150, 100});
  EXPECT_TRUE(renderer().marker1Set());
  EXPECT_FALSE(renderer().marker2Set());
  EXPECT_TRUE(core_->lengthLabel().hidden);
  EXPECT_EQ(core_->marker1Image().frame, (viewer::Rect{142, 92, 16, 16}));

  tap({250, 100});
  EXPECT_TRUE(renderer().marker2Set());
  EXPECT_FALSE(core_->lengthLabel().hidden);
  EXPECT_EQ(core_->lengthLabel().text, "33.3 mm");  // 100 points at 3 points/mm
  EXPECT_NEAR(core_->lengthLabel().frame.x, 200, 0.01);
  EXPECT_NEAR(core_->lengthLabel().frame.y, 100, 0.01);

  tap({300, 200});  // a third tap changes nothing
  expectNear(renderer().screenPmarker2(), {250, 100});
  EXPECT_EQ(core_->lengthLabel().text, "33.3 mm");

  // The overlays stay hidden throughout.
  EXPECT_TRUE(core_->marker1Image().hidden);
  EXPECT_TRUE(core_->marker2Image().hidden);

  // A mode change clears both markers and hides the label...
  core_->setInteractionMode(2);
  EXPECT_FALSE(renderer().marker1Set());
  EXPECT_FALSE(renderer().marker2Set());
  EXPECT_TRUE(core_->lengthLabel().hidden);
  // ... and so does a direction change.
  tap({150, 100});
  tap({250, 100});
  ASSERT_FALSE(core_->lengthLabel().hidden);
  core_->setViewDirection(1);
  EXPECT_FALSE(renderer().marker1Set());
  EXPECT_FALSE(renderer().marker2Set());
  EXPECT_TRUE(core_->lengthLabel().hidden);
}

TEST_F(RenderView, MarkerDragsNeedBothMarkersAndStartOnOne) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(2);
  const auto eye = renderer().eyePositionInWorld();

  tap({150, 100});
  drag({150, 100}, {120, 80});  // only marker 1 placed: nothing moves
  expectNear(renderer().screenPmarker1(), {150, 100});

  tap({250, 100});
  drag({100, 220}, {60, 240});  // on neither marker: nothing moves
  expectNear(renderer().screenPmarker1(), {150, 100});
  expectNear(renderer().screenPmarker2(), {250, 100});

  beginDrag({245, 105});
  EXPECT_EQ(core_->panTarget(), viewer::PanTargetMarker2);
  recognizer().touchMoved(1, {265, 125}, t_ += 0.02);
  endDrag({265, 125});
  expectNear(renderer().screenPmarker2(), {270, 120}, 0.05f);
  EXPECT_EQ(core_->marker2Image().frame.x, 262);
  const double length = std::hypot(120.0, 20.0) / 3;
  EXPECT_NEAR(renderer().lengthBetweenMarkers(), length, 0.01);
  EXPECT_EQ(core_->lengthLabel().text, platform::format("%.1f mm", length));

  beginDrag({140, 95});  // marker 1: the reference is its overlay's centre
  EXPECT_EQ(core_->panTarget(), viewer::PanTargetMarker1);
  expectNear(core_->panReference(), {150, 100});
  recognizer().touchMoved(1, {140, 115}, t_ += 0.02);
  endDrag({140, 115});
  expectNear(renderer().screenPmarker1(), {150, 120}, 0.05f);

  EXPECT_EQ(renderer().eyePositionInWorld().x, eye.x);
  EXPECT_EQ(renderer().eyePositionInWorld().y, eye.y);
}

TEST_F(RenderView, TapsResetTheCameraByModeRule) {
  viewertest::StoredSeries s;
  bind(s);
  const auto moveCamera = [&] { renderer().setEyePositionInWorld({3, 4, 0}); };

  // Before any mode is set one tap is enough.
  moveCamera();
  tap({100, 100});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 16);
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().y, 12);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 400.f / 32);  // landscape: fit the width

  core_->setInteractionMode(0);
  moveCamera();
  tap({100, 100});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 3);
  doubleTap({100, 100});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 16);

  core_->setInteractionMode(1);
  moveCamera();
  doubleTap({100, 100});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 3);
}

TEST_F(RenderView, PinchZoomsFromTheStartScaleOnlyInNavigationMode) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(0);
  ASSERT_FLOAT_EQ(renderer().viewScale(), 3);
  pinch({200, 150}, 2);
  EXPECT_FLOAT_EQ(core_->pinchStartScale(), 3);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 6);
  EXPECT_FLOAT_EQ(*s.state()->scale(), 6);
  pinch({200, 150}, 0.5f);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 3);

  for (int mode : {1, 2}) {
    core_->setInteractionMode(mode);
    pinch({200, 150}, 2);
    EXPECT_FLOAT_EQ(renderer().viewScale(), 3) << mode;
  }
}

TEST_F(RenderView, TheSliderStripIgnoresDragsTapsAndLongPressesButNotPinches) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setInteractionMode(0);
  renderer().setEyePositionInWorld({3, 4, 0});
  const int before = presents();
  const Point cross = renderer().crossPosition();

  drag({100, 260}, {160, 280});  // strip: y > 300 - 50
  doubleTap({100, 270});
  longPress({200, 290}, {210, 290});
  EXPECT_EQ(presents(), before);
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 3);
  expectNear(renderer().crossPosition(), cross);

  // Just above the strip a double tap acts.
  doubleTap({100, 250});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 16);

  const int beforePinch = presents();
  pinch({200, 280}, 2);
  EXPECT_GT(presents(), beforePinch);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 2 * 400.f / 32);
}

TEST_F(RenderView, ALongPressMovesTheCrosshairAndFollowsTheFinger) {
  viewertest::StoredSeries s;
  bind(s);
  for (int mode : {0, 1, 2}) {
    core_->setInteractionMode(mode);
    t_ += 1;
    recognizer().touchBegan(1, {230, 170}, t_);
    recognizer().tick(t_ += 0.6);
    EXPECT_EQ(s.state()->sliceIndexSagittal(), 26) << mode;
    EXPECT_EQ(s.state()->sliceIndexCoronal(), 18) << mode;
    recognizer().touchMoved(1, {170, 135}, t_ += 0.1);
    EXPECT_EQ(s.state()->sliceIndexSagittal(), 6) << mode;
    EXPECT_EQ(s.state()->sliceIndexCoronal(), 7) << mode;
    recognizer().touchEnded(1, {200, 150}, t_ += 0.1);
    EXPECT_EQ(s.state()->sliceIndexSagittal(), 16) << mode;
    EXPECT_EQ(s.state()->sliceIndexCoronal(), 12) << mode;
  }
}

TEST_F(RenderView, TheSliderSelectsTruncatedIndicesAndItsEndGivesTheLastSlice) {
  viewertest::VolumeRecipe v;
  v.x = 8;
  v.y = 8;
  v.n = 120;
  viewertest::StoredSeries s(v);
  bind(s);
  EXPECT_FLOAT_EQ(core_->slider().maximum, 120);
  EXPECT_FLOAT_EQ(core_->slider().value, 60);

  int before = presents();
  core_->sliderChanged(119.7f);
  EXPECT_EQ(renderer().sliceIdx(), 119);
  EXPECT_EQ(s.state()->sliceIndexAxial(), 119);
  EXPECT_EQ(presents(), before + 1);

  core_->sliderChanged(10);
  before = presents();
  core_->sliderChanged(120);  // the very end: the last slice, never one past it
  EXPECT_EQ(renderer().sliceIdx(), 119);
  EXPECT_EQ(s.state()->sliceIndexAxial(), 119);
  EXPECT_EQ(presents(), before + 1);

  // Keys page within the stack.
  core_->stepSlice(-1);
  EXPECT_EQ(renderer().sliceIdx(), 118);
  core_->stepSlice(10);
  EXPECT_EQ(renderer().sliceIdx(), 119);
  core_->stepSlice(-200);
  EXPECT_EQ(renderer().sliceIdx(), 0);
  EXPECT_FLOAT_EQ(core_->slider().value, 0);
}

TEST_F(RenderView, ADirectionChangeStoresTheDirectionAndShowsThatStack) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setViewDirection(2);
  EXPECT_EQ(renderer().viewDirection(), 2);
  EXPECT_EQ(s.state()->viewDirection(), 2);
  EXPECT_FLOAT_EQ(core_->slider().maximum, 24);  // coronal slices: the axial rows
  EXPECT_FLOAT_EQ(core_->slider().value, 12);
  EXPECT_EQ(renderer().imagePrefix(), "c_");

  core_->setViewDirection(-1);  // no segment selected: nothing happens
  EXPECT_EQ(renderer().viewDirection(), 2);
  EXPECT_EQ(s.state()->viewDirection(), 2);

  core_->setViewDirection(1);
  EXPECT_EQ(s.state()->viewDirection(), 1);
  EXPECT_FLOAT_EQ(core_->slider().maximum, 32);
}

TEST_F(RenderView, AScreenshotIsThePictureOnDisplayAndFlashes) {
  viewertest::StoredSeries s;
  bind(s);
  core_->makeScreenShot();
  ASSERT_EQ(saved_.size(), 1u);
  ASSERT_TRUE(saved_[0].saved) << saved_[0].error.toStdString();
  EXPECT_TRUE(saved_[0].path.startsWith(albumFolder_ + "/"));
  EXPECT_TRUE(saved_[0].path.endsWith(".png"));
  const QImage png(saved_[0].path);
  ASSERT_EQ(png.width(), kWidth);
  ASSERT_EQ(png.height(), kHeight);

  // The same pixels as the frame, upright: the slice (axial 8: 1300 in a
  // 0..4000 window), its black surround and the crosshair.
  const auto frame = egl_->readPixels();
  for (const Point p : {Point{180, 140}, Point{10, 10}, Point{200, 130}, Point{230, 175}, Point{170, 120}}) {
    const auto gl = egl_->pixel(frame, static_cast<int>(p.x), static_cast<int>(p.y));
    const QRgb c = png.pixel(static_cast<int>(p.x), static_cast<int>(p.y));
    EXPECT_EQ(qRed(c), gl.r) << p.x << "," << p.y;
    EXPECT_EQ(qGreen(c), gl.g) << p.x << "," << p.y;
    EXPECT_EQ(qBlue(c), gl.b) << p.x << "," << p.y;
  }
  EXPECT_NEAR(qRed(png.pixel(180, 140)), 1300 * 255 / 4000, 2);
  EXPECT_EQ(qRed(png.pixel(10, 10)), 0);

  EXPECT_FALSE(core_->flash().hidden);
  EXPECT_FLOAT_EQ(core_->flash().opacity, 0.9f);
  EXPECT_EQ(timerCalls_, (std::vector<bool>{true}));
}

TEST_F(RenderView, TwoScreenshotsRestartTheFlashWhichEndsAtTheNinthTick) {
  viewertest::StoredSeries s;
  bind(s);
  core_->makeScreenShot();
  for (int i = 0; i < 3; ++i) core_->updateScreenshotFlash();
  EXPECT_NEAR(core_->flash().opacity, 0.6f, 1e-5);
  core_->makeScreenShot();
  EXPECT_EQ(timerCalls_, (std::vector<bool>{true, false, true}));
  EXPECT_FLOAT_EQ(core_->flash().opacity, 0.9f);
  ASSERT_EQ(saved_.size(), 2u);
  EXPECT_NE(saved_[0].path, saved_[1].path);
  EXPECT_EQ(QDir(albumFolder_).entryList({"*.png"}, QDir::Files).size(), 2);

  for (int i = 0; i < 8; ++i) core_->updateScreenshotFlash();
  EXPECT_FALSE(core_->flash().hidden);
  EXPECT_TRUE(core_->flash().timerRunning);
  core_->updateScreenshotFlash();
  EXPECT_TRUE(core_->flash().hidden);
  EXPECT_FALSE(core_->flash().timerRunning);
  EXPECT_EQ(timerCalls_, (std::vector<bool>{true, false, true, false}));
}

TEST_F(RenderView, AScreenshotThatCannotBeSavedIsReported) {
  viewertest::StoredSeries s;
  bind(s);
  QDir().mkpath(QString::fromStdString(album_->path()));
  QFile blocker(albumFolder_);  // a file where the album folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  platform::LogCapture log;
  core_->makeScreenShot();
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_FALSE(saved_[0].saved);
  EXPECT_FALSE(saved_[0].error.isEmpty());
  EXPECT_TRUE(log.contains("could not save the screenshot"));
  EXPECT_FALSE(core_->flash().hidden);  // the flash still answers the button
}

// ---------------------------------------------------------------- information on the image and desktop habits

namespace {

// A signed CT: air (-1000 HU, stored two's complement) left of column 16,
// water (0) right of it, on every axial image but the last, which is bone.
viewertest::VolumeRecipe signedCT() {
  viewertest::VolumeRecipe v;
  v.sample = [](int a, int, int c) -> std::uint16_t {
    if (a == 15) return 1000;
    return c < 16 ? static_cast<std::uint16_t>(static_cast<std::int16_t>(-1000)) : 0;
  };
  return v;
}

void makeSignedCT(viewertest::StoredSeries& s) {
  s.series()->setPixelRepresentation(1);
  s.series()->setRescaleSlope(1.0);
  s.series()->setRescaleIntercept(0.0);
  s.series()->setImageBitsStored(16);
}

}  // namespace

TEST_F(RenderView, TheValueUnderThePointerIsInHounsfieldUnitsAndFollowsTheSlice) {
  viewertest::StoredSeries s(signedCT());
  makeSignedCT(s);
  bind(s);
  // (160, 150) is world (2.67, 12): column 2 (air), row 12; (240, 150) is
  // column 29 (water).
  core_->pointAt({160, 150});
  ASSERT_TRUE(core_->pointer());
  EXPECT_EQ(core_->pointer()->column, 2);
  EXPECT_EQ(core_->pointer()->row, 12);
  EXPECT_DOUBLE_EQ(core_->pointer()->value, -1000);
  EXPECT_EQ(core_->overlay().corners[viewer::BottomLeft].back(), "(2, 12) -1000 HU");

  core_->pointAt({240, 150});
  EXPECT_DOUBLE_EQ(core_->pointer()->value, 0);
  core_->lastSlice();  // the pointer stays, the slice under it changes
  EXPECT_DOUBLE_EQ(core_->pointer()->value, 1000);

  core_->pointAt({10, 10});  // beside the image
  EXPECT_FALSE(core_->pointer());
  core_->pointAt({240, 150});
  core_->clearPointer();
  EXPECT_FALSE(core_->pointer());
  // The slice alone (this record knows no positions), no value.
  EXPECT_EQ(core_->overlay().corners[viewer::BottomLeft], (std::vector<std::string>{"Slice 16 / 16"}));
}

TEST_F(RenderView, ALongPressShowsTheValueUnderTheFingerWhileItLasts) {
  viewertest::StoredSeries s(signedCT());
  makeSignedCT(s);
  bind(s);
  t_ += 1;
  recognizer().touchBegan(1, {160, 150}, t_);
  EXPECT_FALSE(core_->pointer());
  recognizer().tick(t_ += 0.6);
  ASSERT_TRUE(core_->pointer());
  EXPECT_DOUBLE_EQ(core_->pointer()->value, -1000);
  recognizer().touchMoved(1, {240, 150}, t_ += 0.1);
  EXPECT_DOUBLE_EQ(core_->pointer()->value, 0);
  recognizer().touchEnded(1, {240, 150}, t_ += 0.1);
  EXPECT_FALSE(core_->pointer());
}

TEST_F(RenderView, TheOverlayTellsSlicePositionWindowInModalityUnitsAndEdgesPerDirection) {
  viewertest::StoredSeries s({}, 0, /*windowCenter=*/1064, /*windowWidth=*/400);
  s.series()->setRescaleIntercept(-1024.0);
  s.series()->setRescaleSlope(1.0);
  s.series()->setPatientName(std::string("MÜLLER^Anna"));
  // Positions along the normal, arriving in any order: slice i at -100 + 2i.
  for (int i : {3, 0, 15, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) {
    auto image = model::Image::create();
    image->setSlicePosition(-100.0 + 2 * i);
    s.series()->addImagesObject(image);
  }
  bind(s);
  viewer::OverlayContent c = core_->overlay();
  EXPECT_EQ(c.corners[viewer::TopLeft].front(), "MÜLLER, Anna");
  EXPECT_EQ(c.corners[viewer::BottomLeft], (std::vector<std::string>{"Slice 9 / 16", "Pos -84 mm"}));
  EXPECT_EQ(c.corners[viewer::BottomRight], (std::vector<std::string>{"C 40 W 400 HU", "Zoom 300%"}));
  EXPECT_EQ(c.letters, (viewer::EdgeLetters{"R", "L", "A", "P"}));
  EXPECT_EQ(c.scaleBar.label, "20 mm");

  core_->setViewDirection(1);  // sagittal reformat: slice 17 of 32, 1 mm apart
  c = core_->overlay();
  EXPECT_EQ(c.corners[viewer::BottomLeft], (std::vector<std::string>{"Slice 17 / 32", "Pos 16 mm from R"}));
  EXPECT_EQ(c.letters, (viewer::EdgeLetters{"A", "P", "H", "F"}));

  core_->setShownSeries(nullptr);
  EXPECT_TRUE(core_->overlay().corners[viewer::TopLeft].empty());
}

TEST_F(RenderView, AMissingOrShortSliceFileIsSaidOnTheImage) {
  viewertest::StoredSeries s;
  bind(s);
  const std::string folder = model::layout::seriesFolderPath(s.uid());
  std::filesystem::remove(model::layout::sliceFilePath(folder, "a_", 3));
  std::filesystem::resize_file(model::layout::sliceFilePath(folder, "a_", 4), 100);
  const auto bottomLeft = [&] { return core_->overlay().corners[viewer::BottomLeft]; };
  EXPECT_EQ(bottomLeft(), (std::vector<std::string>{"Slice 9 / 16"}));
  core_->sliderChanged(3);
  EXPECT_EQ(bottomLeft(), (std::vector<std::string>{"Slice 4 / 16", "Slice missing"}));
  core_->sliderChanged(4);
  EXPECT_EQ(bottomLeft(), (std::vector<std::string>{"Slice 5 / 16", "Slice missing"}));
  core_->sliderChanged(5);
  EXPECT_EQ(bottomLeft(), (std::vector<std::string>{"Slice 6 / 16"}));
}

TEST_F(RenderView, ANewSeriesStartsFittedInBothDimensionsAndADoubleTapFitsAgain) {
  // A tall image in a wide view: fitting the width alone would overflow.
  viewertest::VolumeRecipe v;
  v.x = 16;
  v.y = 48;
  v.storedScale = 0;  // never shown
  viewertest::StoredSeries s(v);
  bind(s);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 300.f / 48);
  EXPECT_FLOAT_EQ(*s.state()->scale(), 300.f / 48);
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 8);
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().y, 24);

  core_->setInteractionMode(0);
  renderer().setViewScale(20);
  renderer().setEyePositionInWorld({1, 2, 0});
  doubleTap({100, 100});
  EXPECT_FLOAT_EQ(renderer().viewScale(), 300.f / 48);
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 8);

  // A series seen before keeps its stored camera.
  viewertest::StoredSeries seen;
  bind(seen);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 3);
}

TEST_F(RenderView, ZoomingAboutAPointKeepsThePointUnderIt) {
  viewertest::StoredSeries s;
  bind(s);
  const Point p{120, 80};
  const auto before = renderer().transformScreenToWorld(p);
  core_->zoomAbout(p, 2);
  EXPECT_FLOAT_EQ(renderer().viewScale(), 6);
  const auto after = renderer().transformScreenToWorld(p);
  EXPECT_NEAR(after.x, before.x, 1e-4);
  EXPECT_NEAR(after.y, before.y, 1e-4);
  core_->zoomBy(0.5f);  // about the centre
  EXPECT_FLOAT_EQ(renderer().viewScale(), 3);
}

TEST_F(RenderView, ZoomingFromTheKeyboardKeepsTheViewsCentreStillOnOddSizesToo) {
  viewertest::StoredSeries s;
  bind(s);
  for (const auto [width, height] : {std::pair{400, 300}, std::pair{401, 301}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    egl_->resize(width, height);
    core_->layoutSubviews();
    renderer().setEyePositionInWorld({10, 20, 0});
    const Point centre{width / 2.f, height / 2.f};
    const auto before = renderer().transformScreenToWorld(centre);
    core_->zoomBy(2);
    const auto after = renderer().transformScreenToWorld(centre);
    EXPECT_FLOAT_EQ(after.x, before.x);
    EXPECT_FLOAT_EQ(after.y, before.y);
    core_->zoomBy(0.5f);
  }
}

TEST_F(RenderView, GestureSizesAreLogicalPointsOnADoubleDensityScreen) {
  viewertest::StoredSeries s;
  bind(s);
  core_->setPixelsPerPoint(2);
  core_->setInteractionMode(0);
  renderer().setEyePositionInWorld({3, 4, 0});

  // The strip is 50 points = 100 pixels: a double tap 80 pixels above the
  // bottom lies in it.
  doubleTap({100, 220});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 3);
  doubleTap({100, 190});
  EXPECT_FLOAT_EQ(renderer().eyePositionInWorld().x, 16);

  // The hit box is 60 points = 120 pixels: a drag beginning 55 pixels from
  // the crosshair takes the crosshair.
  const Point cross = renderer().crossPosition();
  t_ += 1;
  recognizer().touchBegan(1, {cross.x + 30, cross.y}, t_);
  recognizer().touchMoved(1, {cross.x + 45, cross.y}, t_ += 0.02);  // 15 pixels: below the 20-pixel threshold
  EXPECT_EQ(core_->panTarget(), viewer::PanTargetNone);
  recognizer().touchMoved(1, {cross.x + 55, cross.y}, t_ += 0.02);
  EXPECT_EQ(core_->panTarget(), viewer::PanTargetCrosshair);
  recognizer().touchEnded(1, {cross.x + 55, cross.y}, t_ += 0.02);

  // Window steps count points: 40 pixels down is 20 points of a view 200
  // points wide, 2 × 400 / 200 each: +80.
  core_->setInteractionMode(1);
  renderer().setWindowCenter(40);
  renderer().setWindowWidth(400);
  drag({60, 60}, {60, 100});
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 120);
}

TEST_F(RenderView, A16BitMRWindowDragSpansTwiceItsWidthAcrossTheView) {
  // Samples over the whole 16-bit range, column by column.
  viewertest::VolumeRecipe v;
  v.sample = [](int, int, int c) { return static_cast<std::uint16_t>(c * 2114); };
  viewertest::StoredSeries s(v, 0, 10000, 2000);
  s.series()->setSeriesModality(std::string("MR"));
  s.series()->setImageBitsStored(16);
  s.series()->setPixelRepresentation(0);
  bind(s);
  core_->setInteractionMode(1);
  drag({60, 60}, {60, 70});  // 10 points down in a view 400 points wide
  // A drag across the whole view would move the centre by twice the width.
  const double span = (renderer().windowCenter() - 10000) * 400 / 10;
  EXPECT_NEAR(span, 2 * 2000, 1);
}

TEST_F(RenderView, CTPresetsAndTheImagesOwnWindowApplyInHounsfieldUnits) {
  viewertest::StoredSeries s(signedCT());
  makeSignedCT(s);
  s.series()->setRescaleIntercept(-1024.0);
  s.series()->setImageWindowCenter(50.0);
  s.series()->setImageWindowWidth(350.0);
  bind(s);
  ASSERT_TRUE(core_->applyWindowPreset(viewer::WindowPreset::Lung));
  EXPECT_FLOAT_EQ(renderer().windowCenter(), -600 + 1024);
  EXPECT_FLOAT_EQ(renderer().windowWidth(), 1500);
  EXPECT_FLOAT_EQ(*s.state()->windowCenter(), 424);
  ASSERT_TRUE(core_->applyImageWindow());
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 50 + 1024);
  EXPECT_FLOAT_EQ(renderer().windowWidth(), 350);

  viewertest::StoredSeries mr({}, 0, 500, 1000);
  mr.series()->setSeriesModality(std::string("MR"));
  bind(mr);
  EXPECT_FALSE(core_->applyWindowPreset(viewer::WindowPreset::Bone));  // HU presets are for CT
  EXPECT_FALSE(core_->applyImageWindow());                            // none in its header
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 500);

  // A CT record from before the rescale was kept: its HU are unknown, so
  // no preset, and the window shows as stored, without a unit.
  viewertest::StoredSeries old({}, 0, 1064, 400);
  bind(old);
  EXPECT_FALSE(core_->applyWindowPreset(viewer::WindowPreset::SoftTissue));
  EXPECT_FLOAT_EQ(renderer().windowCenter(), 1064);
  EXPECT_EQ(core_->overlay().corners[viewer::BottomRight].front(), "C 1064 W 400");
}

TEST_F(RenderView, ASeriesWithOnePositionShowsItsAcquiredImageOnly) {
  viewertest::VolumeRecipe v;
  v.n = 1;
  viewertest::StoredSeries s(v, /*viewDirection=*/2);
  bind(s);
  EXPECT_FALSE(core_->hasReformats());
  EXPECT_EQ(renderer().viewDirection(), 0);
  EXPECT_EQ(s.state()->viewDirection(), 0);
  core_->setViewDirection(1);
  EXPECT_EQ(renderer().viewDirection(), 0);
  EXPECT_EQ(core_->overlay().corners[viewer::BottomLeft].front(), "Slice 1 / 1");
}

// A lossy compressed series says so on the image, as a clinical viewer
// must; any other says nothing of it.
TEST_F(RenderView, ALossyCompressedSeriesSaysSoOnTheImage) {
  for (const bool lossy : {true, false}) {
    SCOPED_TRACE(lossy ? "lossy" : "lossless");
    viewertest::StoredSeries s;
    s.series()->setLossyCompressed(lossy);
    bind(s);
    const auto topRight = core_->overlay().corners[viewer::TopRight];
    EXPECT_EQ(std::count(topRight.begin(), topRight.end(), "Lossy compressed"), lossy ? 1 : 0);
  }
}

// A series whose "UID" is no UID is shown from the folder the layout names
// by a hash of it, like any other.
TEST_F(RenderView, ASeriesWhoseUIDIsNoUIDIsShownFromItsHashedFolder) {
  viewertest::VolumeRecipe v;
  v.uid = "CT.SERIES/../ONE";
  viewertest::StoredSeries s(v);
  ASSERT_TRUE(std::filesystem::exists(model::layout::sliceFilePath(model::layout::seriesFolderPath(v.uid), "a_", 0)));
  bind(s);
  EXPECT_EQ(core_->overlay().corners[viewer::BottomLeft], (std::vector<std::string>{"Slice 9 / 16"}));
  core_->pointAt(kCentre);  // the middle slice's samples, read from there
  ASSERT_TRUE(core_->pointer());
  EXPECT_DOUBLE_EQ(core_->pointer()->value, 1300);
}
