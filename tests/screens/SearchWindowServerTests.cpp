// The search screen and the settings page against a real Orthanc.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <chrono>

#include "library/StoreStack.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/PacsSearchViewController.h"
#include "screens/SettingsViewController.h"
#include "tests/screens/SearchTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Records each series the search screen hands over and ignores cancel, so the size of saved counts
// the hand-overs.
struct Picker : screens::PacsSearchViewControllerDelegate {
  void pacsSearchViewControllerDidCancel(screens::PacsSearchViewController*) override {}
  void pacsSearchViewControllerDidSave(screens::PacsSearchViewController*,
                                       std::shared_ptr<model::Series> series) override {
    saved.push_back(std::move(series));
  }
  std::vector<std::shared_ptr<model::Series>> saved;
};

// One archive fixture serves every test in the suite: it is created in SetUpTestSuite and deleted
// in TearDownTestSuite, while SetUp points the settings at it again before each test.
class SearchScreen : public ::testing::Test {
 protected:
  // The archive is built once per suite, not once per test. The fixture is owned through this raw
  // static pointer.
  static void SetUpTestSuite() { archive_ = new searchtest::ArchiveFixture(); }
  static void TearDownTestSuite() {
    delete archive_;
    // The pointer is cleared after the delete so the static never points at freed memory.
    archive_ = nullptr;
  }
  void SetUp() override {
    // The default locale is fixed so that dates and counts shown on screen compare equal to the
    // English strings the tests expect.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The settings are applied again for each test because a test such as the placeholder one
    // overwrites ViewerPort in the shared user defaults.
    searchtest::configureFor(archive_->server(), archive_->listenerPort());
  }

  // Each result row is a widget set on its list item, and its labels are found by object name. The
  // result is null when the row has no item widget.
  static QLabel* cellLabel(QListWidget* table, int row, const char* name) {
    QWidget* cell = table->itemWidget(table->item(row));
    return cell ? cell->findChild<QLabel*>(name) : nullptr;
  }
  // The wait for exposure lets later clicks and key presses reach a mapped window.
  static void showWithPicker(screens::PacsSearchViewController& screen, Picker& picker) {
    screen.setDelegate(&picker);
    screen.resize(400, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  }
  // Types the name into the field and presses Return to start the search. It then runs the main
  // loop until the screen leaves its searching state, for at most 60 s. Pending events are
  // processed so the result rows exist before they are read.
  static void search(screens::PacsSearchViewController& screen, const char* name) {
    screen.patientNameTextField()->setFocus();
    // The field is cleared first so the helper can be called again on the same screen.
    screen.patientNameTextField()->clear();
    QTest::keyClicks(screen.patientNameTextField(), name);
    QTest::keyClick(screen.patientNameTextField(), Qt::Key_Return);
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !screen.isSearchingPacs(); }, 60s));
    QApplication::processEvents();
  }

  // Being inline, the static needs no separate definition outside the class.
  static inline searchtest::ArchiveFixture* archive_ = nullptr;
};

// Searching "Alpha" finds two series of one patient. The test checks the labels in each row and
// that the previews are fetched images, then picks the second row twice.
TEST_F(SearchScreen, ShowsTheResultsWithPreviewsAndHandsThePickedSeriesOver) {
  screens::PacsSearchViewController screen;
  Picker picker;
  showWithPicker(screen, picker);
  search(screen, "Alpha");

  EXPECT_EQ(screen.headerText(), "Search Results");
  QListWidget* table = screen.table();
  ASSERT_EQ(table->count(), 2);
  // CT before MR.
  EXPECT_EQ(cellLabel(table, 0, "seriesDescription")->text(), "Head");
  EXPECT_EQ(cellLabel(table, 1, "seriesDescription")->text(), "T1");
  EXPECT_EQ(cellLabel(table, 0, "numImages")->text(), "7 Images");
  EXPECT_EQ(cellLabel(table, 1, "numImages")->text(), "8 Images");
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(cellLabel(table, row, "name")->text(), "Alpha, Anna");
    EXPECT_EQ(cellLabel(table, row, "birthDate")->text(), "*24-Feb-1953");
    // isPlaceholder being false means the preview was fetched and is not the fallback image.
    EXPECT_FALSE(cellLabel(table, row, "preview")->property("isPlaceholder").toBool()) << row;
  }

  // Row 1 is T1, going by the order checked above.
  const QRect second = table->visualItemRect(table->item(1));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, second.center());
  // A double click (or a desktop that activates on one click) still hands
  // the series over once: a second import would find its files gone.
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, second.center());
  QApplication::processEvents();
  // The click followed by a double click still produces exactly one save.
  ASSERT_EQ(picker.saved.size(), 1u);
  EXPECT_EQ(picker.saved.front()->seriesDescription(), "T1");
  EXPECT_EQ(picker.saved.front()->seriesInstanceUID(), archive_->byDescription("T1").seriesInstanceUID);
  EXPECT_EQ(picker.saved.front()->managedObjectContext(), nullptr);  // not stored by the screen
}

// The keyboard picks a result as the mouse does: Enter on the highlighted row.
TEST_F(SearchScreen, EnterOnTheHighlightedResultHandsItOver) {
  screens::PacsSearchViewController screen;
  Picker picker;
  showWithPicker(screen, picker);
  search(screen, "Alpha");
  QListWidget* table = screen.table();
  ASSERT_EQ(table->count(), 2);
  table->setFocus();
  table->setCurrentRow(1);
  // Return is pressed twice, like the click and double click in the test above, and must still
  // yield one hand-over.
  QTest::keyClick(table, Qt::Key_Return);
  QTest::keyClick(table, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_EQ(picker.saved.size(), 1u);
  EXPECT_EQ(picker.saved.front()->seriesDescription(), "T1");
}

// No delegate is set here. The test checks only that the list is empty and what the header says.
TEST_F(SearchScreen, ASearchThatFindsNothingSaysNoMatches) {
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  search(screen, "Nobody");
  EXPECT_EQ(screen.table()->count(), 0);
  EXPECT_EQ(screen.headerText(), "No matches");
}

// The three inputs are an ISO date, a US month/day/year date and the screen's own day-month-year
// form. Each must be rewritten to "24-Feb-1953" on Return, before the search ends.
TEST_F(SearchScreen, ATypedBirthDateInEitherFormNarrowsTheSearch) {
  platform::setIdiom(platform::Idiom::Tablet);
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  for (const char* typed : {"1953-02-24", "2/24/1953", "24-Feb-1953"}) {
    QLineEdit* birth = screen.patientBirthDateTextField();
    birth->setFocus();
    birth->clear();
    QTest::keyClicks(birth, typed);
    QTest::keyClick(birth, Qt::Key_Return);  // Return in the date searches too
    EXPECT_EQ(birth->text(), "24-Feb-1953") << typed;
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !screen.isSearchingPacs(); }, 60s));
    QApplication::processEvents();
    // GE rather than EQ allows for other series that share the birth date.
    EXPECT_GE(screen.table()->count(), 2) << typed;  // Alpha^Anna's series
    for (int row = 0; row < screen.table()->count(); ++row)
      EXPECT_EQ(cellLabel(screen.table(), row, "birthDate")->text(), "*24-Feb-1953") << typed;
  }
}

// A series with T1's UID is stored in the local library before searching. Only the result row
// whose description is T1 should then be flagged in isInLibrary and in its details label.
TEST_F(SearchScreen, ASeriesInTheLibraryIsMarked) {
  library::StoreStack store;
  const auto context = store.managedObjectContext();
  ASSERT_TRUE(context);
  auto stored = model::Series::create();
  // The UID comes from the archive fixture, so it equals the UID of the T1 search result.
  stored->setSeriesInstanceUID(archive_->byDescription("T1").seriesInstanceUID);
  stored->setPatientName(std::string("Alpha^Anna"));
  context->insertObject(stored);
  ASSERT_TRUE(context->save());

  screens::PacsSearchViewController screen;
  screen.setManagedObjectContext(context);
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  search(screen, "Alpha");
  ASSERT_EQ(screen.table()->count(), 2);
  for (int row = 0; row < 2; ++row) {
    const bool t1 = cellLabel(screen.table(), row, "seriesDescription")->text() == "T1";
    EXPECT_EQ(screen.isInLibrary(row), t1) << row;
    EXPECT_EQ(cellLabel(screen.table(), row, "details")->text().contains("In the library"), t1) << row;
  }
  // The stored series is deleted and the change saved so it does not stay in the library after the
  // test.
  context->deleteObject(stored);
  ASSERT_TRUE(context->save());
}

TEST_F(SearchScreen, ASeriesWhosePreviewCannotBeFetchedShowsThePlaceholder) {
  // Our listener on a port the PACS does not know: every retrieval fails.
  platform::UserDefaults::standard().setInteger("ViewerPort", testsupport::freeTcpPort());
  // Only ViewerPort is changed, so the search still reaches the archive and finds Bravo's single
  // series.
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  search(screen, "Bravo");
  ASSERT_EQ(screen.table()->count(), 1);
  EXPECT_EQ(screen.headerText(), "Search Results");
  EXPECT_TRUE(cellLabel(screen.table(), 0, "preview")->property("isPlaceholder").toBool());
  // Even a placeholder holds an image: its pixmap is not null.
  EXPECT_FALSE(cellLabel(screen.table(), 0, "preview")->pixmap().isNull());
}

// The first connection test uses the settings saved in SetUp. The second changes only the AE title
// field on the page.
TEST_F(SearchScreen, TestConnectionReachesThePacs) {
  screens::SettingsViewController page;
  page.show();
  page.testConnection();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !page.isTestingConnection(); }, 30s));
  EXPECT_EQ(page.connectionStatus()->text(), "The PACS answered.");

  // A wrong AE title on the page (not saved) is what the test uses.
  page.findChild<QLineEdit*>("DicomServerAETitle")->setText("NOT_THE_PACS");
  page.testConnection();
  ASSERT_TRUE(platform::runMainLoopUntil([&] { return !page.isTestingConnection(); }, 30s));
  EXPECT_NE(page.connectionStatus()->text(), "The PACS answered.");
  // The saved AE title is still the archive's own, which shows that testConnection read the
  // unsaved field.
  EXPECT_EQ(platform::UserDefaults::standard().stringForKey("DicomServerAETitle"), archive_->server().aeTitle());
}

}  // namespace
