// Transfers as the user meets them, against a real archive (Orthanc on
// loopback): a transfer that failed because the archive hung is tried again
// from its row, and closing the window in the middle of transfers asks, then
// takes them up again at the next start.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMessageBox>
#include <QToolButton>

#include "app/AppDelegate.h"
#include "library/Library.h"
#include "library/TransferQueue.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/PacsCommands.h"
#include "platform/Documents.h"
#include "platform/Files.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/NewsRule.h"
#include "screens/PatientCell.h"
#include "tests/screens/LibraryWindow.h"
#include "screens/PatientsViewController.h"
#include "tests/pacs/PacsTestSupport.h"
#include "tests/support/PacsServers.h"
#include "tests/support/Scratch.h"
#include "tools/seriesgen/SeriesGenerator.h"
#include "viewer/DetailViewController.h"

namespace {

using namespace std::chrono_literals;
using screens::PatientCell;
using screens::PatientsViewController;

bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  return platform::runMainLoopUntil(pred, timeout);
}

class TransferWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setDocumentsDirectory(dir_.path() + "/Documents");
    platform::createDirectory(platform::documentsDirectory());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    screenstest::startQuietly();
    listenerPort_ = testsupport::freeTcpPort();
    testsupport::PacsServerOptions options = testsupport::optionsKnowingTheViewer(listenerPort_);
    server_ = std::make_unique<testsupport::OrthancServer>(options);
  }
  void TearDown() override {
    if (server_) server_->process().resume();
  }

  // A small MR series of its own patient in the archive.
  void archiveSeries(const std::string& patient) {
    tools::SyntheticSeriesRecipe recipe;
    recipe.patientName = patient;
    recipe.patientID = "P-" + patient.substr(0, patient.find('^'));
    recipe.studyInstanceUID = tools::makeUID();
    recipe.seriesInstanceUID = tools::makeUID();
    recipe.images = 5;
    recipe.columns = 12;
    recipe.rows = 10;
    server_->load(pacstest::writeSeries(recipe, dir_.path() + "/archive"));
  }

  // What the search screen hands over: the archive's series of the name, by
  // patient name.
  std::vector<std::shared_ptr<model::Series>> search(const std::string& pattern) {
    pacs::PacsCommands commands;
    auto [found, outcome] = commands.findPatientsWithName(pattern, "");
    EXPECT_TRUE(outcome) << outcome.message;
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a->patientName() < b->patientName(); });
    return found;
  }

  // A network time limit for the viewer's transfers, in seconds.
  void setTimeLimit(int seconds) { pacstest::configureFor(*server_, listenerPort_, 0, seconds); }

  static PatientCell* cellOf(PatientsViewController* list, const std::shared_ptr<model::Series>& series) {
    return list->cellForRow(list->rowOf(series));
  }

  testsupport::ScratchDir dir_{"tavrin-transfer-window"};
  unsigned int listenerPort_ = 0;
  std::unique_ptr<testsupport::OrthancServer> server_;
};

TEST_F(TransferWindowTest, ATransferThatFailedWhenTheArchiveHungIsRetriedFromItsRow) {
  archiveSeries("Retry^Patient");
  setTimeLimit(2);
  const auto found = search("Retry*");
  ASSERT_EQ(found.size(), 1u);
  const auto series = found.front();

  library::StoreStack store;
  ASSERT_TRUE(store.managedObjectContext());
  library::Library shown(store.managedObjectContext());
  ASSERT_TRUE(shown.open().ok());
  const auto window = screenstest::LibraryWindow::tablet(&shown);
  PatientsViewController* list = window->list;
  ASSERT_TRUE(window->show());
  list->startSeriesTimer();

  // The archive hangs: the transfer runs into the time limit and fails.
  server_->process().suspend();
  list->pacsSearchViewControllerDidSave(nullptr, series);
  ASSERT_TRUE(pumpUntil([&] { return list->transferQueue()->failureReason(series).has_value(); }));
  ASSERT_TRUE(pumpUntil([&] { return list->transferQueue()->isIdle(); }));
  PatientCell* cell = cellOf(list, series);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->seriesDescription()->text().startsWith("Transfer failed")) << cell->seriesDescription()->text().toStdString();
  ASSERT_TRUE(cell->retryButton()->isVisible());
  const QRect retry(cell->retryButton()->mapTo(window->window.get(), QPoint(0, 0)), cell->retryButton()->size());
  EXPECT_TRUE(window->window->rect().contains(retry)) << "the user can reach Retry";
  EXPECT_LT(series->downloadProgress().value_or(0), 5);

  // The archive is back: Retry brings the series in, the same row.
  server_->process().resume();
  setTimeLimit(20);
  cell->retryButton()->click();
  EXPECT_FALSE(list->transferQueue()->failureReason(series)) << "tried again";
  ASSERT_TRUE(pumpUntil([&] { return list->transferQueue()->isIdle(); }));
  EXPECT_FALSE(list->transferQueue()->failureReason(series)) << list->transferQueue()->failureReason(series).value_or("");
  EXPECT_EQ(series->downloadProgress(), 20);
  EXPECT_EQ(list->numberOfRows(), 1);
  cell = cellOf(list, series);
  ASSERT_TRUE(cell);
  EXPECT_FALSE(cell->retryButton()->isVisible());
  EXPECT_FALSE(cell->seriesDescription()->text().startsWith("Transfer failed"));
  const std::string folder = model::layout::seriesFolderPath(series->seriesInstanceUID().value_or(""));
  EXPECT_TRUE(platform::fileExists(folder + "a_00004.raw"));
  EXPECT_TRUE(list->willSelectRow(list->rowOf(series))) << "it opens now";
  list->shutdown();
}

TEST_F(TransferWindowTest, ClosingTheWindowDuringTransfersAsksAndTheyResumeAtTheNextStart) {
  archiveSeries("Quit^First");
  archiveSeries("Quit^Second");
  // The archive hangs for longer than the test takes to close the window.
  setTimeLimit(8);
  const auto found = search("Quit*");
  ASSERT_EQ(found.size(), 2u);
  server_->process().suspend();
  {
    app::AppDelegate delegate;
    ASSERT_TRUE(delegate.didFinishLaunching());
    // This run is about the two picks: demonstration series made meanwhile
    // would queue behind the hung transfer and be resumed as well.
    delegate.patientViewController()->setHasToAddDemoData(false);
    delegate.window()->show();
    PatientsViewController* list = delegate.patientViewController();
    ASSERT_TRUE(pumpUntil([&] { return list->isViewLoaded(); }, 5s));
    list->startSeriesTimer();
    for (const auto& s : found) list->pacsSearchViewControllerDidSave(nullptr, s);
    library::TransferQueue* queue = list->transferQueue();
    ASSERT_TRUE(pumpUntil([&] { return queue->currentlyFetchingSeries() == found[0]; }, 5s));
    EXPECT_TRUE(queue->isWaiting(found[1]));

    // Keep open: nothing changes.
    EXPECT_FALSE(delegate.window()->close());
    auto* box = delegate.window()->findChild<QMessageBox*>("transfersRunning");
    ASSERT_TRUE(box);
    ASSERT_TRUE(box->findChild<QAbstractButton*>("keepOpen"));
    box->findChild<QAbstractButton*>("keepOpen")->click();
    QApplication::processEvents();
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_TRUE(queue->hasTransfers());

    // Quit and resume at next start.
    EXPECT_FALSE(delegate.window()->close());
    box = delegate.window()->findChild<QMessageBox*>("transfersRunning");
    ASSERT_TRUE(box);
    box->findChild<QAbstractButton*>("quitAndResume")->click();
    ASSERT_TRUE(pumpUntil([&] { return !delegate.window()->isVisible(); }, 20s));
    delegate.applicationWillTerminate();  // what the end of the run does
  }
  server_->process().resume();
  setTimeLimit(20);

  // The next start: both rows are there, saying they were resumed, and both
  // series arrive.
  app::AppDelegate delegate;
  ASSERT_TRUE(delegate.didFinishLaunching());
  delegate.window()->show();
  PatientsViewController* list = delegate.patientViewController();
  ASSERT_TRUE(pumpUntil([&] { return list->isViewLoaded(); }, 5s));
  ASSERT_EQ(list->numberOfRows(), 2);
  for (int row = 0; row < 2; ++row) {
    PatientCell* cell = list->cellForRow(row);
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->note()->isVisible());
    EXPECT_TRUE(cell->note()->text().startsWith("Resumed after the viewer was closed")) << cell->note()->text().toStdString();
    EXPECT_FALSE(list->willSelectRow(row)) << "not openable while it transfers";
  }
  list->startSeriesTimer();
  ASSERT_TRUE(pumpUntil([&] { return list->transferQueue()->isIdle(); }));
  const auto stored = delegate.managedObjectContext()->fetchSeries();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& s : stored) {
    EXPECT_EQ(s->downloadProgress(), 20) << s->patientName().value_or("");
    EXPECT_FALSE(list->transferQueue()->failureReason(s)) << list->transferQueue()->failureReason(s).value_or("");
  }
  for (int row = 0; row < 2; ++row) EXPECT_FALSE(list->cellForRow(row)->note()->isVisible());
  list->shutdown();
}

}  // namespace
