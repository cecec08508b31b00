// The viewer screen as a window on a real X display (xvfb-run).
#include <gtest/gtest.h>

#include <QPointF>

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QMenu>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QSlider>
#include <QStandardPaths>
#include <QThread>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <functional>

#include "platform/Log.h"
#include "tests/support/ViewerWindow.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/SegmentedControl.h"
#include "viewer/WindowDialog.h"

using viewer::DetailViewController;

namespace {

using testsupport::showAndWait;
using testsupport::waitUntil;

// Returns the 0 to 255 grey level of one pixel by Qt's weighted luminance, so the picture checks
// below can compare against a stored value scaled into 255 steps.
int grey(const QImage& image, int x, int y) { return qGray(image.pixel(x, y)); }

}  // namespace

TEST(ViewerScreen, ShowsAStoredSeriesInItsStoredDirectionWithItsStoredView) {
  // An empty recipe with view direction 2 opens the series on its third button, which the checks
  // below expect to be titled Coronal.
  viewertest::StoredSeries s({}, /*viewDirection=*/2);
  const auto state = s.state();
  // A remembered view: coronal slice 5, zoom 4, centred on the image.
  state->setSliceIndexAxial(8);
  // Every direction gets its own slice and pan, so the renderer must pick the coronal ones (slice
  // 5, pan 16/16) and not the axial or sagittal values.
  state->setSliceIndexSagittal(16);
  state->setSliceIndexCoronal(5);
  state->setPanPositionAxialX(16.f);
  state->setPanPositionAxialY(12.f);
  state->setPanPositionSagittalX(12.f);
  state->setPanPositionSagittalY(16.f);
  state->setPanPositionCoronalX(16.f);
  state->setPanPositionCoronalY(16.f);
  state->setScale(4.f);

  // The screen is built only after the state is filled, so setShownSeries reads the remembered
  // view as set above.
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);

  EXPECT_EQ(screen.viewDirectionSegmentControl()->selectedSegmentIndex(), 2);
  EXPECT_EQ(screen.viewDirectionSegmentControl()->titleForSegment(2), "Coronal");
  auto& renderer = screen.renderView()->core()->renderer();
  EXPECT_EQ(renderer.viewDirection(), 2);
  EXPECT_EQ(renderer.imagePrefix(), "c_");
  EXPECT_EQ(renderer.sliceIdx(), 5);
  // The first layout's camera fit does not replace the stored view.
  EXPECT_FLOAT_EQ(renderer.viewScale(), 4);
  // The stored scale is read back too: the layout's fit must change neither the renderer's zoom
  // nor the value kept in the series.
  EXPECT_FLOAT_EQ(*state->scale(), 4);
  // The coronal pan Y of 16 becomes the eye's world y.
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().y, 16);

  // The coronal picture: 32 × 32 mm at 4 points/mm around the centre, the
  // latest image (brightest) at the top.
  const QImage frame = screen.renderView()->grabFramebuffer();
  // Sampling starts from the framebuffer's centre, where the eye sits; 56 points at 4 points/mm is
  // 14 mm, just inside the 16 mm half height of the 32 mm picture.
  const int cx = frame.width() / 2, cy = frame.height() / 2;
  const int top = grey(frame, cx - 30, cy - 56);
  const int bottom = grey(frame, cx - 30, cy + 56);
  // Expected greys are the stored value's share of 4000 in 255 steps, in integer arithmetic: 2000
  // gives 127 and 500 gives 31, each with a tolerance of 6.
  EXPECT_NEAR(top, 2000 * 255 / 4000, 6);
  EXPECT_NEAR(bottom, 500 * 255 / 4000, 6);
  // The corner pixel at (5, 5) lies outside the picture and must stay black.
  EXPECT_EQ(grey(frame, 5, 5), 0);
}

TEST(ViewerScreen, ControlsAreEnabledOnlyWithASeries) {
  DetailViewController screen;
  showAndWait(screen);
  const auto* segments = screen.viewDirectionSegmentControl();
  // The same no-series checks run twice, before any series is shown and after the series is taken
  // away, so both paths must give the same controls.
  const auto expectNoSeries = [&] {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(segments->isEnabledForSegment(i)) << i;
    EXPECT_EQ(segments->selectedSegmentIndex(), -1);
    EXPECT_FALSE(screen.modeTabBar()->isEnabled());
    EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), -1);
    EXPECT_FALSE(screen.screenshotButton()->isEnabled());
    EXPECT_FALSE(screen.renderView()->slider()->isVisible());
  };
  expectNoSeries();

  viewertest::StoredSeries s({}, /*viewDirection=*/1);
  screen.setShownSeries(s.series());
  // Lets queued events run before the controls are read, so their enabled and visible states are
  // up to date.
  QApplication::processEvents();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(segments->isEnabledForSegment(i)) << i;
  EXPECT_EQ(segments->selectedSegmentIndex(), 1);
  EXPECT_TRUE(screen.modeTabBar()->isEnabled());
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 0);
  EXPECT_EQ(screen.renderView()->interactionMode(), 0);
  EXPECT_TRUE(screen.screenshotButton()->isEnabled());
  EXPECT_TRUE(screen.renderView()->slider()->isVisible());
  EXPECT_EQ(screen.renderView()->slider()->maximum(), 32 * viewer::EAGLView::kSliderStepsPerSlice);

  // Choosing a tab switches the mode; handing over the same series again
  // keeps mode, markers and direction.
  screen.modeTabBar()->button(2)->click();
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 2);
  EXPECT_EQ(screen.renderView()->interactionMode(), 2);
  auto* core = screen.renderView()->core();
  auto& recognizer = core->recognizer();
  // Two single taps fed straight to the recognizer, a second apart in its timestamps, so they
  // count as two taps and not one double tap; each places a marker.
  recognizer.touchBegan(1, {300, 200}, 100);
  recognizer.touchEnded(1, {300, 200}, 100.1);
  recognizer.touchBegan(1, {400, 250}, 101);
  recognizer.touchEnded(1, {400, 250}, 101.1);
  // ASSERT stops here, because every later marker check depends on the second marker being set.
  ASSERT_TRUE(core->renderer().marker2Set());
  QApplication::processEvents();
  EXPECT_TRUE(screen.renderView()->lengthLabel()->isVisible());
  // Handing over the series already shown is checked to change nothing: mode, tab, direction and
  // markers all stay as they were.
  screen.setShownSeries(s.series());
  EXPECT_EQ(screen.renderView()->interactionMode(), 2);
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 2);
  EXPECT_EQ(segments->selectedSegmentIndex(), 1);
  EXPECT_EQ(core->renderer().viewDirection(), 1);
  EXPECT_TRUE(core->renderer().marker2Set());

  // Another tab clears both markers and the length label.
  screen.modeTabBar()->button(1)->click();
  EXPECT_EQ(screen.renderView()->interactionMode(), 1);
  EXPECT_FALSE(core->renderer().marker1Set());
  EXPECT_FALSE(core->renderer().marker2Set());
  EXPECT_FALSE(screen.renderView()->lengthLabel()->isVisible());

  // Choosing a direction switches the stack and stores it.
  segments->button(0)->click();
  EXPECT_EQ(core->renderer().viewDirection(), 0);
  EXPECT_EQ(s.state()->viewDirection(), 0);
  EXPECT_EQ(screen.renderView()->slider()->maximum(), 16 * viewer::EAGLView::kSliderStepsPerSlice);

  // With no series, the core gives up its shown series, so the screen holds no reference to it.
  screen.setShownSeries(nullptr);
  QApplication::processEvents();
  expectNoSeries();
  EXPECT_FALSE(screen.renderView()->core()->shownSeries());
}

TEST(ViewerScreen, AScreenshotLandsInThePicturesAlbumWithThePictureAndItsInformationOnly) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);

  // The album is the writable Pictures location plus a fixed subfolder; the next assertion stops
  // the test before any file is written if that location lies in the real home.
  const QString album = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation) + "/Tavrin";
  ASSERT_FALSE(album.startsWith(QDir::homePath() + "/Pictures")) << "the test must not write into a real home";
  std::vector<viewer::SavedPhoto> saved;
  // The handler collects every SavedPhoto, so the count shows how many screenshots one click
  // produced.
  screen.setScreenshotHandler([&](const viewer::SavedPhoto& p) { saved.push_back(p); });
  screen.screenshotButton()->click();

  ASSERT_EQ(saved.size(), 1u);
  // On failure, the message shows the SavedPhoto's error text.
  ASSERT_TRUE(saved[0].saved) << saved[0].error.toStdString();
  // Compares folders only: the file's directory must be the album itself.
  EXPECT_EQ(QFileInfo(saved[0].path).absolutePath(), QFileInfo(album).absoluteFilePath());
  EXPECT_TRUE(screen.statusText().contains(saved[0].path));
  EXPECT_TRUE(screen.renderView()->flashView()->isVisible());

  const QImage png(saved[0].path);
  const QImage frame = screen.renderView()->grabFramebuffer();
  // Same size, so screenshot and framebuffer pixels can be compared point by point.
  ASSERT_EQ(png.size(), frame.size());
  // The slice as on display...
  const int cx = png.width() / 2, cy = png.height() / 2;
  // Masking with 0xffffff compares colour only and ignores alpha.
  EXPECT_EQ(png.pixel(cx - 20, cy - 20) & 0xffffff, frame.pixel(cx - 20, cy - 20) & 0xffffff);
  // A grey above 40 rules out black, so the equality above is not just black matching black.
  EXPECT_GT(grey(png, cx - 20, cy - 20), 40);
  // ... with the information on the image (the top-left texts) written
  // over it, but no slider: the strip at the bottom is the picture's.
  int written = 0;
  // Scans the top-left block, 112 × 32 points, where the information texts are drawn; more than 20
  // differing pixels show text was written into the screenshot.
  for (int y = 8; y < 40; ++y) {
    for (int x = 8; x < 120; ++x) written += (png.pixel(x, y) & 0xffffff) != (frame.pixel(x, y) & 0xffffff) ? 1 : 0;
  }
  EXPECT_GT(written, 20);
  const QSlider* slider = screen.renderView()->slider();
  ASSERT_TRUE(slider->isVisible());
  int differing = 0;
  // Samples every fourth point along the slider's middle row; zero differences means the slider
  // widget was not drawn into the saved picture.
  for (int x = slider->x(); x < slider->x() + slider->width(); x += 4) {
    const int y = slider->y() + slider->height() / 2;
    if ((png.pixel(x, y) & 0xffffff) != (frame.pixel(x, y) & 0xffffff)) ++differing;
  }
  EXPECT_EQ(differing, 0);

  // The flash fades away by itself.
  EXPECT_TRUE(waitUntil([&] { return !screen.renderView()->flashView()->isVisible(); }, 3000));

  // Where the screenshot went is said until another series is shown.
  viewertest::StoredSeries other;
  // Showing another series clears the status text that named the saved path.
  screen.setShownSeries(other.series());
  EXPECT_EQ(screen.statusText(), QString());
}

TEST(ViewerScreen, TouchMouseWheelAndKeysReachTheRenderView) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto& renderer = view->core()->renderer();
  const QPointF centre(view->width() / 2.0, view->height() / 2.0);

  // A one-finger drag away from the crosshair pans the picture with it.
  QPointingDevice* touchScreen = QTest::createTouchDevice();
  const auto eye = renderer.eyePositionInWorld();
  // The touch starts 150 points left of and 100 above the centre, away from the crosshair, so the
  // drag pans instead of moving the crosshair.
  const QPoint start = (centre + QPointF(-150, -100)).toPoint();
  // Press, two 15-point moves and a release: the finger travels 30 points to the right in all.
  QTest::touchEvent(view, touchScreen).press(0, start);
  QTest::touchEvent(view, touchScreen).move(0, start + QPoint(15, 0));
  QTest::touchEvent(view, touchScreen).move(0, start + QPoint(30, 0));
  QTest::touchEvent(view, touchScreen).release(0, start + QPoint(30, 0));
  QApplication::processEvents();
  // The eye moves against the drag by screen distance over scale: at a viewScale of 4, 30 points
  // shift eye x down by 7.5.
  EXPECT_NEAR(renderer.eyePositionInWorld().x, eye.x - 30 / renderer.viewScale(), 1e-3);
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().y, eye.y);
  // The panned position is kept so the first click below can be shown not to reset it.
  const float pannedX = renderer.eyePositionInWorld().x;

  // Arrow keys and Page Up/Down page through the slices.
  const int slice = renderer.sliceIdx();
  // ASSERT, because the slice numbers below are counted from 8: Up gives 9, Page Up stops at the
  // last slice 15, Left gives 14.
  ASSERT_EQ(slice, 8);
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(renderer.sliceIdx(), 9);
  QTest::keyClick(view, Qt::Key_PageUp);  // within the stack: the last slice
  EXPECT_EQ(renderer.sliceIdx(), 15);
  QTest::keyClick(view, Qt::Key_Left);
  EXPECT_EQ(renderer.sliceIdx(), 14);
  // Key paging also moves the slider to the slice times kSliderStepsPerSlice.
  EXPECT_EQ(view->slider()->value(), 14 * viewer::EAGLView::kSliderStepsPerSlice);

  // Two quick clicks (a double tap) reset the camera in navigation mode.
  const QPoint at = (centre + QPointF(-100, -100)).toPoint();
  // The first click alone leaves the eye where the drag put it.
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().x, pannedX);  // one click is no double tap
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().x, 16);
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().y, 12);

  // The right button is a long press at once: the crosshair jumps there.
  const QPoint pressAt = (centre + QPointF(-45, 30)).toPoint();
  // A right press and release with no wait places the crosshair at once.
  QTest::mousePress(view, Qt::RightButton, Qt::NoModifier, pressAt);
  QTest::mouseRelease(view, Qt::RightButton, Qt::NoModifier, pressAt);
  // The crosshair is matched to the pointer within viewScale + 0.01 screen points, the size of one
  // world unit on screen plus slack.
  EXPECT_NEAR(renderer.crossPosition().x, pressAt.x(), renderer.viewScale() + 0.01f);
  EXPECT_NEAR(renderer.crossPosition().y, pressAt.y(), renderer.viewScale() + 0.01f);

  // Holding the left button still starts a long press once its time is up.
  const QPoint holdAt = (centre + QPointF(30, -30)).toPoint();
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, holdAt);
  // The left button is held for 700 ms, and the long press has fired by the end of that wait,
  // before any release.
  QTest::qWait(700);
  EXPECT_NEAR(renderer.crossPosition().x, holdAt.x(), renderer.viewScale() + 0.01f);
  EXPECT_NEAR(renderer.crossPosition().y, holdAt.y(), renderer.viewScale() + 0.01f);
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, holdAt);
}

TEST(ViewerScreen, TurningTheWindowLogsTheMarkerOverlayAroundTheRotation) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  // Measure mode with both markers set, so the resize has a marker overlay to log.
  screen.modeTabBar()->button(2)->click();
  auto* core = screen.renderView()->core();
  core->recognizer().touchBegan(1, {300, 200}, 100);
  core->recognizer().touchEnded(1, {300, 200}, 100.1);
  core->recognizer().touchBegan(1, {500, 200}, 101);
  core->recognizer().touchEnded(1, {500, 200}, 101.1);
  ASSERT_TRUE(core->renderer().marker2Set());

  // Captures log lines from here on, so only steps logged by the resize are seen.
  platform::LogCapture log;
  // 500 × 700 is taller than wide, which counts as a turn to portrait.
  screen.resize(500, 700);  // portrait now
  // Waits up to 3000 ms for the line of step 6, the last step.
  ASSERT_TRUE(waitUntil([&] { return log.contains("6 "); }, 3000));
  std::vector<std::string> steps;
  for (const auto& l : log.lines()) {
    // Keeps only step lines: a digit 1 to 6, then a space, and a '/' somewhere in the line.
    if (l.size() > 2 && l[1] == ' ' && l[0] >= '1' && l[0] <= '6' && l.find('/') != std::string::npos) {
      steps.push_back(l);
    }
  }
  // Exactly six step lines, numbered 1 to 6 in log order.
  ASSERT_EQ(steps.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)][0], '1' + i);
  // The overlay sits at the marker's new screen position, minus 8.
  const render::Point m1 = core->renderer().screenPmarker1();
  // The last step reports the first marker's new screen position minus 8 on each axis, printed
  // with %f as x/y.
  EXPECT_EQ(steps[5], platform::format("6 %f/%f", static_cast<double>(m1.x - 8), static_cast<double>(m1.y - 8)));
  EXPECT_NE(m1.x, 300.f);  // the view got narrower: the marker moved on the screen

  // The length label follows the markers in any resize, and so does not
  // depend on the window turning.
  screen.resize(480, 700);
  QApplication::processEvents();
  const render::Point a = core->renderer().screenPmarker1(), b = core->renderer().screenPmarker2();
  // The label frame sits at the midpoint of the two markers' screen positions.
  EXPECT_NEAR(core->lengthLabel().frame.x, (a.x + b.x) / 2, 0.01);
  EXPECT_NEAR(core->lengthLabel().frame.y, (a.y + b.y) / 2, 0.01);
  // The widget's x is the midpoint truncated to an int.
  EXPECT_EQ(screen.renderView()->lengthLabel()->x(), static_cast<int>((a.x + b.x) / 2));
}

// ---------------------------------------------------------------- desktop habits and information on the image

namespace {

// Builds a vertical wheel event with angleDelta (0, delta) and no pixel delta, and sends it at
// once with sendEvent, so its effect can be checked on the next line; in Qt, 120 is one notch.
void sendWheel(QWidget* view, QPointF at, int delta, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers, Qt::NoScrollPhase,
                    false);
  QApplication::sendEvent(view, &wheel);
}

}  // namespace

TEST(ViewerScreen, TheWheelPagesSlicesAndCtrlWheelZoomsAboutThePointer) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto& renderer = view->core()->renderer();
  // The pointer sits 60 left of and 40 above the centre, so a zoom about the pointer and a zoom
  // about the centre give different results.
  const QPointF at(view->width() / 2.0 - 60, view->height() / 2.0 - 40);
  ASSERT_EQ(renderer.sliceIdx(), 8);

  // -120 is one notch towards the user, one slice on; +240 is two notches back, so 9 becomes 7.
  sendWheel(view, at, -120);  // towards the user: on through the stack
  EXPECT_EQ(renderer.sliceIdx(), 9);
  sendWheel(view, at, 240);
  EXPECT_EQ(renderer.sliceIdx(), 7);
  // Half notches add up: the first -60 leaves the slice alone, the second completes a notch and
  // gives 8.
  sendWheel(view, at, -60);  // half a notch (a touchpad): nothing yet
  EXPECT_EQ(renderer.sliceIdx(), 7);
  sendWheel(view, at, -60);
  EXPECT_EQ(renderer.sliceIdx(), 8);
  EXPECT_EQ(view->slider()->value(), 8 * viewer::EAGLView::kSliderStepsPerSlice);

  const float scale = renderer.viewScale();
  // The world point under the pointer before the zoom, to be compared afterwards.
  const auto under = renderer.transformScreenToWorld({static_cast<float>(at.x()), static_cast<float>(at.y())});
  // Ctrl with one notch multiplies the scale by 1.1 and leaves the slice alone.
  sendWheel(view, at, 120, Qt::ControlModifier);
  EXPECT_FLOAT_EQ(renderer.viewScale(), scale * 1.1f);
  EXPECT_EQ(renderer.sliceIdx(), 8);
  const auto still = renderer.transformScreenToWorld({static_cast<float>(at.x()), static_cast<float>(at.y())});
  // The same world point stays under the pointer, to 1e-3.
  EXPECT_NEAR(still.x, under.x, 1e-3);
  EXPECT_NEAR(still.y, under.y, 1e-3);
}

TEST(ViewerScreen, KeysGoToFirstAndLastSliceZoomResetAndSwitchModes) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto& renderer = view->core()->renderer();

  // End and Home jump to the stack's ends, 15 and 0.
  QTest::keyClick(view, Qt::Key_End);
  EXPECT_EQ(renderer.sliceIdx(), 15);
  QTest::keyClick(view, Qt::Key_Home);
  EXPECT_EQ(renderer.sliceIdx(), 0);

  const float scale = renderer.viewScale();
  // Plus multiplies the scale by 1.25 and Minus brings it back exactly.
  QTest::keyClick(view, Qt::Key_Plus);
  EXPECT_FLOAT_EQ(renderer.viewScale(), scale * 1.25f);
  QTest::keyClick(view, Qt::Key_Minus);
  EXPECT_FLOAT_EQ(renderer.viewScale(), scale);

  // About the exact centre of the picture, on a view of odd size too.
  const QSize odd(view->width() | 1, view->height() | 1);
  // The window grows by the difference, so the view itself gets the odd size.
  screen.resize(screen.size() + (odd - view->size()));
  // Waits until the renderer's backing store has the new size before zooming.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return renderer.backingWidth() == odd.width() && renderer.backingHeight() == odd.height();
  })) << renderer.backingWidth() << "x" << renderer.backingHeight();
  // On an 801-wide view the centre is x = 400.5; the world point there must not move when zooming.
  const render::Point centre{odd.width() / 2.f, odd.height() / 2.f};
  const auto before = renderer.transformScreenToWorld(centre);
  QTest::keyClick(view, Qt::Key_Plus);
  const auto after = renderer.transformScreenToWorld(centre);
  EXPECT_FLOAT_EQ(after.x, before.x);
  EXPECT_FLOAT_EQ(after.y, before.y);

  // Moves the eye away first, so the reset is seen to put it back.
  renderer.setEyePositionInWorld({2, 3, 0});
  QTest::keyClick(view, Qt::Key_R);  // the whole 32 x 24 mm image in the view
  // R fits the whole image: scale = min(width / 32, height / 24), so an 801 × 601 view gives about
  // 25.03.
  EXPECT_FLOAT_EQ(renderer.viewScale(), std::min(renderer.backingWidth() / 32.f, renderer.backingHeight() / 24.f));
  EXPECT_FLOAT_EQ(renderer.eyePositionInWorld().x, 16);

  // W, M and N choose modes 1, 2 and 0, and the tab bar follows each key.
  QTest::keyClick(view, Qt::Key_W);
  EXPECT_EQ(view->interactionMode(), 1);
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 1);
  QTest::keyClick(view, Qt::Key_M);
  EXPECT_EQ(view->interactionMode(), 2);
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 2);
  QTest::keyClick(view, Qt::Key_N);
  EXPECT_EQ(view->interactionMode(), 0);
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 0);

  // "?" and F1 show the shortcuts; Esc or a click closes them.
  EXPECT_FALSE(view->shortcutsVisible());
  // "?" is sent as Key_Question with Shift.
  QTest::keyClick(view, Qt::Key_Question, Qt::ShiftModifier);
  EXPECT_TRUE(view->shortcutsVisible());
  EXPECT_TRUE(view->shortcutsView()->text().contains("Home / End"));
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_FALSE(view->shortcutsVisible());
  QTest::keyClick(view, Qt::Key_F1);
  EXPECT_TRUE(view->shortcutsVisible());
  // A click anywhere on the view closes the shortcuts.
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_FALSE(view->shortcutsVisible());
  // The toolbar button opens them as well.
  screen.shortcutsButton()->click();
  EXPECT_TRUE(view->shortcutsVisible());
}

TEST(ViewerScreen, PickingMeasureAgainOrPressingMStartsANewMeasurement) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto& renderer = view->core()->renderer();
  // Two clicks 200 points apart, the second 400 ms later so they are not taken as a double click,
  // place both markers.
  const auto measure = [&] {
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 150));
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 150), 400);
    ASSERT_TRUE(renderer.marker2Set());
  };
  screen.modeTabBar()->button(2)->click();
  measure();
  // Clicking the tab that is already selected clears the markers and keeps the mode.
  screen.modeTabBar()->button(2)->click();  // the tab already selected
  EXPECT_FALSE(renderer.marker1Set());
  EXPECT_FALSE(renderer.marker2Set());
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 2);
  measure();
  // M in measure mode likewise starts over; the next pair measures again at once.
  QTest::keyClick(view, Qt::Key_M);
  EXPECT_FALSE(renderer.marker2Set());
  measure();  // and a third tap-pair measures again at once
}

TEST(ViewerScreen, TheInformationShowsOverThePictureTogglesAndIsInTheScreenshot) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  // The information is shown by default, and its toolbar button starts checked.
  ASSERT_TRUE(view->informationView()->isVisible());
  EXPECT_TRUE(screen.informationButton()->isChecked());

  std::vector<viewer::SavedPhoto> saved;
  screen.setScreenshotHandler([&](const viewer::SavedPhoto& p) { saved.push_back(p); });
  // The patient's name sits in the top-left corner over black.
  const auto cornerDiffers = [&](const QImage& png) {
    const QImage frame = view->grabFramebuffer();
    int differing = 0;
    for (int y = 8; y < 24; ++y) {
      for (int x = 8; x < 80; ++x) differing += (png.pixel(x, y) & 0xffffff) != (frame.pixel(x, y) & 0xffffff);
    }
    return differing;
  };
  // On the screen (the widget with its children) and in the screenshot.
  EXPECT_GT(cornerDiffers(view->grab().toImage().convertToFormat(QImage::Format_RGB32)), 20);
  screen.screenshotButton()->click();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(cornerDiffers(QImage(saved[0].path)), 20);

  QTest::keyClick(view, Qt::Key_I);
  EXPECT_FALSE(view->informationView()->isVisible());
  EXPECT_FALSE(screen.informationButton()->isChecked());
  screen.screenshotButton()->click();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(cornerDiffers(QImage(saved[1].path)), 0);

  // The button shows the information again.
  screen.informationButton()->click();
  EXPECT_TRUE(view->informationView()->isVisible());
}

TEST(ViewerScreen, HoveringShowsTheValueUnderThePointer) {
  viewertest::VolumeRecipe v;
  // Columns 0 to 15 store 24 and the rest 1064; with intercept -1024 and slope 1 these read as
  // -1000 and 40 HU.
  v.sample = [](int, int, int c) -> std::uint16_t { return c < 16 ? 24 : 1064; };
  viewertest::StoredSeries s(v);
  s.series()->setRescaleIntercept(-1024.0);
  s.series()->setRescaleSlope(1.0);
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto* core = view->core();
  // 20 points left of the centre lands in the columns that read -1000.
  const QPoint left(view->width() / 2 - 20, view->height() / 2);
  QTest::mouseMove(view, left);
  // Waits up to 3000 ms, because the pointer value is only filled in after the move event is
  // handled.
  ASSERT_TRUE(waitUntil([&] { return core->pointer().has_value(); }, 3000));
  EXPECT_DOUBLE_EQ(core->pointer()->value, -1000);
  // The value also shows as the last line of the bottom-left corner text.
  EXPECT_NE(core->overlay().corners[viewer::BottomLeft].back().find("-1000 HU"), std::string::npos);
  QTest::mouseMove(view, QPoint(view->width() / 2 + 20, view->height() / 2));
  ASSERT_TRUE(waitUntil([&] { return core->pointer() && core->pointer()->value == 40; }, 3000));
  // A Leave event clears the pointer value.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(view, &leave);
  EXPECT_FALSE(core->pointer());
}

TEST(ViewerScreen, AnEmptyViewerAsksForASeries) {
  DetailViewController screen;
  showAndWait(screen);
  EXPECT_TRUE(screen.renderView()->emptyLabel()->isVisible());
  EXPECT_EQ(screen.renderView()->emptyLabel()->text(), "Select a series from the library");
  EXPECT_FALSE(screen.renderView()->informationView()->isVisible());
  viewertest::StoredSeries s;
  screen.setShownSeries(s.series());
  QApplication::processEvents();
  // Once a series is shown, the prompt hides and the information shows.
  EXPECT_FALSE(screen.renderView()->emptyLabel()->isVisible());
  EXPECT_TRUE(screen.renderView()->informationView()->isVisible());
}

TEST(ViewerScreen, DirectionNamesFollowTheAcquisitionAndOneImageHasNoReformats) {
  viewertest::StoredSeries sagittal;
  const auto sag = sagittal.series();
  // Rows run along +Y and columns along -Z, so the acquired plane is sagittal; segment 0 is named
  // for it and the other two for the reformats.
  sag->setOrientationRowX(0.0);
  sag->setOrientationRowY(1.0);
  sag->setOrientationRowZ(0.0);
  sag->setOrientationColumnX(0.0);
  sag->setOrientationColumnY(0.0);
  sag->setOrientationColumnZ(-1.0);
  DetailViewController screen;
  screen.setShownSeries(sag);
  showAndWait(screen);
  const auto* segments = screen.viewDirectionSegmentControl();
  EXPECT_EQ(segments->titleForSegment(0), "Sagittal");
  EXPECT_EQ(segments->titleForSegment(1), "Coronal");
  EXPECT_EQ(segments->titleForSegment(2), "Axial");

  viewertest::VolumeRecipe one;
  // A recipe with a single image: only segment 0 stays enabled, and the requested direction 1
  // falls back to 0.
  one.n = 1;
  viewertest::StoredSeries single(one, /*viewDirection=*/1);
  screen.setShownSeries(single.series());
  QApplication::processEvents();
  // The default recipe's own plane names segment 0 Axial.
  EXPECT_EQ(segments->titleForSegment(0), "Axial");
  EXPECT_TRUE(segments->isEnabledForSegment(0));
  EXPECT_FALSE(segments->isEnabledForSegment(1));
  EXPECT_FALSE(segments->isEnabledForSegment(2));
  EXPECT_EQ(segments->selectedSegmentIndex(), 0);
  EXPECT_EQ(screen.renderView()->core()->renderer().viewDirection(), 0);
}

// A sagittal acquisition (slices from the patient's left to right, rows
// head to feet, columns front to back) with a bright bar on its left front
// edge and a block at its left top: the Axial button shows the bar at the
// top right (anterior up, the patient's left on the right), the Coronal
// button the block at the top right (head up).
TEST(ViewerScreen, ReformatsOfASagittalAcquisitionAreShownTheStandardWay) {
  viewertest::VolumeRecipe v;
  // Acquired slices 0 to 5 are bright (3000) where column < 10 or row < 6; everything else is
  // 1000.
  v.sample = [](int a, int r, int c) -> std::uint16_t {
    const bool left = a < 6;
    return left && (c < 10 || r < 6) ? 3000 : 1000;
  };
  viewertest::StoredSeries sagittal(v);
  const auto sag = sagittal.series();
  sag->setOrientationRowX(0.0);
  sag->setOrientationRowY(1.0);
  sag->setOrientationRowZ(0.0);
  sag->setOrientationColumnX(0.0);
  sag->setOrientationColumnY(0.0);
  sag->setOrientationColumnZ(-1.0);
  DetailViewController screen;
  screen.setShownSeries(sag);
  showAndWait(screen);
  auto* segments = screen.viewDirectionSegmentControl();
  // Returns the centroid of pixels within 4 greys of 3000's level, 191, measured from the frame
  // centre, or (0, 0) when no pixel matches.
  const auto brightAt = [&](const QImage& frame) {
    double sx = 0, sy = 0;
    int n = 0;
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width(); ++x)
        if (std::abs(grey(frame, x, y) - 3000 * 255 / 4000) <= 4) sx += x, sy += y, ++n;
    return n > 0 ? QPointF(sx / n - frame.width() / 2.0, sy / n - frame.height() / 2.0) : QPointF(0, 0);
  };
  // Checks Axial (segment 2) first, then Coronal (segment 1); in both, the bright part must lie
  // more than 10 points right of and above the centre.
  for (int segment : {2, 1}) {
    ASSERT_EQ(segments->titleForSegment(segment), segment == 2 ? "Axial" : "Coronal");
    segments->button(segment)->click();
    QApplication::processEvents();
    const QPointF bright = brightAt(screen.renderView()->grabFramebuffer());
    EXPECT_GT(bright.x(), 10) << segment << ": the patient's left on the right";
    EXPECT_LT(bright.y(), -10) << segment << (segment == 2 ? ": anterior up" : ": head up");
  }
}

TEST(ViewerScreen, TheWindowMenuOffersCTPresetsTheImagesOwnWindowAndTypingInHounsfieldUnits) {
  viewertest::StoredSeries s({}, 0, 1064, 400);
  // With slope 1 and intercept -1024, HU = stored - 1024, so a window centre in HU is kept as HU +
  // 1024, while the width is unchanged.
  s.series()->setRescaleSlope(1.0);
  s.series()->setRescaleIntercept(-1024.0);
  // The image's own window, 60/360 HU, which key 0 applies.
  s.series()->setImageWindowCenter(60.0);
  s.series()->setImageWindowWidth(360.0);
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  auto& renderer = screen.renderView()->core()->renderer();
  const auto actions = screen.windowMenu()->actions();
  ASSERT_GE(actions.size(), 7);
  // The first four actions are the CT presets, all enabled for this series.
  EXPECT_TRUE(actions[0]->text().startsWith("Soft tissue"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(actions[i]->isEnabled()) << i;

  // Bone at 400 HU becomes a centre of 1424 in the renderer.
  actions[2]->trigger();  // bone 400/1800 HU
  EXPECT_FLOAT_EQ(renderer.windowCenter(), 400 + 1024);
  EXPECT_FLOAT_EQ(renderer.windowWidth(), 1800);
  // Key 2 gives lung: -600 HU, so 424.
  QTest::keyClick(screen.renderView(), Qt::Key_2);  // lung
  EXPECT_FLOAT_EQ(renderer.windowCenter(), -600 + 1024);
  QTest::keyClick(screen.renderView(), Qt::Key_0);  // the image's own
  // Key 0 gives the image's own window, centre 1084 and width 360.
  EXPECT_FLOAT_EQ(renderer.windowCenter(), 60 + 1024);
  EXPECT_FLOAT_EQ(renderer.windowWidth(), 360);
  // The bottom-right corner shows the window in HU, not in stored units.
  EXPECT_EQ(screen.renderView()->core()->overlay().corners[viewer::BottomRight].front(), "C 60 W 360 HU");

  // Typed in HU, kept in stored units; a width below 1 is not accepted.
  screen.typeWindow();
  // windowDialog is cast to WindowDialog to reach its spin boxes.
  auto* dialog = static_cast<viewer::WindowDialog*>(screen.windowDialog());
  ASSERT_TRUE(dialog && dialog->isVisible());
  // The centre box opens with the current centre, 60, in HU.
  EXPECT_DOUBLE_EQ(dialog->centerBox()->value(), 60);
  EXPECT_EQ(dialog->centerBox()->suffix(), " HU");
  dialog->centerBox()->setValue(-500);
  // -20 is clamped to the box's minimum, so the width shows 1.
  dialog->widthBox()->setValue(-20);
  EXPECT_DOUBLE_EQ(dialog->widthBox()->value(), 1);
  dialog->widthBox()->setValue(1200);
  // Accepting applies -500 HU as 524 in stored units, both in the renderer and in the series'
  // state.
  dialog->accept();
  EXPECT_FLOAT_EQ(renderer.windowCenter(), -500 + 1024);
  EXPECT_FLOAT_EQ(renderer.windowWidth(), 1200);
  EXPECT_FLOAT_EQ(*s.state()->windowCenter(), 524);

  // An MR series: no HU presets, no window of its own.
  viewertest::StoredSeries mr;
  // Modality MR on a fresh series, with no rescale and no window of its own set.
  mr.series()->setSeriesModality(std::string("MR"));
  screen.setShownSeries(mr.series());
  QApplication::processEvents();
  // The four HU presets and action 5, the image's own window, are disabled; action 6, typing a
  // window, stays enabled.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(actions[i]->isEnabled()) << i;
  EXPECT_FALSE(actions[5]->isEnabled());
  EXPECT_TRUE(actions[6]->isEnabled());
  // Key 1 is pressed on the MR series, and the renderer centre must read 2000 after it.
  QTest::keyClick(screen.renderView(), Qt::Key_1);
  EXPECT_FLOAT_EQ(renderer.windowCenter(), 2000);
}
