// A library series shown in a chosen view, on a real X display (xvfb-run):
// a row of the list dropped on the second view of a split shows its series
// there (the drop synthesised on the view, as X cannot be made to drag in
// a test) and leaves it when the series is deleted; on a phone the one view
// switches series from its menu and keys.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QToolButton>

#include "platform/Idiom.h"
#include "screens/NavigationController.h"
#include "screens/PatientsViewController.h"
#include "screens/SeriesDragSource.h"
#include "tests/library/LibraryFixture.h"
#include "tests/screens/LibraryWindow.h"
#include "viewer/DetailViewController.h"
#include "viewer/EAGLView.h"
#include "viewer/SegmentedControl.h"
#include "viewer/ViewLayout.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;
using screens::PatientsViewController;
using viewer::ViewLayout;

class SeriesDropTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    screenstest::startQuietly();
  }
  void TearDown() override {
    shown_.reset();
    platform::setIdiom(platform::Idiom::Tablet);
    LibraryTest::TearDown();
  }

  void pump(std::chrono::milliseconds ms = 100ms) { platform::runMainLoopUntil([] { return false; }, ms); }

  bool shows(viewer::DetailViewController* view, const std::shared_ptr<model::Series>& series) {
    const auto* core = view ? view->renderView()->core() : nullptr;
    return core && core->shownSeries() == series;
  }

  // Sends what a drop of `data` on the widget's middle sends; whether it was taken.
  static bool drop(QWidget* target, const QMimeData& data) {
    const QPointF at = QRectF(target->rect()).center();
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    return dropped.isAccepted();
  }

  std::unique_ptr<screenstest::LibraryWindow> shown_;
  PatientsViewController* list_ = nullptr;
};

TEST_F(SeriesDropTest, ARowDroppedOnTheSecondViewShowsItsSeriesThere) {
  const auto first = storeSeries("First^Patient", 3, 12, 0, 20);
  const auto second = storeSeries("Second^Patient", 3, 12, 0, 10);
  ViewLayout* views = nullptr;
  const auto holdViews = [&](viewer::DetailViewController* primary) {
    views = new ViewLayout(primary);
    return views;
  };
  shown_ = screenstest::LibraryWindow::tablet(shownLibrary(), QSize(1200, 700), holdViews);
  list_ = shown_->list;
  viewer::DetailViewController* primary = shown_->detail;
  views->setLibrary([this] { return context_->fetchSeries(); });
  views->setSeriesPreparer([this](const std::shared_ptr<model::Series>& s) { list_->createViewerStateIfNeededFor(s); });
  ASSERT_TRUE(shown_->show());
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 2; }, 5s));
  list_->didSelectRow(list_->rowOf(first));
  ASSERT_TRUE(pumpUntil([&] { return shows(primary, first); }, 5s));

  views->layoutControl()->button(ViewLayout::SideBySide)->click();
  viewer::DetailViewController* right = views->view(1);
  ASSERT_TRUE(pumpUntil([&] { return right->renderView()->core() != nullptr; }, 5s));
  EXPECT_EQ(views->activeView(), 0);

  // What a drag of the second row carries, as the list starts it.
  screens::SeriesDragSource* source = nullptr;  // a plain QObject child: no findChild
  for (QObject* o : list_->tableView()->children())
    if (!source) source = dynamic_cast<screens::SeriesDragSource*>(o);
  ASSERT_TRUE(source);
  const auto data = source->mimeDataForRow(list_->rowOf(second));
  ASSERT_TRUE(data);
  EXPECT_FALSE(second->viewerState()) << "never opened";
  ASSERT_TRUE(drop(right->renderView(), *data));
  ASSERT_TRUE(pumpUntil([&] { return shows(right, second); }, 5s));
  EXPECT_TRUE(shows(primary, first)) << "the first view keeps its series";
  EXPECT_EQ(views->activeView(), 1) << "the view dropped on is the active one";
  ASSERT_TRUE(second->viewerState()) << "opened as from the list: at its middle slices";

  // Files from a file manager or text are not a series: refused.
  QMimeData text;
  text.setText("Second^Patient");
  EXPECT_FALSE(drop(primary->renderView(), text));
  QMimeData unknown;
  unknown.setData("application/x-tavrin-series", "1.2.3.4.5.6.7.8.9");
  EXPECT_FALSE(drop(primary->renderView(), unknown)) << "not in the library";
  EXPECT_TRUE(shows(primary, first));
  // Nothing is dragged from below the rows.
  EXPECT_FALSE(source->mimeDataForRow(5));

  // Deleting the series empties the view that shows it, not only the first.
  list_->commitDeleteRow(list_->rowOf(second));
  EXPECT_EQ(right->shownSeries(), nullptr);
  EXPECT_TRUE(shows(primary, first));
  EXPECT_TRUE(second->isDeleted());
}

TEST_F(SeriesDropTest, APhoneShowsOneViewThatSwitchesSeriesFromItsMenu) {
  const auto first = storeSeries("First^Patient", 3, 12, 0, 20);
  const auto second = storeSeries("Second^Patient", 3, 12, 0, 10);
  shown_ = screenstest::LibraryWindow::phone(shownLibrary());
  list_ = shown_->list;
  screens::NavigationController* navigation = shown_->navigation;
  ASSERT_TRUE(shown_->show());
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 2; }, 5s));
  list_->didSelectRow(list_->rowOf(first));
  ASSERT_EQ(navigation->depth(), 2);
  auto* page = dynamic_cast<ViewLayout*>(navigation->topViewController());
  ASSERT_TRUE(page);
  viewer::DetailViewController* view = page->view(0);
  ASSERT_TRUE(pumpUntil([&] { return shows(view, first); }, 5s));
  // One view only: no arrangements, no link; the Series menu is there.
  EXPECT_FALSE(page->layoutControl()->isVisible());
  EXPECT_FALSE(page->linkButton()->isVisible());
  ASSERT_TRUE(page->seriesButton()->isVisible());
  EXPECT_EQ(page->shownViews(), 1);
  EXPECT_LE(page->seriesButton()->mapTo(shown_->window.get(), QPoint(page->seriesButton()->width(), 0)).x(),
            shown_->window->width());

  emit page->seriesMenu()->aboutToShow();
  QAction* pick = nullptr;
  for (QAction* a : page->seriesMenu()->actions()) {
    if (a->text().contains("Second")) pick = a;
  }
  ASSERT_TRUE(pick);
  pick->trigger();
  ASSERT_TRUE(pumpUntil([&] { return shows(view, second); }, 5s));
  EXPECT_TRUE(second->viewerState());
  EXPECT_EQ(page->shownViews(), 1);

  // The keys > and < step through the library's series, round at the end.
  QTest::keyClick(view->renderView(), Qt::Key_Greater, Qt::ShiftModifier);
  ASSERT_TRUE(pumpUntil([&] { return shows(view, first) || !shows(view, second); }, 5s));
  EXPECT_TRUE(shows(view, first)) << "two series: after the second comes the first";
  QTest::keyClick(view->renderView(), Qt::Key_Less, Qt::ShiftModifier);
  ASSERT_TRUE(pumpUntil([&] { return shows(view, second); }, 5s));

  // Back to the list and into the other row: the same page, its series.
  navigation->popViewController();
  list_->didSelectRow(list_->rowOf(first));
  EXPECT_EQ(navigation->topViewController(), page);
  ASSERT_TRUE(pumpUntil([&] { return shows(view, first); }, 5s));
}

}  // namespace
}  // namespace librarytest
