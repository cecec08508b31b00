// Reading on the viewer screen as a window on a real X display (xvfb-run):
// kept measurements drawn with keys and the mouse, listed, deleted and
// saved in screenshots; the thick slab on the picture and in its overlay;
// cine play and pause.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QImage>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <functional>

#include "tests/support/ViewerWindow.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/ReadingTools.h"
#include "viewer/SegmentedControl.h"

using viewer::DetailViewController;

namespace {

using testsupport::waitUntil;

void showAndWait(DetailViewController& screen) { testsupport::showAndWait(screen, QSize(1024, 768)); }

void mouseDrag(QWidget* view, QPoint from, QPoint to) {
  QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(view, (from + to) / 2);
  QTest::mouseMove(view, to);
  QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
}

// The measurement's own colour (selected: orange) near a point of a line.
bool orangeNear(const QImage& image, QPoint p) {
  for (int dy = -2; dy <= 2; ++dy) {
    const QRgb c = image.pixel(p.x(), p.y() + dy);
    if (qRed(c) > 150 && qGreen(c) > 60 && qRed(c) - qGreen(c) > 50 && qBlue(c) < 90) return true;
  }
  return false;
}

}  // namespace

TEST(ReadingScreen, AKeptLengthIsDrawnListedInTheScreenshotAndDeletedWithTheKey) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  viewer::ReadingTools* tools = screen.readingTools();
  const auto& kept = view->core()->measurements().measurements();

  QTest::keyClick(view, Qt::Key_L);
  EXPECT_EQ(screen.modeTabBar()->selectedSegmentIndex(), 2);
  EXPECT_EQ(tools->toolButton()->text(), "Length");
  const QPoint c(view->width() / 2, view->height() / 2);
  const QPoint a = c + QPoint(-120, -60), b = c + QPoint(-30, -60);  // 90 points
  mouseDrag(view, a, b);
  ASSERT_EQ(kept.size(), 1u);
  const float mm = 90 / view->core()->renderer().viewScale();
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.1f mm", static_cast<double>(mm));
  EXPECT_EQ(view->core()->measurements().label(kept[0]), std::vector<std::string>{expected});

  // K shows the list beside the picture.
  QTest::keyClick(view, Qt::Key_K);
  ASSERT_TRUE(tools->panel()->isVisible());
  ASSERT_EQ(tools->list()->count(), 1);
  EXPECT_TRUE(tools->list()->item(0)->text().startsWith(QString("Length ") + expected));
  EXPECT_TRUE(tools->list()->item(0)->isSelected());

  // The screenshot has the line; the picture itself does not.
  std::vector<viewer::SavedPhoto> saved;
  screen.setScreenshotHandler([&](const viewer::SavedPhoto& p) { saved.push_back(p); });
  screen.screenshotButton()->click();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0].saved) << saved[0].error.toStdString();
  const QImage png(saved[0].path);
  // Where the line is now (the list narrowed the view), in drawable pixels.
  const auto items = view->core()->measurementItems();
  ASSERT_EQ(items.size(), 1u);
  const QPoint middle(static_cast<int>((items[0].points[0].x + items[0].points[1].x) / 2),
                      static_cast<int>(std::lround(items[0].points[0].y)));
  EXPECT_TRUE(orangeNear(png, middle)) << [&] {
    std::string column;
    for (int dy = -3; dy <= 3; ++dy) column += QColor(png.pixel(middle.x(), middle.y() + dy)).name().toStdString() + " ";
    return column;
  }();
  EXPECT_FALSE(orangeNear(view->grabFramebuffer(), middle));

  // A second one with two clicks; Delete takes the selected one away.
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, c + QPoint(-120, 40));
  QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, c + QPoint(-120, 100));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(tools->list()->count(), 2);
  QTest::keyClick(view, Qt::Key_Delete);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(tools->list()->count(), 1);
  // Picking it in the list selects it; Backspace deletes it too.
  QTest::mouseClick(tools->list()->viewport(), Qt::LeftButton, Qt::NoModifier,
                    tools->list()->visualItemRect(tools->list()->item(0)).center());
  EXPECT_EQ(view->core()->measurements().selected(), 0);
  QTest::keyClick(view, Qt::Key_Backspace);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(tools->list()->count(), 0);
  EXPECT_FALSE(s.state()->measurements());
}

TEST(ReadingScreen, TheSlabShowsTheMaximumOfItsSlicesAndSaysSo) {
  viewertest::StoredSeries s;  // axial slice a holds 500 + 100·a; 2 mm apart
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  auto* core = view->core();
  const QPoint probe(view->width() / 2 - 40, view->height() / 2 - 30);
  const auto greyAt = [&] { return qGray(view->grabFramebuffer().pixel(probe * view->devicePixelRatioF())); };
  // Window 2000/4000: 1300 (slice 8) is grey 83.
  EXPECT_NEAR(greyAt(), 83, 1);

  QTest::keyClick(view, Qt::Key_S);
  EXPECT_EQ(screen.readingTools()->slabMode()->currentText(), "MIP");
  // 10 mm: slices 6..10, the brightest 1500 (grey 96).
  EXPECT_EQ(core->overlay().corners[viewer::BottomLeft].back(), "MIP 10 mm");
  EXPECT_NEAR(greyAt(), 96, 1);
  QTest::keyClick(view, Qt::Key_S);  // MinIP: 1100
  EXPECT_EQ(core->overlay().corners[viewer::BottomLeft].back(), "MinIP 10 mm");
  EXPECT_NEAR(greyAt(), 70, 1);
  QTest::keyClick(view, Qt::Key_BracketRight);  // 15 mm: 8 whole slices, 5..12
  EXPECT_EQ(core->overlay().corners[viewer::BottomLeft].back(), "MinIP 16 mm");
  EXPECT_NEAR(greyAt(), 64, 1);  // 1000
  QTest::keyClick(view, Qt::Key_Up);  // paging keeps the slab: 6..13
  EXPECT_NEAR(greyAt(), 70, 1);
  QTest::keyClick(view, Qt::Key_S);
  QTest::keyClick(view, Qt::Key_S);  // off again
  EXPECT_NE(core->overlay().corners[viewer::BottomLeft].back().rfind("MinIP", 0), 0u);
  EXPECT_NEAR(greyAt(), 89, 1);  // slice 9 alone: 1400
}

TEST(ReadingScreen, SpacePlaysTheSlicesInALoopAndPausesThem) {
  viewertest::StoredSeries s;
  DetailViewController screen;
  screen.setShownSeries(s.series());
  showAndWait(screen);
  viewer::EAGLView* view = screen.renderView();
  viewer::ReadingTools* tools = screen.readingTools();
  auto& renderer = view->core()->renderer();
  EXPECT_EQ(tools->framesPerSecond(), 10);
  EXPECT_EQ(tools->cineTimer()->interval(), 100);
  tools->fpsBox()->setValue(60);  // above the highest rate: 30
  EXPECT_EQ(tools->framesPerSecond(), 30);
  EXPECT_EQ(tools->cineTimer()->interval(), 33);

  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_TRUE(tools->playing());
  EXPECT_TRUE(tools->playButton()->isChecked());
  // From slice 8 of 16 on through the last and round to the first.
  EXPECT_TRUE(waitUntil([&] { return renderer.sliceIdx() == 15; }, 5000));
  EXPECT_TRUE(waitUntil([&] { return renderer.sliceIdx() < 8; }, 5000));
  EXPECT_EQ(view->slider()->value(), renderer.sliceIdx() * viewer::EAGLView::kSliderStepsPerSlice);
  tools->playButton()->click();  // the button pauses too
  EXPECT_FALSE(tools->playing());
  const int stopped = renderer.sliceIdx();
  QTest::qWait(200);
  EXPECT_EQ(renderer.sliceIdx(), stopped);
  QTest::keyClick(view, Qt::Key_Space);
  EXPECT_TRUE(tools->playing());
  // Another series stops it.
  screen.setShownSeries(nullptr);
  EXPECT_FALSE(tools->playing());
}
