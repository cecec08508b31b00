// The main window on a small screen (1024 x 768, this test's display): it
// opens within the screen's free area with every control inside it, the
// logo apart from the buttons, and the picture refits when the view changes
// size, unless the user zoomed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QApplication>
#include <QMainWindow>
#include <QScreen>
#include <QSplitter>
#include <QToolButton>
#include <cmath>

#include "app/AppDelegate.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "screens/NewsRule.h"
#include "screens/OpenFromDisk.h"
#include "screens/PatientsViewController.h"
#include "tests/screens/QuietStart.h"
#include "tests/viewer/StoredSeries.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/RenderViewCore.h"

namespace {

using namespace std::chrono_literals;

void settle(std::chrono::milliseconds time = 400ms) {
  platform::runMainLoopUntil([] { return false; }, time);
}

QRect rectIn(const QWidget* widget, const QWidget* window) {
  return QRect(widget->mapTo(window, QPoint(0, 0)), widget->size());
}

// A control inside a scrolled list is the list's to scroll into view.
bool inScrollArea(const QWidget* widget, const QWidget* window) {
  for (const QWidget* w = widget->parentWidget(); w && w != window; w = w->parentWidget())
    if (qobject_cast<const QAbstractScrollArea*>(w)) return true;
  return false;
}

// Every visible button and slider of the window lies inside the window and
// inside each of its parents (nothing pushed off or clipped).
void expectEveryControlInside(const QWidget* window) {
  std::vector<const QWidget*> controls;
  for (const auto* b : window->findChildren<QAbstractButton*>()) controls.push_back(b);
  for (const auto* s : window->findChildren<QAbstractSlider*>()) controls.push_back(s);
  int checked = 0;
  for (const QWidget* control : controls) {
    if (!control->isVisibleTo(window) || inScrollArea(control, window)) continue;
    const QString name = control->objectName().isEmpty() ? control->metaObject()->className() : control->objectName();
    const QString text = qobject_cast<const QAbstractButton*>(control)
                             ? static_cast<const QAbstractButton*>(control)->text()
                             : QString();
    const QRect rect = rectIn(control, window);
    EXPECT_TRUE(window->rect().contains(rect)) << name.toStdString() << " \"" << text.toStdString() << "\" at "
                                               << rect.x() << "," << rect.y() << " " << rect.width() << "x"
                                               << rect.height();
    for (const QWidget* parent = control->parentWidget(); parent && parent != window; parent = parent->parentWidget()) {
      EXPECT_TRUE(rectIn(parent, window).contains(rect))
          << name.toStdString() << " \"" << text.toStdString() << "\" clipped by "
          << parent->metaObject()->className();
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

class WindowLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    screenstest::startQuietly();
    ASSERT_TRUE(delegate_.didFinishLaunching());
    // The first start's information page is not what this test looks at.
    delegate_.patientViewController()->setHasToAddDemoData(false);
    delegate_.window()->show();
    settle();
  }

  app::AppDelegate delegate_;
};

TEST_F(WindowLayoutTest, TheWindowFitsA1024x768ScreenWithEveryControlInside) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_LE(available.width(), 1024) << "runs on a 1024 x 768 display";
  QMainWindow* window = delegate_.window();
  EXPECT_TRUE(available.contains(window->frameGeometry()));
  EXPECT_GE(window->width() * window->height(), available.width() * available.height() * 9 / 10)
      << "a tablet's window takes the screen";

  viewertest::StoredSeries series({.storedScale = 0, .uid = {}});
  delegate_.detailViewController()->setShownSeries(series.series());
  settle();
  expectEveryControlInside(window);

  // The list at its narrowest: the logo is whole and clear of the buttons.
  auto* split = qobject_cast<QSplitter*>(window->centralWidget());
  ASSERT_TRUE(split);
  split->setSizes({0, window->width()});
  settle();
  screens::PatientsViewController* list = delegate_.patientViewController();
  EXPECT_LE(list->width(), 330);
  expectEveryControlInside(window);
  const QRect logo = rectIn(list->titleButton(), list);
  EXPECT_TRUE(list->rect().contains(logo));
  for (const QWidget* button : {static_cast<QWidget*>(list->addButton()), static_cast<QWidget*>(list->editButton()),
                                static_cast<QWidget*>(list->settingsButton()),
                                static_cast<QWidget*>(list->openFromDisk()->openButton())}) {
    EXPECT_FALSE(logo.intersects(rectIn(button, list))) << button->objectName().toStdString();
  }
}

TEST_F(WindowLayoutTest, ThePictureRefitsWhenTheViewChangesSizeUnlessTheUserZoomed) {
  viewertest::StoredSeries series({.storedScale = 0, .uid = {}});  // 32 x 24 mm, never shown before
  viewer::EAGLView* view = delegate_.detailViewController()->renderView();
  delegate_.detailViewController()->setShownSeries(series.series());
  settle();
  render::ES2Renderer& renderer = view->core()->renderer();
  const auto fitScale = [&] {
    return std::min(float(renderer.backingWidth()) / 32.0f, float(renderer.backingHeight()) / 24.0f);
  };
  ASSERT_GT(renderer.backingWidth(), 0);
  EXPECT_NEAR(renderer.viewScale(), fitScale(), 1e-3f);

  QMainWindow* window = delegate_.window();
  window->setWindowState(Qt::WindowNoState);
  const int widthBefore = renderer.backingWidth();
  window->resize(800, 500);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return renderer.backingWidth() != widthBefore; }, 5s));
  settle();
  EXPECT_NEAR(renderer.viewScale(), fitScale(), 1e-3f) << "fitted to the smaller view";

  // Zoomed by the user: a new size keeps the zoom.
  view->core()->zoomBy(2);
  const float zoomed = renderer.viewScale();
  const int widthZoomed = renderer.backingWidth();
  window->resize(1000, 700);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return renderer.backingWidth() != widthZoomed; }, 5s));
  settle();
  EXPECT_FLOAT_EQ(renderer.viewScale(), zoomed);
  EXPECT_GT(std::abs(renderer.viewScale() - fitScale()), 1e-2f);
}

}  // namespace
