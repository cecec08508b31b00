// Several views on a real X display (xvfb-run): splitting the viewer side by
// side, a second series chosen from the library menu of the active view,
// paging one view and the other following it, every control inside a
// 1024×768 window, and the arrangement remembered.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QThread>
#include <QToolButton>
#include <functional>
#include <optional>

#include "platform/Documents.h"
#include "platform/UserDefaults.h"
#include "render/Measurement.h"
#include "tests/support/ViewerWindow.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/ReferenceLineView.h"
#include "viewer/SegmentedControl.h"
#include "viewer/ViewLayout.h"

namespace render {
// Windows read as their centre and width in failure messages.
void PrintTo(const Window& window, std::ostream* out) { *out << window.center << "/" << window.width; }
}  // namespace render

using viewer::DetailViewController;
using viewer::ViewLayout;

namespace {

using testsupport::waitUntil;

bool shows(DetailViewController* view, const std::shared_ptr<model::Series>& series) {
  const auto* core = view ? view->renderView()->core() : nullptr;
  return core && core->shownSeries() == series;
}

// Shows the layout at a tablet's size, its first view given `first`.
void startShowing(ViewLayout& layout, const std::shared_ptr<model::Series>& first) {
  layout.view(0)->setShownSeries(first);
  layout.resize(1024, 768);
  layout.show();
}

// The same, and whether the first view came to show its series.
bool showInFirstView(ViewLayout& layout, const std::shared_ptr<model::Series>& first) {
  startShowing(layout, first);
  return waitUntil([&] { return shows(layout.view(0), first); });
}

// Shows `left` in the layout's first view at 1024 × 768, splits it side by
// side and shows `right` in the second; the second view once both have drawn
// (null when one never does).
DetailViewController* showSideBySide(ViewLayout& layout, const std::shared_ptr<model::Series>& left,
                                     const std::shared_ptr<model::Series>& right) {
  if (!showInFirstView(layout, left)) return nullptr;
  layout.layoutControl()->button(ViewLayout::SideBySide)->click();
  DetailViewController* second = layout.view(1);
  if (!waitUntil([&] { return second->renderView()->core() != nullptr; })) return nullptr;
  layout.showSeries(1, right);
  return waitUntil([&] { return shows(second, right); }) ? second : nullptr;
}

// Two series of one frame of reference from the same first position: a CT
// of 16 slices of 2 mm and an MR of 8 slices of 4 mm.
void placeInOneFrame(model::Series& s) {
  s.setFrameOfReferenceUID(std::string("1.2.826.0.1.3680043.99.500"));
  s.setFirstImagePositionX(0.0);
  s.setFirstImagePositionY(0.0);
  s.setFirstImagePositionZ(0.0);
}

// Every visible control of the layout lies wholly inside it.
void expectControlsInside(const QWidget& layout) {
  for (const QWidget* w : layout.findChildren<QWidget*>()) {
    if (!w->isVisible() || w->isWindow()) continue;
    const QRect r(w->mapTo(&layout, QPoint(0, 0)), w->size());
    EXPECT_TRUE(layout.rect().contains(r)) << w->metaObject()->className() << " " << w->objectName().toStdString()
                                           << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  }
}

// The middle of the brightest run of the picture's pixels along a row or a
// column of a frame. Only grey ones count: the crosshair's yellow arms are
// brighter than the picture and may lie beside the bright column.
double brightestAlong(const QImage& frame, int at, bool row) {
  const int length = row ? frame.width() : frame.height();
  const auto grey = [&](int i) {
    const QRgb c = frame.pixel(row ? i : at, row ? at : i);
    return qRed(c) == qGreen(c) && qGreen(c) == qBlue(c) ? qRed(c) : 0;
  };
  int best = 0, first = -1, last = -1;
  for (int i = 0; i < length; ++i) best = std::max(best, grey(i));
  for (int i = 0; i < length; ++i) {
    if (grey(i) < best - 10) continue;
    if (first < 0) first = i;
    last = i;
  }
  return (first + last) / 2.0;
}

// The middle of the pixels of a colour along a row or a column of a picture,
// within 100 pixels of its middle (not on the slider below).
std::optional<double> colourAlong(const QImage& picture, const QColor& colour, int at, bool row) {
  const int length = row ? picture.width() : picture.height();
  int first = -1, last = -1;
  for (int i = std::max(0, length / 2 - 100); i < std::min(length, length / 2 + 100); ++i) {
    const QColor c = picture.pixelColor(row ? i : at, row ? at : i);
    if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) > 90)
      continue;
    if (first < 0) first = i;
    last = i;
  }
  if (first < 0) return std::nullopt;
  return (first + last) / 2.0;
}

}  // namespace

TEST(ViewLayoutScreen, ReferenceLinesShowWhereTheOtherViewsSlicesCutEachPicture) {
  // An axial CT with one bright column (x = 16 mm) and an MR of the same
  // frame shown sagittally, with one bright slice (z = 16 mm): the MR's
  // slice at x = 16 mm must cross the CT's picture on its bright column, and
  // the CT's slice at z = 16 mm the MR's picture on its bright row.
  viewertest::VolumeRecipe ctRecipe;
  ctRecipe.sample = [](int, int, int c) { return static_cast<std::uint16_t>(c == 16 ? 3500 : 500); };
  viewertest::StoredSeries ct(ctRecipe);
  viewertest::VolumeRecipe mrRecipe;
  mrRecipe.sample = [](int a, int, int) { return static_cast<std::uint16_t>(a == 8 ? 3500 : 500); };
  viewertest::StoredSeries mr(mrRecipe, 1);
  mr.series()->setSeriesModality(std::string("MR"));
  placeInOneFrame(*ct.series());
  placeInOneFrame(*mr.series());

  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), mr.series()}; });
  ASSERT_TRUE(showInFirstView(layout, ct.series()));
  EXPECT_TRUE(layout.referenceLines(0)->lines().empty()) << "one view: no lines";
  layout.layoutControl()->button(ViewLayout::SideBySide)->click();
  DetailViewController* second = layout.view(1);
  ASSERT_TRUE(waitUntil([&] { return second->renderView()->core() != nullptr; }));
  layout.showSeries(1, mr.series());
  ASSERT_TRUE(waitUntil([&] { return shows(second, mr.series()); }));
  viewer::RenderViewCore* ctCore = primary->renderView()->core();
  viewer::RenderViewCore* mrCore = second->renderView()->core();
  ASSERT_EQ(ctCore->place(), (viewer::Place{0, 8}));
  ASSERT_EQ(mrCore->place(), (viewer::Place{1, 16}));
  QApplication::processEvents();

  // On the CT: one line, in the MR view's colour, over the bright column.
  ASSERT_EQ(layout.referenceLines(0)->lines().size(), 1u);
  ASSERT_EQ(layout.referenceLines(1)->lines().size(), 1u);
  viewer::EAGLView* ctView = primary->renderView();
  // Off the middle, where the crosshair's arms are (the pictures are 72 and
  // 96 pixels across).
  const int middleRow = ctView->height() / 2 - 20;
  const double column = brightestAlong(ctView->grabFramebuffer(), middleRow, true);
  const QImage ctShown = ctView->grab().toImage();
  const auto orange = colourAlong(ctShown, viewer::viewColour(1), middleRow, true);
  ASSERT_TRUE(orange.has_value()) << "no line in the second view's colour";
  EXPECT_NEAR(*orange, column, 1.5);
  // It runs over the picture, not beyond: none above the image.
  EXPECT_FALSE(colourAlong(ctShown, viewer::viewColour(1), 10, true).has_value());

  // On the MR: the CT's slice, in the first view's colour, over the bright row.
  viewer::EAGLView* mrView = second->renderView();
  const QImage mrFrame = mrView->grabFramebuffer();
  const QImage mrShown = mrView->grab().toImage();
  const int middleColumn = mrView->width() / 2 - 20;
  const double row = brightestAlong(mrFrame, middleColumn, false);
  const auto blue = colourAlong(mrShown, viewer::viewColour(0), middleColumn, false);
  ASSERT_TRUE(blue.has_value()) << "no line in the first view's colour";
  EXPECT_NEAR(*blue, row, 1.5);

  // Paging the MR one slice on (x = 17 mm) moves its line one millimetre
  // (three pixels at this zoom) to the CT's right.
  QTest::mouseClick(mrView, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  QTest::keyClick(mrView, Qt::Key_Up);
  ASSERT_EQ(mrCore->place().slice, 17);
  QApplication::processEvents();
  const auto moved = colourAlong(ctView->grab().toImage(), viewer::viewColour(1), middleRow, true);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NEAR(*moved - *orange, 3, 1);

  // Ten millimetres off the middle (x = 26 mm), zoomed in: the line stays
  // on its column, moving out from the middle with the zoom.
  for (int i = 0; i < 9; ++i) QTest::keyClick(mrView, Qt::Key_Up);
  ASSERT_EQ(mrCore->place().slice, 26);
  QApplication::processEvents();
  const auto far = colourAlong(ctView->grab().toImage(), viewer::viewColour(1), middleRow, true);
  ASSERT_TRUE(far.has_value());
  QTest::mouseClick(ctView, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  QTest::keyClick(ctView, Qt::Key_Plus);
  QApplication::processEvents();
  const auto zoomed = colourAlong(ctView->grab().toImage(), viewer::viewColour(1), middleRow, true);
  ASSERT_TRUE(zoomed.has_value());
  const double centre = ctView->width() / 2.0;
  EXPECT_GT(*far - centre, 25);
  EXPECT_NEAR(*zoomed - centre, (*far - centre) * viewer::RenderViewCore::kKeyZoomStep, 1.5);

  // A screenshot of the CT shows the line where the screen does.
  std::vector<viewer::SavedPhoto> saved;
  primary->setScreenshotHandler([&](const viewer::SavedPhoto& p) { saved.push_back(p); });
  primary->screenshotButton()->click();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0].saved) << saved[0].error.toStdString();
  const auto inScreenshot = colourAlong(QImage(saved[0].path), viewer::viewColour(1), middleRow, true);
  ASSERT_TRUE(inScreenshot.has_value()) << "no reference line in the screenshot";
  EXPECT_NEAR(*inScreenshot, *zoomed, 1);

  // One view again: no lines.
  layout.layoutControl()->button(ViewLayout::Single)->click();
  EXPECT_TRUE(layout.referenceLines(0)->lines().empty());
}

TEST(ViewLayoutScreen, SideBySideShowsASecondSeriesThatFollowsThePagedView) {
  viewertest::StoredSeries ct;
  viewertest::VolumeRecipe mrRecipe;
  mrRecipe.n = 8;
  mrRecipe.spacingZ = 4;
  viewertest::StoredSeries mr(mrRecipe);
  mr.series()->setSeriesModality(std::string("MR"));
  mr.series()->setSeriesDescription(std::string("T2 axial"));
  placeInOneFrame(*ct.series());
  placeInOneFrame(*mr.series());

  platform::UserDefaults defaults(platform::documentsDirectory() + "/layout.ini");
  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), mr.series()}; });
  layout.setDefaults(&defaults);
  ASSERT_TRUE(showInFirstView(layout, ct.series()));
  EXPECT_EQ(layout.shownViews(), 1);

  // Split side by side; the new view is empty until a series is chosen.
  layout.layoutControl()->button(ViewLayout::SideBySide)->click();
  ASSERT_EQ(layout.shownViews(), 2);
  DetailViewController* second = layout.view(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(waitUntil([&] { return second->renderView()->core() != nullptr; }));
  EXPECT_GT(second->renderView()->width(), 300);
  EXPECT_EQ(second->renderView()->x() + second->mapTo(&layout, QPoint(0, 0)).x() > primary->mapTo(&layout, QPoint(0, 0)).x(), true);

  // A click makes it the active view; its library menu shows the MR there.
  QTest::mouseClick(second->renderView(), Qt::LeftButton, Qt::NoModifier, second->renderView()->rect().center());
  EXPECT_EQ(layout.activeView(), 1);
  emit layout.seriesMenu()->aboutToShow();
  QAction* pick = nullptr;
  for (QAction* a : layout.seriesMenu()->actions()) {
    if (a->text().contains("T2 axial")) pick = a;
  }
  ASSERT_NE(pick, nullptr);
  pick->trigger();
  ASSERT_TRUE(waitUntil([&] { return shows(second, mr.series()); }));
  EXPECT_TRUE(shows(primary, ct.series())) << "the first view keeps its series";
  QApplication::processEvents();
  expectControlsInside(layout);

  // Both start in their middle (CT slice 8 and MR slice 4: z = 16 mm).
  viewer::RenderViewCore* ctCore = primary->renderView()->core();
  viewer::RenderViewCore* mrCore = second->renderView()->core();
  ASSERT_EQ(ctCore->place().slice, 8);
  ASSERT_EQ(mrCore->place().slice, 4);
  // Two CT slices up (z = 20 mm): the MR goes one of its 4 mm slices up.
  QTest::mouseClick(primary->renderView(), Qt::LeftButton, Qt::NoModifier, primary->renderView()->rect().center());
  EXPECT_EQ(layout.activeView(), 0);
  QTest::keyClick(primary->renderView(), Qt::Key_Up);
  QTest::keyClick(primary->renderView(), Qt::Key_Up);
  EXPECT_EQ(layout.activeView(), 0);
  EXPECT_EQ(ctCore->place().slice, 10);
  EXPECT_EQ(mrCore->place().slice, 5);
  // Paging the MR takes the CT along: slice 7 (z = 28 mm) is CT slice 14.
  QTest::keyClick(second->renderView(), Qt::Key_Up);
  QTest::keyClick(second->renderView(), Qt::Key_Up);
  EXPECT_EQ(mrCore->place().slice, 7);
  EXPECT_EQ(ctCore->place().slice, 14);
  // Each view kept its own window: the keys acted on the paged view only.
  EXPECT_EQ(layout.activeView(), 1);

  // The arrangement and the second view's series are remembered.
  EXPECT_EQ(defaults.integerForKey(ViewLayout::kArrangementKey), ViewLayout::SideBySide);
  auto* again = new DetailViewController;
  ViewLayout restored(again);
  restored.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), mr.series()}; });
  restored.setDefaults(&defaults);
  EXPECT_EQ(restored.shownViews(), 2);
  EXPECT_EQ(restored.view(1)->shownSeries(), mr.series());

  // Back to one view: the picture is the first view's alone, without a frame.
  layout.layoutControl()->button(ViewLayout::Single)->click();
  EXPECT_EQ(layout.shownViews(), 1);
  EXPECT_FALSE(second->isVisible());
  QApplication::processEvents();
  EXPECT_EQ(primary->mapTo(&layout, QPoint(0, 0)).x(), 0);
}

TEST(ViewLayoutScreen, APriorStudyPagesAlongByDistanceOnlyAfterLink) {
  viewertest::StoredSeries current;  // 16 slices of 2 mm, no frame of reference known
  viewertest::VolumeRecipe priorRecipe;
  priorRecipe.n = 8;
  priorRecipe.spacingZ = 4;
  viewertest::StoredSeries prior(priorRecipe);
  prior.series()->setSeriesDescription(std::string("Prior"));

  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{current.series(), prior.series()}; });
  ASSERT_TRUE(showInFirstView(layout, current.series()));
  layout.layoutControl()->button(ViewLayout::OneAboveOther)->click();
  DetailViewController* second = layout.view(1);
  ASSERT_TRUE(waitUntil([&] { return second->renderView()->core() != nullptr; }));
  EXPECT_GT(second->mapTo(&layout, QPoint(0, 0)).y(), primary->mapTo(&layout, QPoint(0, 0)).y() + 200);
  QTest::mouseClick(second->renderView(), Qt::LeftButton, Qt::NoModifier, second->renderView()->rect().center());
  emit layout.seriesMenu()->aboutToShow();
  for (QAction* a : layout.seriesMenu()->actions()) {
    if (a->text().contains("Prior")) a->trigger();
  }
  ASSERT_TRUE(waitUntil([&] { return shows(second, prior.series()); }));
  QApplication::processEvents();
  expectControlsInside(layout);

  viewer::RenderViewCore* a = primary->renderView()->core();
  viewer::RenderViewCore* b = second->renderView()->core();
  QTest::mouseClick(primary->renderView(), Qt::LeftButton, Qt::NoModifier, primary->renderView()->rect().center());
  QTest::keyClick(primary->renderView(), Qt::Key_Up);
  EXPECT_EQ(a->place().slice, 9);
  EXPECT_EQ(b->place().slice, 4) << "not linked: the prior stays";

  // Linked at slices 9 and 4: four slices of 2 mm move the prior two of 4 mm.
  layout.linkButton()->click();
  for (int i = 0; i < 4; ++i) QTest::keyClick(primary->renderView(), Qt::Key_Up);
  EXPECT_EQ(a->place().slice, 13);
  EXPECT_EQ(b->place().slice, 6);
  layout.linkButton()->click();  // unlinked
  QTest::keyClick(primary->renderView(), Qt::Key_Down);
  EXPECT_EQ(b->place().slice, 6);
}

namespace {

// A left-button drag across a view, as the mouse sends it.
void drag(QWidget* view, QPoint from, QPoint to) {
  const auto send = [view](QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), view->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  for (int i = 1; i <= 10; ++i) {
    send(QEvent::MouseMove, from + (to - from) * i / 10, Qt::NoButton, Qt::LeftButton);
    QThread::msleep(5);
  }
  send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  QApplication::processEvents();
}

}  // namespace

TEST(ViewLayoutScreen, ZoomPanAndWindowGoToTheLinkedViewOnlyWhenChosenAndTheChoiceIsRemembered) {
  viewertest::StoredSeries ct;
  viewertest::StoredSeries other;  // a second CT of the same frame
  other.series()->setSeriesDescription(std::string("Second"));
  placeInOneFrame(*ct.series());
  placeInOneFrame(*other.series());
  platform::UserDefaults defaults(platform::documentsDirectory() + "/links.ini");

  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), other.series()}; });
  layout.setDefaults(&defaults);
  DetailViewController* second = showSideBySide(layout, ct.series(), other.series());
  ASSERT_TRUE(second);
  render::ES2Renderer& a = primary->renderView()->core()->renderer();
  render::ES2Renderer& b = second->renderView()->core()->renderer();
  viewer::EAGLView* first = primary->renderView();
  QTest::mouseClick(first, Qt::LeftButton, Qt::NoModifier, QPoint(60, 60));

  // A window/level drag on the first view (W, drag, N).
  const auto dragWindow = [&] {
    QTest::keyClick(first, Qt::Key_W);
    drag(first, QPoint(60, 60), QPoint(100, 120));
    QTest::keyClick(first, Qt::Key_N);
  };

  // Not linked: the second view keeps its zoom and window.
  const float scale = b.viewScale();
  const float centre = b.windowCenter();
  QTest::keyClick(first, Qt::Key_Plus);
  dragWindow();
  ASSERT_NE(a.windowCenter(), centre) << "the drag changed the first view's window";
  EXPECT_FLOAT_EQ(b.viewScale(), scale);
  EXPECT_FLOAT_EQ(b.windowCenter(), centre);

  // Zoom and pan linked: the same factor, the same millimetres.
  ASSERT_TRUE(layout.zoomPanLinkAction());
  layout.zoomPanLinkAction()->trigger();
  QTest::keyClick(first, Qt::Key_Plus);
  EXPECT_NEAR(b.viewScale(), scale * viewer::RenderViewCore::kKeyZoomStep, 1e-4);
  const render::Vector3f eyeA = a.eyePositionInWorld(), eyeB = b.eyePositionInWorld();
  drag(first, QPoint(60, 60), QPoint(120, 90));
  const render::Vector3f movedA = a.eyePositionInWorld() - eyeA, movedB = b.eyePositionInWorld() - eyeB;
  ASSERT_GT(std::abs(movedA.x), 5.f) << "the drag panned the first view";
  EXPECT_NEAR(movedB.x, movedA.x, 1e-3);
  EXPECT_NEAR(movedB.y, movedA.y, 1e-3);
  EXPECT_FLOAT_EQ(b.windowCenter(), centre) << "the window is not linked yet";

  // The window linked too: a window chosen on the first goes to the second CT.
  layout.windowLinkAction()->trigger();
  dragWindow();
  EXPECT_FLOAT_EQ(b.windowCenter(), a.windowCenter());
  EXPECT_FLOAT_EQ(b.windowWidth(), a.windowWidth());
  EXPECT_NE(b.windowCenter(), centre);

  // Remembered for the next start.
  EXPECT_TRUE(defaults.boolForKey(ViewLayout::kZoomPanLinkKey));
  EXPECT_TRUE(defaults.boolForKey(ViewLayout::kWindowLinkKey));
  {
    ViewLayout restored(new DetailViewController);
    restored.setDefaults(&defaults);
    EXPECT_TRUE(restored.zoomPanLinkAction()->isChecked());
    EXPECT_TRUE(restored.windowLinkAction()->isChecked());
  }

  // Unlinked again: zooming stays in the first view.
  layout.zoomPanLinkAction()->trigger();
  const float kept = b.viewScale();
  QTest::keyClick(first, Qt::Key_Minus);
  EXPECT_FLOAT_EQ(b.viewScale(), kept);
  EXPECT_FALSE(defaults.boolForKey(ViewLayout::kZoomPanLinkKey));
}

TEST(ViewLayoutScreen, OneSeriesInTwoViewsComesBackInEachViewsOwnDirectionAndSlice) {
  viewertest::StoredSeries ct;  // 32 x 24 x 16: one stored viewer state for both views
  platform::UserDefaults defaults(platform::documentsDirectory() + "/places.ini");
  const auto library = [&] { return std::vector<std::shared_ptr<model::Series>>{ct.series()}; };
  {
    auto* primary = new DetailViewController;
    ViewLayout layout(primary);
    layout.setLibrary(library);
    layout.setDefaults(&defaults);
    DetailViewController* second = showSideBySide(layout, ct.series(), ct.series());
    ASSERT_TRUE(second);
    // The second view sagittal, four columns right of the middle.
    second->viewDirectionSegmentControl()->button(1)->click();
    for (int i = 0; i < 4; ++i) QTest::keyClick(second->renderView(), Qt::Key_Up);
    ASSERT_EQ(second->renderView()->core()->place(), (viewer::Place{1, 20}));
    ASSERT_EQ(primary->renderView()->core()->place().direction, 0);
  }
  // Next start: the stored state is the first view's (axial), yet each view
  // comes back as it was left.
  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary(library);
  layout.setDefaults(&defaults);
  startShowing(layout, ct.series());
  DetailViewController* second = layout.view(1);
  ASSERT_TRUE(waitUntil([&] {
    return shows(primary, ct.series()) && shows(second, ct.series()) &&
           second->renderView()->core()->place() == viewer::Place{1, 20} &&
           primary->renderView()->core()->place().direction == 0;
  })) << "first view direction " << (primary->renderView()->core() ? primary->renderView()->core()->place().direction : -1)
      << ", second view " << (second->renderView()->core() ? second->renderView()->core()->place().direction : -1) << "/"
      << (second->renderView()->core() ? second->renderView()->core()->place().slice : -1);
  EXPECT_EQ(second->viewDirectionSegmentControl()->selectedSegmentIndex(), 1);
  EXPECT_EQ(primary->viewDirectionSegmentControl()->selectedSegmentIndex(), 0);
}

namespace {

// The grey of the picture a little off its middle (clear of the crosshair's
// arms), as the view drew it.
// A click in a corner of a view, as the user moves to it; never twice on
// one spot (two quick clicks there are a double click: fit the image).
void activate(viewer::EAGLView* view) {
  static int clicks = 0;
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(10 + 50 * (clicks++ % 3), 10));
}

int greyBesideTheMiddle(viewer::EAGLView* view) {
  const QImage frame = view->grabFramebuffer();
  return qGray(frame.pixel(frame.width() / 2 + 20, frame.height() / 2 - 15));
}

}  // namespace

TEST(ViewLayoutScreen, OneSeriesInTwoViewsKeepsEachViewsWindowZoomAndPanAndTheFirstViewsIsStored) {
  // A CT of 40 HU throughout (stored 1064 with an intercept of -1024): grey
  // 236 through the lung window (-600/1500), 128 through soft tissue (40/400).
  viewertest::VolumeRecipe recipe;
  recipe.sample = [](int, int, int) { return static_cast<std::uint16_t>(1064); };
  viewertest::StoredSeries ct(recipe);
  ct.series()->setRescaleSlope(1.0);
  ct.series()->setRescaleIntercept(-1024.0);
  viewertest::StoredSeries other;
  const auto stored = ct.series()->viewerState();
  constexpr int kLungGrey = 236, kSoftTissueGrey = 128;
  const viewer::ModalityWindow lung = render::presetWindow(render::WindowPreset::Lung);
  const viewer::ModalityWindow softTissue = render::presetWindow(render::WindowPreset::SoftTissue);
  const viewer::ModalityWindow bone = render::presetWindow(render::WindowPreset::Bone);
  platform::UserDefaults defaults(platform::documentsDirectory() + "/shared.ini");
  float leftScale = 0, leftCentre = 0, leftWidth = 0, rightScale = 0;
  render::Vector3f leftEye{}, rightEye{};
  {
    auto* primary = new DetailViewController;
    ViewLayout layout(primary);
    layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), other.series()}; });
    layout.setDefaults(&defaults);
    DetailViewController* second = showSideBySide(layout, ct.series(), ct.series());
    ASSERT_TRUE(second);
    viewer::EAGLView* leftView = primary->renderView();
    viewer::EAGLView* rightView = second->renderView();
    viewer::RenderViewCore& left = *leftView->core();
    viewer::RenderViewCore& right = *rightView->core();

    // The lung window in the left, soft tissue in the right, by their keys.
    activate(leftView);
    QTest::keyClick(leftView, Qt::Key_2);
    activate(rightView);
    QTest::keyClick(rightView, Qt::Key_1);
    QApplication::processEvents();
    const auto expectOwnWindows = [&](const char* when) {
      EXPECT_EQ(left.window().window(), lung) << when;
      EXPECT_EQ(right.window().window(), softTissue) << when;
      EXPECT_NEAR(greyBesideTheMiddle(leftView), kLungGrey, 3) << when;
      EXPECT_NEAR(greyBesideTheMiddle(rightView), kSoftTissueGrey, 3) << when;
    };
    expectOwnWindows("chosen");

    // Paging either, and the user moving from one view to the other.
    activate(leftView);
    QTest::keyClick(leftView, Qt::Key_Up);
    QTest::keyClick(leftView, Qt::Key_Up);
    EXPECT_EQ(left.place().slice, 10);
    activate(rightView);
    EXPECT_EQ(layout.activeView(), 1);
    QTest::keyClick(rightView, Qt::Key_Down);
    QApplication::processEvents();
    expectOwnWindows("paged");

    // Zooming and panning the right leaves the left's camera alone.
    const float scale = left.renderer().viewScale();
    const render::Vector3f eye = left.renderer().eyePositionInWorld();
    QTest::keyClick(rightView, Qt::Key_Plus);
    drag(rightView, QPoint(60, 60), QPoint(100, 80));
    EXPECT_NEAR(right.renderer().viewScale(), scale * viewer::RenderViewCore::kKeyZoomStep, 1e-4);
    EXPECT_NE(right.renderer().eyePositionInWorld().x, eye.x) << "the drag panned the right view";
    EXPECT_FLOAT_EQ(left.renderer().viewScale(), scale);
    EXPECT_FLOAT_EQ(left.renderer().eyePositionInWorld().x, eye.x);
    activate(leftView);
    EXPECT_EQ(layout.activeView(), 0);
    expectOwnWindows("zoomed");
    // The stored state is the left view's (the first view showing the series).
    EXPECT_EQ(stored->scale(), scale);
    EXPECT_EQ(stored->windowCenter(), left.renderer().windowCenter());

    // The right given another series and back: it starts from the stored
    // state, the left's window and zoom.
    layout.showSeries(1, other.series());
    ASSERT_TRUE(waitUntil([&] { return shows(second, other.series()); }));
    layout.showSeries(1, ct.series());
    ASSERT_TRUE(waitUntil([&] { return shows(second, ct.series()); }));
    EXPECT_EQ(right.window().window(), lung);
    EXPECT_FLOAT_EQ(right.renderer().viewScale(), scale);
    activate(rightView);
    QTest::keyClick(rightView, Qt::Key_1);
    QTest::keyClick(rightView, Qt::Key_Plus);
    QApplication::processEvents();
    expectOwnWindows("back again");

    // "Link window": a window chosen in either view goes to the other.
    layout.windowLinkAction()->trigger();
    activate(leftView);
    QTest::keyClick(leftView, Qt::Key_3);
    QApplication::processEvents();
    EXPECT_EQ(right.window().window(), bone);
    activate(rightView);
    QTest::keyClick(rightView, Qt::Key_2);
    QApplication::processEvents();
    EXPECT_EQ(left.window().window(), lung);
    EXPECT_NEAR(greyBesideTheMiddle(leftView), kLungGrey, 3);
    EXPECT_NEAR(greyBesideTheMiddle(rightView), kLungGrey, 3);
    // Unlinked: each its own again.
    layout.windowLinkAction()->trigger();
    QTest::keyClick(rightView, Qt::Key_1);
    QApplication::processEvents();
    expectOwnWindows("unlinked");
    EXPECT_NE(left.renderer().viewScale(), right.renderer().viewScale());

    leftScale = left.renderer().viewScale();
    leftCentre = left.renderer().windowCenter();
    leftWidth = left.renderer().windowWidth();
    leftEye = left.renderer().eyePositionInWorld();
    rightScale = right.renderer().viewScale();
    rightEye = right.renderer().eyePositionInWorld();
  }
  // Closed: the series reopens as the left view was left.
  EXPECT_EQ(stored->scale(), leftScale);
  EXPECT_EQ(stored->windowCenter(), leftCentre);
  EXPECT_EQ(stored->windowWidth(), leftWidth);
  EXPECT_EQ(stored->view(model::Direction::Axial).panX, leftEye.x);
  EXPECT_EQ(stored->view(model::Direction::Axial).panY, leftEye.y);

  // Next start: the left from the stored state, the right with its own
  // window, zoom and pan from the settings.
  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series(), other.series()}; });
  layout.setDefaults(&defaults);
  startShowing(layout, ct.series());
  DetailViewController* second = layout.view(1);
  ASSERT_TRUE(waitUntil([&] {
    viewer::RenderViewCore* core = second->renderView()->core();
    return shows(primary, ct.series()) && shows(second, ct.series()) && core->window().window() == softTissue;
  })) << "the right view's own window back";
  viewer::RenderViewCore& left = *primary->renderView()->core();
  viewer::RenderViewCore& right = *second->renderView()->core();
  EXPECT_EQ(left.window().window(), lung);
  EXPECT_FLOAT_EQ(left.renderer().viewScale(), leftScale);
  EXPECT_FLOAT_EQ(right.renderer().viewScale(), rightScale);
  EXPECT_FLOAT_EQ(right.renderer().eyePositionInWorld().x, rightEye.x);
  EXPECT_FLOAT_EQ(right.renderer().eyePositionInWorld().y, rightEye.y);
  QApplication::processEvents();
  EXPECT_NEAR(greyBesideTheMiddle(primary->renderView()), kLungGrey, 3);
  EXPECT_NEAR(greyBesideTheMiddle(second->renderView()), kSoftTissueGrey, 3);
  EXPECT_EQ(stored->windowCenter(), leftCentre) << "the right's own window is not the stored one";
  EXPECT_EQ(stored->scale(), leftScale);
}

// One series measured in two views side by side: each view shows the other's
// length as soon as it is drawn, and the series keeps both.
TEST(ViewLayoutScreen, OneSeriesInTwoViewsShowsAndKeepsTheMeasurementsOfBoth) {
  viewertest::StoredSeries ct;
  auto* primary = new DetailViewController;
  ViewLayout layout(primary);
  layout.setLibrary([&] { return std::vector<std::shared_ptr<model::Series>>{ct.series()}; });
  DetailViewController* second = showSideBySide(layout, ct.series(), ct.series());
  ASSERT_TRUE(second);
  viewer::EAGLView* left = primary->renderView();
  viewer::EAGLView* right = second->renderView();
  ASSERT_EQ(left->core()->place(), right->core()->place());
  const auto kept = [&] { return render::decodeMeasurements(ct.state()->measurements().value_or("")); };

  const QPoint leftMiddle = left->rect().center();
  QTest::keyClick(left, Qt::Key_L);
  drag(left, leftMiddle - QPoint(40, 20), leftMiddle + QPoint(40, -20));
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(right->core()->measurementItems().size(), 1u) << "the right view shows the left's length";

  const QPoint rightMiddle = right->rect().center();
  QTest::keyClick(right, Qt::Key_L);
  drag(right, rightMiddle + QPoint(-40, 30), rightMiddle + QPoint(40, 30));
  EXPECT_EQ(kept().size(), 2u) << "the right view's length did not replace the left's";
  EXPECT_EQ(left->core()->measurementItems().size(), 2u);
  EXPECT_EQ(right->core()->measurementItems().size(), 2u);
}
