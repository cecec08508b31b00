// Opening from disk on screen: a folder dropped on the library list shows
// what was found, and the chosen series appear as rows that complete; a
// series already in the library is offered for opening instead.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>

#include "platform/Idiom.h"
#include "screens/NewsRule.h"
#include "screens/OpenFromDisk.h"
#include "screens/PatientCell.h"
#include "screens/PatientsViewController.h"
#include "tests/import/DiskTestSupport.h"
#include "tests/library/LibraryFixture.h"
#include "tests/screens/LibraryWindow.h"
#include "viewer/DetailViewController.h"

namespace {

using namespace std::chrono_literals;
using screens::FoundSeriesDialog;
using screens::PatientsViewController;

// On top of the shown tablet window, each test gets a patient folder written before anything is
// dropped; expected_ lists its series in an order the tests rely on, with index 2 being the MR
// series.
class OpenFromDiskWindowTest : public screenstest::ListBesideViewerTest {
 protected:
  void SetUp() override {
    ListBesideViewerTest::SetUp();
    folder_ = dir_->path() + "/dropped";
    expected_ = disktest::writePatientFolder(folder_);
  }

  // What the window system delivers when files are dragged onto the list.
  void dropOnList(const std::string& path) {
    // Drag-enter is sent before the drop, and each must be accepted; the events go straight to the
    // widget through sendEvent, so the list has handled both before this returns.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
    // Item views receive drag and drop events on their viewport, not on the table widget itself.
    QWidget* target = list_->tableView()->viewport();
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_TRUE(drop.isAccepted());
  }

  FoundSeriesDialog* waitForChooser() {
    // The wait's result is ignored: after 30 seconds this returns whatever chooser exists,
    // possibly null or hidden, so callers assert on it.
    pumpUntil([&] { return list_->openFromDisk()->chooser() && list_->openFromDisk()->chooser()->isVisible(); }, 30s);
    return list_->openFromDisk()->chooser();
  }

  bool allRowsComplete(int rows) {
    // The row count must match exactly and the queue be idle; a row without a cell yet, or with
    // its progress view still visible, counts as not complete.
    if (list_->numberOfRows() != rows || !list_->transferQueue()->isIdle()) return false;
    for (int row = 0; row < rows; ++row) {
      screens::PatientCell* cell = list_->cellForRow(row);
      if (!cell || cell->progressView()->isVisible()) return false;
    }
    return true;
  }

  std::string folder_;
  std::vector<disktest::SeriesOnDisk> expected_;
};

TEST_F(OpenFromDiskWindowTest, AFolderDroppedOnTheLibraryShowsWhatWasFoundAndItsSeriesBecomeRowsThatComplete) {
  dropOnList(folder_);
  FoundSeriesDialog* chooser = waitForChooser();
  ASSERT_NE(chooser, nullptr);
  QTableWidget* table = chooser->table();
  // Three series are offered; the non-DICOM and unreadable files are not rows but are counted in
  // the skipped label.
  ASSERT_EQ(table->rowCount(), 3);
  EXPECT_EQ(table->item(0, FoundSeriesDialog::Patient)->text(), "Duval, Zoe");
  EXPECT_EQ(table->item(2, FoundSeriesDialog::Patient)->text(), "Okafor, Ade");
  EXPECT_EQ(table->item(2, FoundSeriesDialog::Modality)->text(), "MR");
  EXPECT_EQ(table->item(2, FoundSeriesDialog::Images)->text(), "5");
  // Rows of one patient told apart: series number, date and time.
  EXPECT_EQ(table->item(2, FoundSeriesDialog::SeriesNumber)->text(), "1");
  EXPECT_EQ(table->item(2, FoundSeriesDialog::Date)->text(),
            QLocale().toString(QDate(2024, 1, 1), "dd-MMM-yyyy") + " 12:00");
  EXPECT_EQ(table->item(0, FoundSeriesDialog::BirthDate)->text(), QLocale().toString(QDate(1970, 1, 1), "dd-MMM-yyyy"));
  EXPECT_EQ(chooser->chosen().size(), 3u) << "every new series is ticked";
  EXPECT_TRUE(chooser->skippedLabel()->text().contains("1 file not DICOM")) << chooser->skippedLabel()->text().toStdString();
  EXPECT_TRUE(chooser->skippedLabel()->text().contains("2 unreadable"));

  // One selection at a time: another drop waits until this one is done.
  EXPECT_TRUE(list_->openFromDisk()->isBusy());
  // While busy, a second open is refused and returns false.
  EXPECT_FALSE(list_->openFromDisk()->open({folder_}));

  // Leave the second CT series out.
  int left = -1;
  // The row is found by its description rather than by a fixed index, so the check does not depend
  // on the table's row order.
  for (int row = 0; row < table->rowCount(); ++row)
    if (table->item(row, FoundSeriesDialog::Description)->text() == "CT series STUDY1/SER2") left = row;
  ASSERT_GE(left, 0);
  // A row's tick lives on its Patient item; unticking it drops chosen() from 3 to 2.
  table->item(left, FoundSeriesDialog::Patient)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(chooser->chosen().size(), 2u);
  chooser->importButton()->click();

  ASSERT_TRUE(pumpUntil([&] { return allRowsComplete(2); }, 60s)) << list_->numberOfRows() << " rows";
  std::set<std::string> stored;
  for (const auto& s : context_->fetchSeries()) {
    stored.insert(*s->seriesInstanceUID());
    // Four steps per image make a finished series' progress four times its image count, for
    // example 20 for a 5-image series.
    EXPECT_EQ(s->downloadProgress().value_or(0), 4 * s->imageCount());
  }
  // Only the two ticked series were stored; the unticked one, expected_[1], is absent.
  EXPECT_EQ(stored, (std::set<std::string>{expected_[0].uid, expected_[2].uid}));
  EXPECT_EQ(list_->openFromDisk()->progressDialog(), nullptr);
  EXPECT_FALSE(list_->openFromDisk()->isBusy());
}

TEST_F(OpenFromDiskWindowTest, AZipArchiveOrADicomDirDroppedShowsTheSameSeries) {
  const std::string zip = dir_->path() + "/download.zip";
  disktest::makeZip(folder_, zip);
  const std::string dicomdir = disktest::makeDicomDirMedium(folder_, dir_->path() + "/cd");
  for (const std::string& path : {zip, dicomdir}) {
    dropOnList(path);
    FoundSeriesDialog* chooser = waitForChooser();
    ASSERT_NE(chooser, nullptr) << path;
    std::set<std::string> descriptions;
    for (int row = 0; row < chooser->table()->rowCount(); ++row)
      descriptions.insert(chooser->table()->item(row, FoundSeriesDialog::Description)->text().toStdString());
    EXPECT_EQ(descriptions, (std::set<std::string>{"CT series STUDY1/SER1", "CT series STUDY1/SER2",
                                                   "MR series STUDY2/SER1"}))
        << path;
    // Rejecting the chooser ends the selection, and the next drop waits for busy to clear, since
    // open refuses while busy.
    chooser->reject();
    ASSERT_TRUE(pumpUntil([&] { return !list_->openFromDisk()->isBusy(); }, 5s));
  }
  EXPECT_EQ(list_->numberOfRows(), 0) << "nothing chosen, nothing imported";
}

TEST_F(OpenFromDiskWindowTest, ASeriesAlreadyInTheLibraryIsNotOfferedAgainButOpensFromTheChooser) {
  dropOnList(folder_);
  ASSERT_NE(waitForChooser(), nullptr);
  list_->openFromDisk()->chooser()->importButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return allRowsComplete(3); }, 60s));
  // Waiting for the first chooser to go keeps the waitForChooser below from returning the old
  // dialog.
  pumpUntil([&] { return !list_->openFromDisk()->chooser(); }, 5s);

  dropOnList(folder_);
  FoundSeriesDialog* chooser = waitForChooser();
  ASSERT_NE(chooser, nullptr);
  // Every series is already stored, so nothing is ticked, import is disabled and each row offers
  // its own "openExisting" button instead.
  EXPECT_TRUE(chooser->chosen().empty());
  EXPECT_FALSE(chooser->importButton()->isEnabled());
  const auto openButtons = chooser->findChildren<QPushButton*>("openExisting");
  ASSERT_EQ(openButtons.size(), 3);

  // "Open" on the MR series shows it in the viewer.
  auto* open = qobject_cast<QPushButton*>(chooser->table()->cellWidget(2, FoundSeriesDialog::Status));
  ASSERT_NE(open, nullptr);
  open->click();
  ASSERT_TRUE(pumpUntil([&] { return detail_->shownSeries() != nullptr; }, 10s));
  EXPECT_EQ(detail_->shownSeries()->seriesInstanceUID().value_or(""), expected_[2].uid);
  EXPECT_EQ(context_->fetchSeries().size(), 3u) << "nothing imported twice";
}

}  // namespace
