// The application's first start under a real display: the information page
// (and no news), both demonstration series imported, spine listed first, one
// opened in the viewer; a picture of the window is kept for the README.
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressBar>

#include "app/AppDelegate.h"
#include "model/Series.h"
#include "platform/Documents.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/InfoViewController.h"
#include "screens/NewsRule.h"
#include "screens/PatientCell.h"
#include "screens/PatientsViewController.h"
#include "tests/screens/QuietStart.h"
#include "tests/support/Scratch.h"
#include "viewer/DetailViewController.h"

namespace {

using namespace std::chrono_literals;

TEST(FirstStart, DemonstrationSeriesInformationPageAndViewer) {
  screenstest::startQuietly(screenstest::News::Due);
  // A fixed English (US) locale makes birth dates format as 24-Feb-1953.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  auto& defaults = platform::UserDefaults::standard();

  app::AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching());
  EXPECT_TRUE(delegate.hasToAddDemoData());
  auto* list = delegate.patientViewController();
  ASSERT_TRUE(list);
  delegate.window()->show();
  delegate.applicationDidBecomeActive();

  // The information page must be presented before the demonstration import is checked.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->presentedViewController() != nullptr; }, 10s));
  EXPECT_TRUE(dynamic_cast<screens::InfoViewController*>(list->presentedViewController()));
  EXPECT_FALSE(defaults.dateForKey(screens::NewsRule::kDateKey)) << "no news at the first start";

  // Importing both demonstration series can be slow, so the wait allows up to 900 seconds.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->isIdle() && list->numberOfRows() == 2; }, 900s));
  // A predicate that is never true just runs the event loop for the full 200 ms, so the cells can
  // lay out.
  platform::runMainLoopUntil([] { return false; }, 200ms);
  ASSERT_EQ(list->tableView()->count(), 2);
  const struct {
    const char* name;
    const char* images;
    const char* birth;
  } expected[] = {{"Spine Data", "80 Images", "24-Feb-1953"}, {"Head Data", "157 Images", "13-Sep-1979"}};
  for (int row = 0; row < 2; ++row) {
    const screens::PatientCell* cell = list->cellForRow(row);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->name()->text(), expected[row].name);
    EXPECT_EQ(cell->numImages()->text(), expected[row].images);
    EXPECT_EQ(cell->birthDate()->text(), expected[row].birth);
    EXPECT_EQ(cell->seriesDescription()->text(), "CT");
    EXPECT_FALSE(cell->preview()->pixmap().isNull());
    EXPECT_FALSE(cell->progressView()->isVisible());
    EXPECT_TRUE(list->willSelectRow(row));
  }

  // The information page is closed before the row is opened, so the viewer is what shows.
  if (auto* info = dynamic_cast<screens::InfoViewController*>(list->presentedViewController()))
    list->infoViewControllerDidClose(info);
  list->didSelectRow(1);
  auto* detail = delegate.detailViewController();
  ASSERT_TRUE(detail && detail->shownSeries());
  EXPECT_EQ(detail->shownSeries()->patientName(), "Head Data");
  // The wait lets the viewer draw its image before the window is grabbed.
  platform::runMainLoopUntil([] { return false; }, 1500ms);

  const QPixmap shot = delegate.window()->grab();
  EXPECT_FALSE(shot.isNull());
  // TAVRIN_BINARY_DIR comes from the build, so the picture lands beside the test binaries.
  const std::string path = std::string(TAVRIN_BINARY_DIR) + "/library-first-start.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
  std::printf("screenshot: %s\n", path.c_str());

  // The application's shutdown calls run in the order of a real exit.
  delegate.applicationWillResignActive();
  delegate.applicationWillTerminate();
}

}  // namespace
