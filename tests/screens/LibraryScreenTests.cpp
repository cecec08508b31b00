// The series library list on screen: rows and cells, the transferring and
// failed presentations, selection into the viewer (tablet and phone),
// deletion, the cache limit before a search and the news rule.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QAbstractButton>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextBrowser>
#include <QToolButton>

#include "model/ViewerState.h"
#include "platform/Idiom.h"
#include "screens/InfoViewController.h"
#include "screens/NavigationController.h"
#include "screens/NewsRule.h"
#include "screens/NewsViewController.h"
#include "screens/PacsSearchViewController.h"
#include "screens/PatientCell.h"
#include "screens/PatientsViewController.h"
#include "screens/SettingsViewController.h"
#include "tests/library/LibraryFixture.h"
#include "tests/screens/LibraryWindow.h"
#include "viewer/DetailViewController.h"

namespace librarytest {
namespace {

using namespace std::chrono_literals;
using screens::PatientCell;
using screens::PatientsViewController;

// Midnight in local time, so the formatted birth date shows the same day in any time zone.
model::Date localDate(int y, int m, int d) {
  return model::Date(std::chrono::milliseconds(QDateTime(QDate(y, m, d), QTime(0, 0)).toMSecsSinceEpoch()));
}

class LibraryScreenTest : public LibraryTest {
 protected:
  // Each test starts with the same locale and a quiet start, so dates and news behave alike.
  void SetUp() override {
    LibraryTest::SetUp();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    screenstest::startQuietly();
  }
  void TearDown() override {
    // Gates are opened first, so a transfer held inside a progress observer can finish before the
    // queue is waited on.
    for (const auto& gate : gates_) gate->open();
    shown_.reset();
    if (list_) list_->transferQueue()->waitUntilIdle(60s);
    window_.reset();
    LibraryTest::TearDown();
  }

  // The list (with the viewer beside it on a tablet), shown in a window.
  PatientsViewController* showList(bool phone = false, bool demo = false) {
    // The phone window gets a fixed 1000×700 size; the tablet keeps the list and the viewer side
    // by side.
    shown_ = phone ? screenstest::LibraryWindow::phone(shownLibrary(), QSize(1000, 700))
                   : screenstest::LibraryWindow::tablet(shownLibrary());
    list_ = shown_->list;
    detail_ = shown_->detail;
    navigation_ = shown_->navigation;
    list_->setHasToAddDemoData(demo);
    // Retrieval copies the staged files into the series folder instead of contacting a server.
    list_->transferQueue()->setRetrieval(
        [this](model::Series& s, const std::string& folder, std::stop_token) { return copyStaged(s, folder); });
    EXPECT_TRUE(shown_->show());
    // A short pump lets the window's appearance events run before the test continues.
    platform::runMainLoopUntil([] { return false; }, 100ms);  // did-appear
    return list_;
  }

  void pump(std::chrono::milliseconds ms = 100ms) {
    platform::runMainLoopUntil([] { return false; }, ms);
  }

  // A series imported through the list's own queue.
  std::shared_ptr<model::Series> importThroughList(const std::string& name, int images = 3) {
    // The series is handed over as if a search had saved it, then the queue is run and awaited, so
    // it returns only once imported.
    auto s = stage(name, images);
    list_->pacsSearchViewControllerDidSave(nullptr, s.series);
    list_->processSeries();
    EXPECT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
    pump();
    return s.series;
  }

  std::unique_ptr<screenstest::LibraryWindow> shown_;
  std::unique_ptr<QWidget> window_;  // a list shown without the window above
  PatientsViewController* list_ = nullptr;
  viewer::DetailViewController* detail_ = nullptr;
  screens::NavigationController* navigation_ = nullptr;
};

TEST_F(LibraryScreenTest, EmptyLibraryShowsAnEmptyTable) {
  showList();
  EXPECT_EQ(list_->numberOfRows(), 0);
  EXPECT_EQ(list_->tableView()->count(), 0);
  EXPECT_EQ(list_->presentedViewController(), nullptr) << "no news within 28 days of the last showing";
  // An empty library leaves the queue with nothing to do.
  EXPECT_TRUE(list_->isIdle());
}

TEST_F(LibraryScreenTest, RowsNewestFirstWithTheirCells) {
  // Spine Data is stored second but is expected in row 0, per the test's newest-first rule.
  auto older = storeSeries("Head Data", 157, 628, 0, 60);
  older->setPatientBirthDate(localDate(1979, 9, 13));
  older->setSeriesDescription(std::string("CT head"));
  auto newer = storeSeries("Spine Data", 80, 320, 0, 0);
  newer->setPatientBirthDate(localDate(1953, 2, 24));
  ASSERT_TRUE(context_->save());
  showList();
  ASSERT_EQ(list_->tableView()->count(), 2);

  PatientCell* first = list_->cellForRow(0);
  PatientCell* second = list_->cellForRow(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name()->text(), "Spine Data");
  EXPECT_EQ(first->birthDate()->text(), "24-Feb-1953");
  EXPECT_EQ(first->numImages()->text(), "80 Images");
  EXPECT_EQ(second->name()->text(), "Head Data");
  EXPECT_EQ(second->birthDate()->text(), "13-Sep-1979");
  EXPECT_EQ(second->numImages()->text(), "157 Images");
  EXPECT_EQ(second->seriesDescription()->text(), "CT head");
  EXPECT_TRUE(second->seriesDescription()->isVisible());
  EXPECT_FALSE(second->progressView()->isVisible());
  EXPECT_DOUBLE_EQ(PatientCell::alpha(second->name()), 1.0);
  EXPECT_TRUE(list_->willSelectRow(0));
  EXPECT_TRUE(list_->canEditRow(1));

  // A change to a record shows through the live query.
  newer->setPatientName(std::string("Spine Data 2"));
  ASSERT_TRUE(context_->save());
  // The rename is saved and then shows up without a reload; the wait allows up to 5 seconds.
  ASSERT_TRUE(pumpUntil([&] { return list_->cellForRow(0)->name()->text() == "Spine Data 2"; }, 5s));
}

TEST_F(LibraryScreenTest, TransferringRowIsDimmedWithProgressAndCannotBeOpenedOrDeleted) {
  showList();
  auto s = stage("Moving^Patient", 4);
  auto gate = makeGate();
  // The worker blocks in the observer at progress 6 until the gate opens, so the test can inspect
  // the row mid-transfer.
  list_->transferQueue()->setProgressObserver([gate, target = s.series](const std::shared_ptr<model::Series>& x) {
    if (x == target && x->downloadProgress() == 6) gate->wait();
  });
  list_->pacsSearchViewControllerDidSave(nullptr, s.series);
  EXPECT_EQ(list_->transferQueue()->seriesQueue().size(), 1u);
  list_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  EXPECT_FALSE(list_->addButton()->isEnabled());
  list_->reloadData();
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 1; }, 10s));
  PatientCell* cell = list_->cellForRow(0);
  for (QWidget* w : {static_cast<QWidget*>(cell->name()), static_cast<QWidget*>(cell->preview()),
                     static_cast<QWidget*>(cell->numImages()), static_cast<QWidget*>(cell->birthDate())}) {
    EXPECT_DOUBLE_EQ(PatientCell::alpha(w), 0.5) << w->objectName().toStdString();
  }
  EXPECT_FALSE(cell->seriesDescription()->isVisible());
  EXPECT_TRUE(cell->progressView()->isVisible());
  // At progress 6 the bar shows 6 × 1000 / 16 = 375.
  EXPECT_EQ(cell->progressView()->value(), 6 * 1000 / 16);
  EXPECT_FALSE(list_->willSelectRow(0));
  EXPECT_FALSE(list_->canEditRow(0));
  list_->setEditing(true);
  EXPECT_FALSE(cell->deleteButton()->isVisible());
  list_->commitDeleteRow(0);
  list_->addPatient();
  EXPECT_EQ(list_->presentedViewController(), nullptr) << "no search during a transfer";

  // Opening the gate releases the worker, so the transfer finishes and the row returns to full
  // opacity.
  gate->open();
  ASSERT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
  pump();
  EXPECT_TRUE(list_->addButton()->isEnabled());
  cell = list_->cellForRow(0);
  EXPECT_DOUBLE_EQ(PatientCell::alpha(cell->name()), 1.0);
  EXPECT_FALSE(cell->progressView()->isVisible());
  EXPECT_TRUE(cell->deleteButton()->isVisible());
  EXPECT_TRUE(list_->willSelectRow(0));
  EXPECT_FALSE(s.series->isDeleted());
}

TEST_F(LibraryScreenTest, FailedTransferShowsTheReasonAndCanBeDeleted) {
  showList();
  // Every retrieval fails, and its message is shown after "Transfer failed: ".
  list_->transferQueue()->setRetrieval([](model::Series&, const std::string&, std::stop_token) {
    return pacs::Outcome::failure("Could not connect to PACS at 127.0.0.1:9");
  });
  auto s = stage("Failed^Patient", 3);
  list_->pacsSearchViewControllerDidSave(nullptr, s.series);
  list_->processSeries();
  ASSERT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
  pump();
  ASSERT_EQ(list_->tableView()->count(), 1);
  PatientCell* cell = list_->cellForRow(0);
  EXPECT_EQ(cell->seriesDescription()->text(), "Transfer failed: Could not connect to PACS at 127.0.0.1:9");
  EXPECT_TRUE(cell->seriesDescription()->isVisible());
  EXPECT_FALSE(cell->progressView()->isVisible());
  EXPECT_TRUE(list_->addButton()->isEnabled());
  // A failed series has nothing to show, yet it can still be deleted.
  EXPECT_FALSE(list_->willSelectRow(0)) << "nothing to show";
  EXPECT_TRUE(list_->canEditRow(0));

  list_->setEditing(true);
  EXPECT_TRUE(cell->deleteButton()->isVisible());
  // Deleting asks first; cancelling keeps the series.
  cell->deleteButton()->click();
  // The confirmation dialog is found by object name, and it names the patient as family name,
  // comma, given name.
  auto* ask = list_->findChild<QMessageBox*>("confirmDelete");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(ask->text().contains("Failed, Patient")) << ask->text().toStdString();
  ask->button(QMessageBox::Cancel)->click();
  pump();
  EXPECT_FALSE(s.series->isDeleted());
  EXPECT_EQ(list_->tableView()->count(), 1);

  cell->deleteButton()->click();
  ask = list_->findChild<QMessageBox*>("confirmDelete");
  ASSERT_TRUE(ask);
  // The confirming button is also found by object name, since its text is not checked.
  ask->findChild<QAbstractButton*>("confirmDeleteButton")->click();
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 0; }, 5s));
  EXPECT_TRUE(s.series->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(s.series)));
}

TEST_F(LibraryScreenTest, TabletSelectionOpensTheViewerAndDeletionClearsItFirst) {
  showList();
  auto s = importThroughList("Shown^Patient", 4);
  ASSERT_EQ(list_->tableView()->count(), 1);
  ASSERT_TRUE(list_->willSelectRow(0));
  list_->didSelectRow(0);
  EXPECT_EQ(detail_->shownSeries(), s);
  ASSERT_TRUE(s->viewerState());
  // Each starting slice is the middle of its stack: 4 images give 2, 8 columns give 4, 6 rows give
  // 3.
  EXPECT_EQ(s->viewerState()->sliceIndexAxial(), 2);
  EXPECT_EQ(s->viewerState()->sliceIndexSagittal(), 4);  // 8 columns
  EXPECT_EQ(s->viewerState()->sliceIndexCoronal(), 3);   // 6 rows
  pump(300ms);

  // The viewer is cleared and the folder removed before this returns; only the table row's removal
  // is awaited.
  list_->commitDeleteRow(0);
  EXPECT_EQ(detail_->shownSeries(), nullptr);
  EXPECT_TRUE(s->isDeleted());
  EXPECT_FALSE(platform::fileExists(folderOf(s)));
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 0; }, 5s));
}

TEST_F(LibraryScreenTest, PhoneSelectionPushesTheViewer) {
  showList(true);
  auto s = importThroughList("Pushed^Patient", 3);
  ASSERT_EQ(list_->tableView()->count(), 1);
  list_->didSelectRow(0);
  // Selecting a row on a phone pushes a second page rather than filling a side viewer.
  ASSERT_EQ(navigation_->depth(), 2);
  // The pushed page holds the viewer (with the Series menu around it).
  viewer::DetailViewController* detail = nullptr;
  // The first DetailViewController among the pushed page's children is the viewer under test.
  for (QObject* o : navigation_->topViewController()->findChildren<QObject*>())
    if (!detail) detail = dynamic_cast<viewer::DetailViewController*>(o);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->shownSeries(), s);
  EXPECT_TRUE(s->viewerState());
  navigation_->popViewController();
  EXPECT_EQ(navigation_->depth(), 1);
}

TEST_F(LibraryScreenTest, RowsTellSeriesApartAndANewTransferIsScrolledIntoView) {
  // A long library, scrolled to its end.
  for (int i = 0; i < 12; ++i) storeSeries("Older^" + std::to_string(i), 3, 12, 0, 100 + i);
  // Twelve older rows make the list long enough to scroll; with the view at its end, the new
  // transfer at row 0 must be brought into view.
  showList();
  list_->tableView()->scrollToBottom();
  pump();
  auto s = stage("Newest^Patient", 3);
  s.series->setPatientBirthDate(localDate(1950, 1, 1));
  list_->pacsSearchViewControllerDidSave(nullptr, s.series);
  list_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return list_->rowOf(s.series) == 0; }));
  pump();
  QListWidget* table = list_->tableView();
  EXPECT_TRUE(table->viewport()->rect().intersects(table->visualItemRect(table->item(0))))
      << "the new transfer's row is in view " << table->verticalScrollBar()->value() << " "
      << table->visualItemRect(table->item(0)).y() << " " << table->count();
  ASSERT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
  pump();

  // Series number, date and time of the files, and the images kept.
  PatientCell* cell = list_->cellForRow(0);
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->seriesInfo()->isVisible());
  EXPECT_EQ(cell->seriesInfo()->text(), QString::fromUtf8("Series 1 \u00b7 01-Jan-2024 12:00"));
  EXPECT_EQ(cell->numImages()->text(), "3 Images");
  EXPECT_EQ(s.series->seriesNumber(), 1);
  // A series from before these were stored shows nothing in their place.
  EXPECT_FALSE(list_->cellForRow(1)->seriesInfo()->isVisible());

  // Edit mode in a narrow list: the birth date stays whole, clear of the count.
  shown_->window->resize(330, 700);
  // At a width of 330 the delete button takes room, yet the birth date must keep at least its size
  // hint.
  list_->setEditing(true);
  pump(300ms);
  ASSERT_TRUE(cell->deleteButton()->isVisible());
  const QRect birth = cell->birthDate()->geometry();
  EXPECT_FALSE(birth.intersects(cell->numImages()->geometry()));
  EXPECT_GE(birth.width(), cell->birthDate()->sizeHint().width()) << "01-Jan-1950 is not cut";
  EXPECT_FALSE(cell->numImages()->geometry().intersects(cell->deleteButton()->geometry()));
  list_->setEditing(false);
}

TEST_F(LibraryScreenTest, OnAPhoneSettingsAndSearchArePagesWithinTheWindowWithTheDatePicker) {
  showList(true);
  // The window is narrowed to phone width, so both settings and search must fit within it.
  shown_->window->resize(400, 700);
  pump();
  list_->settingsButton()->click();
  pump();
  auto* settings = dynamic_cast<screens::SettingsViewController*>(navigation_->topViewController());
  ASSERT_TRUE(settings) << "a page of the navigation, not a window of its own";
  EXPECT_FALSE(settings->isWindow());
  EXPECT_LE(settings->width(), shown_->window->width());
  settings->reject();  // Cancel
  pump();
  EXPECT_EQ(navigation_->depth(), 1);

  list_->addPatient();
  pump();
  auto* search = dynamic_cast<screens::PacsSearchViewController*>(navigation_->topViewController());
  ASSERT_TRUE(search);
  // On a phone the search page is both the navigation's top page and the list's presented
  // controller.
  EXPECT_EQ(list_->presentedViewController(), search);
  EXPECT_FALSE(search->isWindow());
  EXPECT_LE(search->width(), shown_->window->width());
  auto* calendar = search->findChild<QToolButton*>("birthDatePickerButton");
  ASSERT_TRUE(calendar);
  ASSERT_TRUE(calendar->isVisible());
  calendar->click();
  pump();
  auto* picker = search->findChild<QWidget*>("birthDatePicker");
  ASSERT_TRUE(picker);
  EXPECT_TRUE(picker->isVisible());
  list_->pacsSearchViewControllerDidCancel(search);
  pump();
  EXPECT_EQ(navigation_->depth(), 1);
  EXPECT_EQ(list_->presentedViewController(), nullptr);
}

TEST_F(LibraryScreenTest, CacheLimitRefusesTheSearchWithAnAlert) {
  // 1 << 30 is one gibibyte, so the stored series is 5 GiB, which these cache settings are
  // expected to exceed.
  const std::int64_t GiB = std::int64_t(1) << 30;
  storeSeries("Big", 3, 12, 5 * GiB);
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 1);
  d.setInteger("CacheSize", 4);
  showList();
  list_->addButton()->click();
  // The refusal shows an alert instead of the search, and the row stays.
  EXPECT_EQ(list_->lastAlertTitle(), "Cache Limit Reached");
  EXPECT_EQ(list_->presentedViewController(), nullptr);
  auto* box = list_->findChild<QMessageBox*>("alert");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text().toStdString(),
            "Please delete some patients in order to clear the cache or increase the cache limit in the app settings.");
  ASSERT_EQ(box->buttons().size(), 1);
  EXPECT_EQ(box->buttons().front()->text(), "Ok");
  box->close();
  EXPECT_EQ(list_->tableView()->count(), 1);
}

TEST_F(LibraryScreenTest, EmptyLibraryOpensTheSearchAtOnce) {
  auto& d = platform::UserDefaults::standard();
  d.setInteger("CacheMode", 1);
  // With a limit of 0 and nothing stored, the search still opens at once.
  d.setInteger("CacheSize", 0);
  showList();
  list_->addPatient();
  auto* search = dynamic_cast<screens::PacsSearchViewController*>(list_->presentedViewController());
  ASSERT_TRUE(search);
  EXPECT_EQ(search->delegate(), list_);
  list_->pacsSearchViewControllerDidCancel(search);
  pump();
  EXPECT_EQ(list_->presentedViewController(), nullptr);
}

// The news page on loopback: a fixed answer to every request.
class NewsServer {
 public:
  // Port 0 lets the system pick a free port, and url() reads it back.
  NewsServer() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          // The answer waits until the blank line that ends the request headers.
          if (!socket->readAll().contains("\r\n\r\n")) return;
          const QByteArray body = "<html><body><p>Tavrin news</p></body></html>";
          // Content-Length comes from the body, and Connection: close ends each exchange after one
          // answer.
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
      }
    });
  }
  QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(server_.serverPort()) + "/news.html"; }

 private:
  QTcpServer server_;
};

TEST_F(LibraryScreenTest, NewsThatCannotBeLoadedIsNotShownAndStaysDue) {
  auto& d = platform::UserDefaults::standard();
  // The last showing is set one hour past the interval, so news is due.
  const auto longAgo = std::chrono::system_clock::now() - screens::NewsRule::kInterval - 1h;
  d.setDate(screens::NewsRule::kDateKey, longAgo);
  showList();  // the news address answers nothing
  pumpUntil([] { return false; }, 1500ms);
  EXPECT_EQ(list_->presentedViewController(), nullptr) << "no page saying the news could not be loaded";
  // A failed load must not count as a showing, so the stored date stays near its old value.
  EXPECT_LT(*d.dateForKey(screens::NewsRule::kDateKey), longAgo + 1min) << "not a showing";
}

TEST_F(LibraryScreenTest, NewsShowsAfter28DaysAndRemembersTheShowing) {
  NewsServer server;
  // The news fetch is pointed at the loopback server through this environment variable before the
  // list is shown.
  setenv("TAVRIN_NEWS_URL", server.url().constData(), 1);
  auto& d = platform::UserDefaults::standard();
  const auto longAgo = std::chrono::system_clock::now() - screens::NewsRule::kInterval - 1h;
  d.setDate(screens::NewsRule::kDateKey, longAgo);
  showList();
  ASSERT_TRUE(pumpUntil([&] { return list_->presentedViewController() != nullptr; }, 20s));
  auto* news = dynamic_cast<screens::NewsViewController*>(list_->presentedViewController());
  ASSERT_TRUE(news);
  EXPECT_TRUE(news->webView()->toPlainText().contains("Tavrin news"));
  EXPECT_EQ(news->delegate(), list_);
  // A showing moves the stored date forward and records the application's version.
  EXPECT_GT(*d.dateForKey(screens::NewsRule::kDateKey), longAgo + 1h);
  EXPECT_EQ(d.stringForKey(screens::NewsRule::kVersionKey), platform::applicationVersion());
  list_->newsViewControllerDidClose(news);
  pump();
  EXPECT_EQ(list_->presentedViewController(), nullptr);
}

TEST_F(LibraryScreenTest, TitleLogoShowsTheInformationPage) {
  showList();
  ASSERT_FALSE(list_->titleButton()->icon().isNull()) << "titleLogo.png";
  list_->titleButton()->click();
  auto* info = dynamic_cast<screens::InfoViewController*>(list_->presentedViewController());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->delegate(), list_);
  list_->infoViewControllerDidClose(info);
  pump();
  EXPECT_EQ(list_->presentedViewController(), nullptr);
}

TEST_F(LibraryScreenTest, SettingsButtonOpensTheSettingsPage) {
  showList();
  list_->settingsButton()->click();
  pump();
  auto* page = list_->window()->findChild<screens::SettingsViewController*>();
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->isVisible());
  page->close();
}

TEST_F(LibraryScreenTest, StartupSweepRunsWhenTheListLoads) {
  // The start-up sweep is expected to delete the first series and resume the second to progress
  // 20, leaving one row.
  auto cut = storeSeries("Cut^Retrieval", 50, 30);
  auto restarted = storeSeries("Cut^Import", 5, 5, 0, 10, true);
  showList();
  ASSERT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
  pump();
  EXPECT_TRUE(cut->isDeleted());
  EXPECT_EQ(restarted->downloadProgress(), 20);
  ASSERT_EQ(list_->tableView()->count(), 1);
  EXPECT_EQ(list_->cellForRow(0)->name()->text(), "Cut, Import");
}

TEST_F(LibraryScreenTest, TheHighlightFollowsTheSeriesWhenRowsMove) {
  // The older series starts in row 1 and is shown; the checks below follow it as rows are added
  // and removed above it.
  auto older = storeSeries("Older^Patient", 3, 12, 0, 60, true);
  auto middle = storeSeries("Middle^Patient", 3, 12, 0, 30, true);
  showList();
  ASSERT_EQ(list_->rowOf(older), 1);
  list_->didSelectRow(list_->rowOf(older));
  EXPECT_EQ(detail_->shownSeries(), older);

  // A transfer puts a new row on top: the highlight moves with the series.
  importThroughList("Newest^Patient", 3);
  ASSERT_EQ(list_->tableView()->count(), 3);
  EXPECT_EQ(list_->selectedSeries(), older);
  EXPECT_EQ(list_->tableView()->currentRow(), list_->rowOf(older));
  // A new row on top pushes the shown series from row 1 to row 2, and the highlight follows it
  // there.
  EXPECT_EQ(list_->rowOf(older), 2);
  EXPECT_EQ(detail_->shownSeries(), older);

  // A deletion above it moves it up again.
  list_->commitDeleteRow(list_->rowOf(middle));
  // Deleting the row above moves the series back to row 1, with exactly one row selected.
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 2; }, 5s));
  EXPECT_EQ(list_->tableView()->currentRow(), list_->rowOf(older));
  EXPECT_EQ(list_->rowOf(older), 1);
  ASSERT_EQ(list_->tableView()->selectedItems().size(), 1);
  EXPECT_EQ(list_->tableView()->row(list_->tableView()->selectedItems().front()), 1);

  // Deleting the shown series clears the highlight and the viewer.
  list_->commitDeleteRow(list_->rowOf(older));
  // Deleting the shown series leaves no selection and an empty viewer.
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 1; }, 5s));
  EXPECT_EQ(list_->selectedSeries(), nullptr);
  EXPECT_TRUE(list_->tableView()->selectedItems().isEmpty());
  EXPECT_EQ(detail_->shownSeries(), nullptr);
}

TEST_F(LibraryScreenTest, PickingASeriesAlreadyInTheLibraryOpensItInsteadOfATransfer) {
  showList();
  auto first = importThroughList("Twice^Picked", 3);
  const auto filesBefore = platform::listRecursive(folderOf(first));
  // The same series picked from a second search: a new record, same UID.
  auto again = stage("Twice^Picked", 3);
  // A second record with the same UID must open the existing series, not start a transfer; the
  // record count and files stay as they were.
  again.series->setSeriesInstanceUID(first->seriesInstanceUID());
  list_->pacsSearchViewControllerDidSave(nullptr, again.series);
  list_->processSeries();
  pump(300ms);
  EXPECT_TRUE(list_->transferQueue()->isIdle());
  EXPECT_EQ(context_->fetchSeries().size(), 1u) << "one record per series";
  EXPECT_TRUE(list_->statusText().contains("already in the library")) << list_->statusText().toStdString();
  EXPECT_EQ(detail_->shownSeries(), first);
  EXPECT_EQ(list_->selectedSeries(), first);
  EXPECT_EQ(platform::listRecursive(folderOf(first)), filesBefore);
}

TEST_F(LibraryScreenTest, CancelOnATransferringRowRemovesItAndTheQueueGoesOn) {
  showList();
  auto s = stage("Cancelled^Row", 4);
  auto next = stage("Next^Row", 3);
  auto gate = makeGate();
  list_->transferQueue()->setProgressObserver([gate, target = s.series](const std::shared_ptr<model::Series>& x) {
    // The first series blocks at progress 5, so its cancel button can be pressed mid-transfer; the
    // second series waits behind it in the queue.
    if (x == target && x->downloadProgress() == 5) gate->wait();
  });
  list_->pacsSearchViewControllerDidSave(nullptr, s.series);
  list_->pacsSearchViewControllerDidSave(nullptr, next.series);
  list_->processSeries();
  ASSERT_TRUE(pumpUntil([&] { return gate->someoneWaits(); }));
  list_->reloadData();
  ASSERT_TRUE(pumpUntil([&] { return list_->tableView()->count() == 1; }, 10s));
  PatientCell* cell = list_->cellForRow(0);
  EXPECT_TRUE(cell->cancelButton()->isVisible());
  cell->cancelButton()->click();
  gate->open();
  ASSERT_TRUE(pumpUntil([&] { return s.series->isDeleted(); }, 30s));
  EXPECT_FALSE(platform::fileExists(folderOf(s.series)));
  // Once the cancelled series is gone, running the queue again completes the next one to progress
  // 12.
  list_->processSeries();
  ASSERT_TRUE(list_->transferQueue()->waitUntilIdle(30s));
  pump();
  ASSERT_EQ(list_->tableView()->count(), 1);
  EXPECT_EQ(list_->cellForRow(0)->name()->text(), "Next, Row");
  EXPECT_FALSE(list_->cellForRow(0)->cancelButton()->isVisible());
  EXPECT_EQ(next.series->downloadProgress(), 12);
}

TEST_F(LibraryScreenTest, TheRowShowsTheImportsNoteAndNamesAsPeopleWriteThem) {
  // A caret-separated name is shown as family name, comma, given name, keeping its letters and
  // case.
  auto partial = storeSeries("MÜLLER^Anna", 60, 240, 0, 10, true);
  partial->setImportNote(std::string("58 of 60 images arrived"));
  auto failed = storeSeries("Failed^Write", 3, 12, 0, 0, true);
  failed->setImportFailure(std::string("Could not write the sagittal stack: No space left on device"));
  ASSERT_TRUE(context_->save());
  showList();
  list_->transferQueue()->waitUntilIdle(30s);
  pump();
  PatientCell* noted = list_->cellForRow(list_->rowOf(partial));
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->name()->text(), QString::fromUtf8("MÜLLER, Anna"));
  EXPECT_EQ(noted->note()->text(), "58 of 60 images arrived");
  EXPECT_TRUE(noted->note()->isVisible());
  PatientCell* plain = list_->cellForRow(list_->rowOf(failed));
  // A failure is not a note, so the note label stays hidden for that row.
  EXPECT_FALSE(plain->note()->isVisible());
}

TEST_F(LibraryScreenTest, AFailureTheStoreRemembersShowsUntilTheRetryRuns) {
  auto failed = storeSeries("Failed^Write", 3, 12, 0, 0, true);
  failed->setImportFailure(std::string("Could not write the sagittal stack: No space left on device"));
  ASSERT_TRUE(context_->save());
  // Built without its view, so the start-up sweep does not retry it yet.
  list_ = new PatientsViewController;
  // The list is built and loaded by hand, without showing it, so the remembered failure is still
  // displayed.
  window_ = std::make_unique<QWidget>();
  list_->setParent(window_.get());
  list_->setLibrary(shownLibrary());
  list_->fetchedResultsController();
  list_->reloadData();
  ASSERT_EQ(list_->tableView()->count(), 1);
  EXPECT_EQ(list_->cellForRow(0)->seriesDescription()->text(),
            "Transfer failed: Could not write the sagittal stack: No space left on device");
  EXPECT_FALSE(list_->willSelectRow(0));
}

TEST_F(LibraryScreenTest, TheNewsSettingKeepsTheNewsAway) {
  auto& d = platform::UserDefaults::standard();
  d.setDate(screens::NewsRule::kDateKey, std::chrono::system_clock::now() - screens::NewsRule::kInterval - 1h);
  d.setBool(screens::NewsRule::kShowNewsKey, false);
  showList();
  EXPECT_EQ(list_->presentedViewController(), nullptr);
  // The setting is removed afterwards, so later tests see the default.
  d.removeObject(screens::NewsRule::kShowNewsKey);
}

}  // namespace
}  // namespace librarytest
