// The search screen, the information and news pages and the settings page
// as windows (under xvfb-run). The search runs against a closed loopback
// port here; SearchWindowServerTests.cpp has the ones against Orthanc.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTextBrowser>
#include <chrono>

#include "platform/Idiom.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/InfoViewController.h"
#include "screens/ModalPresenter.h"
#include "screens/NewsRule.h"
#include "screens/NewsViewController.h"
#include "screens/PacsSearchViewController.h"
#include "pacs/Archives.h"
#include "screens/SettingsViewController.h"
#include "tests/support/PacsServers.h"
#include "viewer/DetailViewController.h"

namespace {

using namespace std::chrono_literals;

// Points the archive and the viewer listener at ports from testsupport::freeTcpPort on loopback,
// with a 5 s DIMSE timeout, so searches and retrievals fail on their own without reaching any real
// archive.
void pointAtClosedPort() {
  auto& d = platform::UserDefaults::standard();
  d.setString("DicomServerIPAddress", "127.0.0.1");
  d.setInteger("DicomServerPort", testsupport::freeTcpPort());
  d.setInteger("ViewerPort", testsupport::freeTcpPort());
  d.setString("ViewerAETitle", "TAVRIN_VIE");
  d.setString("DicomServerAETitle", "CONQUESTSVR1");
  d.setInteger("CacheSize", 4);
  d.setInteger("DimseTimeout", 5);
}

// A PACS that takes the connection and never answers: a search against it
// stays in its searching state for the timeout (1 s) and then fails.
class SilentPacs {
 public:
  // Listening on port 0 lets the OS pick a free port. That port replaces the one from
  // pointAtClosedPort, and the timeout drops to 1 s. Incoming connections stay queued in server_
  // because nothing ever takes them.
  SilentPacs() {
    server_.listen(QHostAddress::LocalHost, 0);
    auto& d = platform::UserDefaults::standard();
    d.setInteger("DicomServerPort", server_.serverPort());
    d.setInteger("DimseTimeout", 1);
  }

 private:
  // The port stays open only as long as the SilentPacs object lives, which is usually one test
  // scope.
  QTcpServer server_;
};

// Each test starts from the closed-port settings and the US English locale. TearDown sets the
// idiom back to Tablet because several tests switch it to Phone.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    pointAtClosedPort();
  }
  void TearDown() override { platform::setIdiom(platform::Idiom::Tablet); }
};

// Remembers what the screens told their presenter.
struct Recorder : screens::PacsSearchViewControllerDelegate,
                  screens::InfoViewControllerDelegate,
                  screens::NewsViewControllerDelegate {
  // The presenter may be null. In that case the close callbacks only count and dismiss nothing.
  explicit Recorder(screens::ModalPresenter* presenter = nullptr) : presenter(presenter) {}
  void pacsSearchViewControllerDidCancel(screens::PacsSearchViewController*) override {
    ++cancels;
    // Dismissing from the delegate lets the tests check isPresenting right after the action fires.
    if (presenter) presenter->dismissModalViewController();
  }
  void pacsSearchViewControllerDidSave(screens::PacsSearchViewController*,
                                       std::shared_ptr<model::Series> series) override {
    saved.push_back(std::move(series));
  }
  void infoViewControllerDidClose(screens::InfoViewController*) override {
    ++infoCloses;
    if (presenter) presenter->dismissModalViewController();
  }
  void newsViewControllerDidClose(screens::NewsViewController*) override {
    ++newsCloses;
    if (presenter) presenter->dismissModalViewController();
  }
  screens::ModalPresenter* presenter;
  int cancels = 0, infoCloses = 0, newsCloses = 0;
  std::vector<std::shared_ptr<model::Series>> saved;
};

// Searches every QAction below root and returns the first whose object name matches, or null if
// none does.
QAction* actionNamed(QWidget* root, const char* name) {
  for (auto* action : root->findChildren<QAction*>()) {
    if (action->objectName() == name) return action;
  }
  return nullptr;
}

// Wraps runMainLoopUntil so most calls can use the 30 s default.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  return platform::runMainLoopUntil(pred, timeout);
}

// With one letter, Return only takes focus away from the field and the header asks for two
// letters. Adding "l" makes "Al", which starts a search against the closed port.
TEST_F(WindowTest, ReturnSearchesWithTwoCharactersAndOnlyDismissesWithOne) {
  SilentPacs pacs;
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  QLineEdit* name = screen.patientNameTextField();
  name->setFocus();
  QTest::keyClicks(name, "A");
  QTest::keyClick(name, Qt::Key_Return);
  EXPECT_FALSE(screen.isSearchingPacs());
  EXPECT_FALSE(name->hasFocus());
  // Not searched, and the screen says why.
  EXPECT_TRUE(screen.headerText().contains("at least two letters")) << screen.headerText().toStdString();

  name->setFocus();
  QTest::keyClicks(name, "l");
  QTest::keyClick(name, Qt::Key_Return);
  // The header changes as soon as Return is handled, before the search has finished.
  EXPECT_EQ(screen.headerText(), "Searching...");
  // The header says why the search failed instead of showing an empty list.
  ASSERT_TRUE(waitFor([&] { return !screen.isSearchingPacs(); }));
  QApplication::processEvents();
  EXPECT_NE(screen.headerText(), "Search Results");
  // The failure message names the server address from the settings.
  EXPECT_TRUE(screen.headerText().contains("127.0.0.1")) << screen.headerText().toStdString();
  EXPECT_EQ(screen.table()->count(), 0);
}

// On a phone a touch on the birth date field opens an overlay holding a date picker. Cancel there
// must bring back the text the field had before the overlay opened.
TEST_F(WindowTest, ThePhonesDateOverlayCancelRestoresTheText) {
  platform::setIdiom(platform::Idiom::Phone);
  screens::PacsSearchViewController screen;
  screen.resize(320, 600);
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  QLineEdit* birth = screen.patientBirthDateTextField();
  EXPECT_EQ(birth->property("tag").toInt(), 11);
  birth->setText("13-Sep-1979");

  // A touch on the field opens the overlay, not a keyboard.
  QTest::mouseClick(birth, Qt::LeftButton);
  ASSERT_TRUE(screen.dateOverlayView());
  EXPECT_EQ(screen.dateOverlayView()->geometry(), QRect(0, 200, 320, 360));
  EXPECT_TRUE(screen.dateOverlayView()->isVisible());
  EXPECT_EQ(birth->text(), "13-Sep-1979");  // until the picker moves

  // Each change of the picker writes the date into the field at once.
  screen.birthDatePicker()->setSelectedDate(QDate(1953, 2, 24));
  EXPECT_EQ(birth->text(), "24-Feb-1953");

  // Cancel removes the overlay, so dateOverlayView returns null, puts the earlier text back and
  // starts no search.
  actionNamed(screen.dateOverlayView(), "cancelBirthDateEditing")->trigger();
  EXPECT_FALSE(screen.dateOverlayView());
  EXPECT_EQ(birth->text(), "13-Sep-1979");
  EXPECT_FALSE(screen.isSearchingPacs());
}

// On a phone the birth date field refuses editing. The overlay's search action keeps the picked
// date and starts a search even though the name field is empty.
TEST_F(WindowTest, ThePhonesSearchButtonKeepsThePickedDateAndSearchesAnEmptyName) {
  SilentPacs pacs;
  platform::setIdiom(platform::Idiom::Phone);
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  ASSERT_FALSE(screen.textFieldShouldBeginEditing(screen.patientBirthDateTextField()));
  screen.birthDatePicker()->setSelectedDate(QDate(1953, 2, 24));
  actionNamed(screen.dateOverlayView(), "startPacsSearch")->trigger();
  EXPECT_FALSE(screen.dateOverlayView());
  EXPECT_EQ(screen.patientBirthDateTextField()->text(), "24-Feb-1953");
  // SilentPacs keeps the search running long enough for this check to see it.
  EXPECT_TRUE(screen.isSearchingPacs());
  // Waiting for the 1 s timeout lets the search end before the screen goes out of scope.
  ASSERT_TRUE(waitFor([&] { return !screen.isSearchingPacs(); }));
}

// On a tablet the name field accepts typing, the birth date field does not, and a picker exists
// without any overlay.
TEST_F(WindowTest, TheTabletsPickerWritesTheDateIntoTheField) {
  platform::setIdiom(platform::Idiom::Tablet);
  screens::PacsSearchViewController screen;
  screen.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
  EXPECT_TRUE(screen.textFieldShouldBeginEditing(screen.patientNameTextField()));
  EXPECT_FALSE(screen.textFieldShouldBeginEditing(screen.patientBirthDateTextField()));
  EXPECT_FALSE(screen.dateOverlayView());
  ASSERT_TRUE(screen.birthDatePicker());
  screen.birthDatePicker()->setSelectedDate(QDate(2001, 12, 3));
  EXPECT_EQ(screen.patientBirthDateTextField()->text(), "03-Dec-2001");
  // The picker's top-level window is closed so it does not stay open into the next test.
  screen.birthDatePicker()->window()->close();
}

// Cancel reaches the Recorder through the delegate, and its dismiss ends the presentation.
TEST_F(WindowTest, CancelTellsThePresenter) {
  QWidget host;
  host.show();
  screens::ModalPresenter presenter(&host);
  Recorder recorder(&presenter);
  auto* screen = new screens::PacsSearchViewController;
  screen->setDelegate(&recorder);
  presenter.presentModalViewController(screen);
  ASSERT_TRUE(presenter.isPresenting());
  actionNamed(screen, "cancel")->trigger();
  EXPECT_EQ(recorder.cancels, 1);
  EXPECT_FALSE(presenter.isPresenting());
}

TEST_F(WindowTest, ClosingTheScreenDuringASearchIsSafe) {
  // The search goes on after the screen has gone; nothing reaches it.
  SilentPacs pacs;  // holds the search in its searching state for a second
  // Waits for all workers to be idle first, so the running count checked below can only come from
  // this search.
  ASSERT_TRUE(platform::runMainLoopUntil([] { return platform::Workers::shared().running() == 0; }, 10s));
  Recorder recorder;
  // The QPointer turns null when the screen is deleted, which the check after the delete depends
  // on.
  QPointer<screens::PacsSearchViewController> screen = new screens::PacsSearchViewController;
  screen->setDelegate(&recorder);
  // "Al" has the two letters a search needs.
  screen->patientNameTextField()->setText("Al");
  screen->startPacsSearch();
  ASSERT_TRUE(screen->isSearchingPacs());
  ASSERT_GE(platform::Workers::shared().running(), 1u);
  delete screen.data();
  EXPECT_TRUE(screen.isNull());
  // The search ends on its own (the PACS's time limit) after the screen has
  // gone, and what it tells on its way is dropped: no crash, no delegate call.
  EXPECT_TRUE(platform::runMainLoopUntil([] { return platform::Workers::shared().running() == 0; }, 15s));
  // The extra 100 ms gives any callbacks queued by the finished worker time to be delivered before
  // the counts are checked.
  QTest::qWait(100);
  EXPECT_EQ(recorder.cancels, 0);
  EXPECT_TRUE(recorder.saved.empty());
}

TEST_F(WindowTest, TheInformationPageShowsTheDisclaimerAndCloses) {
  QWidget host;
  host.show();
  screens::ModalPresenter presenter(&host);
  Recorder recorder(&presenter);
  auto* info = new screens::InfoViewController;
  info->setDelegate(&recorder);
  presenter.presentModalViewController(info);
  // toPlainText reads the page text without its markup.
  const QString text = info->webView()->toPlainText();
  EXPECT_TRUE(text.contains("not a certified medical device", Qt::CaseInsensitive)) << text.toStdString();
  EXPECT_TRUE(text.contains("primary diagnosis"));
  actionNamed(info, "done")->trigger();
  EXPECT_EQ(recorder.infoCloses, 1);
  EXPECT_FALSE(presenter.isPresenting());
}

// A one-shot HTTP server on loopback with a fixed answer.
class PageServer {
 public:
  // Every connection gets the same status and body. Each readyRead reads whatever has arrived, and
  // only a chunk that contains the blank line ending the headers gets the answer.
  explicit PageServer(QByteArray status, QByteArray body) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, status, body] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, status, body] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          // The count is static, so it adds up requests across all PageServer objects in the
          // process.
          ++requests;
          // Content-Length is taken from body.size(). With Connection: close the client expects
          // the socket to close after the body.
          socket->write("HTTP/1.1 " + status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
          socket->disconnectFromHost();
        });
      }
    });
  }
  // The path is always /news.html. The server answers every path the same way.
  QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(server_.serverPort()) + "/news.html"; }
  static inline int requests = 0;

 private:
  QTcpServer server_;
};

// TAVRIN_NEWS_URL is removed after each test so later tests get the built-in address again.
class NewsPage : public WindowTest {
 protected:
  void TearDown() override {
    unsetenv("TAVRIN_NEWS_URL");
    WindowTest::TearDown();
  }
};

TEST_F(NewsPage, ShowsThePageFromTheNewsAddress) {
  PageServer server("200 OK", "<html><body><h1>Tavrin news</h1><p>Version 1.0.4 is out.</p></body></html>");
  // The environment variable sends the news page to the local server instead of its built-in
  // address.
  setenv("TAVRIN_NEWS_URL", server.url().constData(), 1);
  QWidget host;
  host.show();
  screens::ModalPresenter presenter(&host);
  Recorder recorder(&presenter);
  auto* news = new screens::NewsViewController;
  news->setDelegate(&recorder);
  presenter.presentModalViewController(news);
  // Loading is the only state that means the request is still in progress. The wait ends on either
  // Loaded or Failed.
  ASSERT_TRUE(waitFor([&] { return news->loadState() != screens::NewsViewController::LoadState::Loading; }));
  EXPECT_EQ(news->loadState(), screens::NewsViewController::LoadState::Loaded);
  EXPECT_TRUE(news->webView()->toPlainText().contains("Version 1.0.4 is out."));
  actionNamed(news, "done")->trigger();
  EXPECT_EQ(recorder.newsCloses, 1);
  EXPECT_FALSE(presenter.isPresenting());
}

TEST_F(NewsPage, SaysSoWhenThePageCannotBeLoaded) {
  PageServer missing("404 Not Found", "<html><body>nothing here</body></html>");
  // A closed port gives a connection error, and the 404 server gives an HTTP error status. Both
  // must end in Failed with the same message.
  const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(testsupport::freeTcpPort()) + "/news.html";
  for (const QByteArray& url : {closed, missing.url()}) {
    setenv("TAVRIN_NEWS_URL", url.constData(), 1);
    screens::NewsViewController news;
    news.show();
    ASSERT_TRUE(waitFor([&] { return news.loadState() != screens::NewsViewController::LoadState::Loading; }));
    EXPECT_EQ(news.loadState(), screens::NewsViewController::LoadState::Failed) << url.toStdString();
    EXPECT_TRUE(news.webView()->toPlainText().contains("could not be loaded")) << url.toStdString();
  }
}

TEST_F(NewsPage, TheFixedAddressIsHttpsAndTheVariableReplacesIt) {
  unsetenv("TAVRIN_NEWS_URL");
  // Without the variable the built-in address is used, and its scheme is https.
  EXPECT_EQ(screens::NewsViewController::newsURL().scheme(), "https");
  // This address is only parsed and compared. It is never fetched.
  setenv("TAVRIN_NEWS_URL", "http://127.0.0.1:9/x.html", 1);
  EXPECT_EQ(screens::NewsViewController::newsURL(), QUrl("http://127.0.0.1:9/x.html"));
}

// On a phone the pages turn to every orientation except upside down, and on a tablet to all four.
// For example, Portrait gives true and PortraitUpsideDown gives false with Idiom::Phone.
TEST_F(WindowTest, ThePagesTurnLikeTheViewer) {
  using viewer::InterfaceOrientation;
  using screens::InfoViewController;
  using screens::NewsViewController;
  for (const auto o : {InterfaceOrientation::Portrait, InterfaceOrientation::PortraitUpsideDown,
                       InterfaceOrientation::LandscapeLeft, InterfaceOrientation::LandscapeRight}) {
    const bool phone = o != InterfaceOrientation::PortraitUpsideDown;
    EXPECT_EQ(InfoViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Phone), phone);
    EXPECT_EQ(NewsViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Phone), phone);
    EXPECT_TRUE(InfoViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Tablet));
    EXPECT_TRUE(NewsViewController::shouldAutorotateToInterfaceOrientation(o, platform::Idiom::Tablet));
  }
}

TEST_F(WindowTest, TheSettingsPageShowsSavesAndRefusesFaults) {
  auto& d = platform::UserDefaults::standard();
  d.setString("DicomServerAETitle", "ORTHANC");
  d.setInteger("DicomServerPort", 4242);
  QWidget host;
  host.show();
  QPointer<screens::SettingsViewController> page = screens::SettingsViewController::present(&host);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->isVisible());
  auto* aeTitle = page->findChild<QLineEdit*>("DicomServerAETitle");
  auto* port = page->findChild<QSpinBox*>("DicomServerPort");
  ASSERT_TRUE(aeTitle && port);
  EXPECT_EQ(aeTitle->text(), "ORTHANC");
  EXPECT_EQ(port->value(), 4242);

  // A backslash separates values in DICOM, so an AE title containing one is refused. The save
  // fails, the faults label is shown and the stored title stays "ORTHANC".
  aeTitle->setText("BAD\\TITLE");
  EXPECT_FALSE(page->save());
  EXPECT_TRUE(page->faultsLabel()->isVisible());
  EXPECT_EQ(d.stringForKey("DicomServerAETitle"), "ORTHANC");

  aeTitle->setText("MYPACS");
  port->setValue(11112);
  // accept saves and then closes the page, which deletes itself so the QPointer turns null.
  page->accept();
  ASSERT_TRUE(waitFor([&] { return page.isNull(); }, 5s));  // closed and gone
  EXPECT_EQ(d.stringForKey("DicomServerAETitle"), "MYPACS");
  EXPECT_EQ(d.integerForKey("DicomServerPort"), 11112);
}

TEST_F(WindowTest, TheSettingsPageTurnsTheNewsOffAndOnAgain) {
  pointAtClosedPort();
  auto& d = platform::UserDefaults::standard();
  {
    screens::SettingsViewController page;
    auto* news = page.findChild<QCheckBox*>("ShowNews");
    ASSERT_TRUE(news);
    // On until someone turns it off.
    EXPECT_TRUE(news->isChecked());
    news->setChecked(false);
    ASSERT_TRUE(page.save());
  }
  // NewsRule reads the saved flag from the user defaults, not from a page.
  EXPECT_FALSE(screens::NewsRule::isEnabled(d));
  {
    screens::SettingsViewController page;
    auto* news = page.findChild<QCheckBox*>("ShowNews");
    ASSERT_TRUE(news);
    EXPECT_FALSE(news->isChecked());
    news->setChecked(true);
    ASSERT_TRUE(page.save());
  }
  EXPECT_TRUE(screens::NewsRule::isEnabled(d));
}

TEST_F(WindowTest, TestConnectionReportsAPacsThatIsNotThere) {
  screens::SettingsViewController page;
  page.show();
  page.testConnection();
  // testConnection returns while the check is still running. The button stays disabled until the
  // check ends.
  EXPECT_TRUE(page.isTestingConnection());
  EXPECT_FALSE(page.testConnectionButton()->isEnabled());
  ASSERT_TRUE(waitFor([&] { return !page.isTestingConnection(); }));
  EXPECT_TRUE(page.testConnectionButton()->isEnabled());
  EXPECT_TRUE(page.connectionStatus()->text().contains("127.0.0.1")) << page.connectionStatus()->text().toStdString();
}

// The retrieval method starts at C-MOVE and TLS starts off, which keeps the key field and its
// chooser disabled. form() reflects the unsaved widget values, and the connection test uses them
// too.
TEST_F(WindowTest, TheSettingsPageCarriesTheRetrievalMethodAndTlsAndTestsWithWhatItShows) {
  screens::SettingsViewController page;
  page.show();
  auto* method = page.findChild<QComboBox*>("RetrieveMethod");
  auto* useTls = page.findChild<QCheckBox*>("UseTLS");
  auto* key = page.findChild<QLineEdit*>("TLSPrivateKeyFile");
  auto* chooser = page.findChild<QPushButton*>("TLSPrivateKeyFileChooser");
  ASSERT_TRUE(method && useTls && key && chooser);
  EXPECT_EQ(method->currentData().toString(), "C-MOVE");
  EXPECT_FALSE(useTls->isChecked());
  EXPECT_FALSE(key->isEnabled());
  EXPECT_FALSE(chooser->isEnabled());

  useTls->setChecked(true);
  EXPECT_TRUE(key->isEnabled());
  EXPECT_TRUE(chooser->isEnabled());
  method->setCurrentIndex(method->findData(QString("C-GET")));
  key->setText("/nonexistent/viewer.key");
  EXPECT_EQ(page.form().retrieveMethod, "C-GET");
  EXPECT_TRUE(page.form().useTls);

  // The test uses the page's TLS values, unsaved: the key file is named.
  page.testConnection();
  ASSERT_TRUE(waitFor([&] { return !page.isTestingConnection(); }));
  EXPECT_TRUE(page.connectionStatus()->text().contains("/nonexistent/viewer.key"))
      << page.connectionStatus()->text().toStdString();
  // UseTLS stays false in the defaults because the page was never saved.
  EXPECT_FALSE(platform::UserDefaults::standard().boolForKey("UseTLS"));
}

TEST_F(WindowTest, TheSettingsPageKeepsSeveralArchivesAndWarnsOfPlainHttp) {
  auto& d = platform::UserDefaults::standard();
  d.setString("DicomServerAETitle", "HOSPITAL");
  screens::SettingsViewController page;
  page.show();
  auto* addWeb = page.findChild<QPushButton*>("addWebArchive");
  auto* name = page.findChild<QLineEdit*>("ArchiveName");
  auto* url = page.findChild<QLineEdit*>("DicomWebURL");
  auto* password = page.findChild<QLineEdit*>("DicomWebPassword");
  auto* allow = page.findChild<QCheckBox*>("DicomWebAllowUnencrypted");
  auto* warning = page.findChild<QLabel*>("unencryptedWarning");
  auto* aeTitle = page.findChild<QLineEdit*>("DicomServerAETitle");
  auto* list = page.findChild<QComboBox*>("archiveList");
  ASSERT_TRUE(addWeb && name && url && password && allow && warning && aeTitle && list);
  // The web archive fields stay hidden until a web archive is added.
  EXPECT_FALSE(url->isVisible());

  // Adding a web archive switches the page to that archive's fields and hides the DIMSE ones such
  // as the AE title.
  addWeb->click();
  EXPECT_TRUE(url->isVisible());
  EXPECT_FALSE(aeTitle->isVisible());
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);  // never shown
  name->setText("Teaching");
  url->setText("http://archive.invalid/dicom-web");
  // The http address alone does not show the warning. It appears only once unencrypted access is
  // allowed.
  EXPECT_FALSE(warning->isVisible());
  // An http address is refused until the allow box is ticked, and the fault text says why.
  EXPECT_FALSE(page.save());
  EXPECT_TRUE(page.faultsLabel()->text().contains("unencrypted")) << page.faultsLabel()->text().toStdString();
  allow->setChecked(true);
  EXPECT_TRUE(warning->isVisible());
  ASSERT_TRUE(page.save()) << page.faultsLabel()->text().toStdString();

  // The first archive is still the default, and the PACS fields show it again.
  page.showArchive(0);
  EXPECT_TRUE(aeTitle->isVisible());
  EXPECT_EQ(aeTitle->text(), "HOSPITAL");
  // Loads from the defaults what save wrote: the original PACS entry and the Teaching web archive.
  const auto saved = pacs::ArchiveList::load(d);
  ASSERT_EQ(saved.archives.size(), 2u);
  EXPECT_EQ(saved.defaultArchive()->dimse.serverAETitle, "HOSPITAL");
  ASSERT_TRUE(saved.find("Teaching"));
  EXPECT_TRUE(saved.find("Teaching")->web.allowUnencrypted);

  // The search screen offers both and all of them, the default first.
  {
    // A new search screen shows the saved list, default first, followed by an entry that searches
    // all archives.
    screens::PacsSearchViewController search;
    auto* menu = search.archiveMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(0), "PACS");
    EXPECT_EQ(menu->itemText(1), "Teaching");
    EXPECT_EQ(menu->itemText(2), "All archives");
  }

  // A web archive's own test, with what the page shows.
  page.showArchive(1);
  // The address points at a closed loopback port, so the test can only end in "Could not connect".
  url->setText(QString("http://127.0.0.1:%1/dicom-web").arg(testsupport::freeTcpPort()));
  page.testWebConnection();
  ASSERT_TRUE(waitFor([&] { return page.webConnectionStatus()->text().contains("Could not connect"); }, 20s))
      << page.webConnectionStatus()->text().toStdString();
  // The archive keys are removed so later tests see only the single-server settings again.
  d.removeObject("Archives");
  d.removeObject("DefaultArchive");
}

}  // namespace
