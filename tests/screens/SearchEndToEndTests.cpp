// The whole way from the settings page to a picture, as a user goes it, with
// the real application against Orthanc on loopback: configure the PACS, test
// the connection, search, pick a series, watch it transfer, open it in the
// viewer. Pictures of each step are kept for the README.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressBar>
#include <QSpinBox>
#include <QTest>
#include <cstdio>

#include "app/AppDelegate.h"
#include "model/Series.h"
#include "platform/Documents.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/NewsRule.h"
#include "screens/PacsSearchViewController.h"
#include "screens/PatientCell.h"
#include "screens/PatientsViewController.h"
#include "screens/SettingsViewController.h"
#include "tests/screens/QuietStart.h"
#include "tests/screens/SearchTestSupport.h"
#include "viewer/DetailViewController.h"

namespace {

using namespace std::chrono_literals;

void pump(std::chrono::milliseconds ms) {
  platform::runMainLoopUntil([] { return false; }, ms);
}

void keepPicture(QWidget* widget, const char* name) {
  const std::string path = std::string(TAVRIN_BINARY_DIR) + "/" + name;
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(path), "PNG")) << path;
  std::printf("screenshot: %s\n", path.c_str());
}

TEST(SearchEndToEnd, SettingsSearchPickTransferAndView) {
  screenstest::startQuietly();
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
  searchtest::ArchiveFixture archive;
  auto& defaults = platform::UserDefaults::standard();

  app::AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching());
  auto* list = delegate.patientViewController();
  ASSERT_TRUE(list);
  list->setHasToAddDemoData(false);  // this run is about the PACS
  delegate.window()->resize(1100, 720);
  delegate.window()->show();
  delegate.applicationDidBecomeActive();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(delegate.window()));
  pump(200ms);

  // 1. The settings page: the PACS and our own listener.
  QPointer<screens::SettingsViewController> settings = screens::SettingsViewController::present(list);
  settings->findChild<QLineEdit*>("DicomServerAETitle")->setText(QString::fromStdString(archive.server().aeTitle()));
  settings->findChild<QLineEdit*>("DicomServerIPAddress")->setText("127.0.0.1");
  settings->findChild<QSpinBox*>("DicomServerPort")->setValue(static_cast<int>(archive.server().dicomPort()));
  settings->findChild<QLineEdit*>("ViewerAETitle")->setText("TAVRIN_VIE");
  settings->findChild<QSpinBox*>("ViewerPort")->setValue(static_cast<int>(archive.listenerPort()));
  settings->testConnection();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !settings->isTestingConnection(); }, 30s));
  EXPECT_EQ(settings->connectionStatus()->text(), "The PACS answered.");
  pump(100ms);
  keepPicture(settings, "search-settings.png");
  settings->accept();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return settings.isNull(); }, 5s));
  EXPECT_EQ(defaults.integerForKey("DicomServerPort"), archive.server().dicomPort());

  // 2. The add button presents the search; two letters and Return search.
  list->addPatient();
  auto* search = dynamic_cast<screens::PacsSearchViewController*>(list->presentedViewController());
  ASSERT_TRUE(search);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(search->window()));
  search->patientNameTextField()->setFocus();
  QTest::keyClicks(search->patientNameTextField(), "Al");
  QTest::keyClick(search->patientNameTextField(), Qt::Key_Return);
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !search->isSearchingPacs(); }, 60s));
  pump(200ms);
  ASSERT_EQ(search->table()->count(), 3);
  keepPicture(search->window(), "search-results.png");

  // 3. Picking the 7-image head CT queues it and closes the search.
  int headRow = -1;
  const auto results = search->currentSearchResults();
  for (int row = 0; row < static_cast<int>(results.size()); ++row) {
    if (results[static_cast<std::size_t>(row)]->seriesDescription() == "Head") headRow = row;
  }
  ASSERT_GE(headRow, 0);
  const QRect rect = search->table()->visualItemRect(search->table()->item(headRow));
  QTest::mouseClick(search->table()->viewport(), Qt::LeftButton, {}, rect.center());
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->presentedViewController() == nullptr; }, 5s));

  // 4. The transfer: the row appears and ends with all four steps done.
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->numberOfRows() == 1; }, 30s));
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return list->isIdle(); }, 120s));
  pump(1200ms);  // a last progress poll
  ASSERT_EQ(list->numberOfRows(), 1);
  const screens::PatientCell* cell = list->cellForRow(0);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->name()->text(), "Alpha, Anna");
  EXPECT_EQ(cell->numImages()->text(), "7 Images");
  EXPECT_EQ(cell->birthDate()->text(), "24-Feb-1953");
  EXPECT_FALSE(cell->progressView()->isVisible());
  EXPECT_TRUE(list->willSelectRow(0));

  // 5. Opened in the viewer.
  list->didSelectRow(0);
  auto* detail = delegate.detailViewController();
  ASSERT_TRUE(detail && detail->shownSeries());
  EXPECT_EQ(detail->shownSeries()->seriesDescription(), "Head");
  EXPECT_EQ(detail->shownSeries()->downloadProgress(), 28);
  pump(1500ms);
  keepPicture(delegate.window(), "search-end-to-end.png");

  delegate.applicationWillResignActive();
  delegate.applicationWillTerminate();
}

}  // namespace
