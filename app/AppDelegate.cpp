/*
 * Builds the main window for the current idiom, opens the library and connects the screens to it,
 * and decides what happens when the window closes and at each life-cycle step. On a tablet the
 * window holds a splitter with the patients list beside a viewer layout over a detail view;
 * otherwise it holds a navigation controller around the list. The window calls windowShouldClose
 * before it closes. That method asks about running transfers first, then saves, and a failed save
 * asks whether to close anyway. The dialogs' answers set closeAnyway_ or transfersSuspended_ and
 * close the window again, so the next call takes a different path. quitWithoutAsking_ skips the
 * transfer question for a quit that comes from a signal.
 */
#include "app/AppDelegate.h"

#include "pacs/Archives.h"

#include <QCloseEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <functional>

#include "app/AppSettings.h"
#include "platform/Idiom.h"
#include "platform/Log.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/NavigationController.h"
#include "screens/PatientsViewController.h"
#include "viewer/DetailViewController.h"
#include "viewer/ViewLayout.h"

namespace app {

namespace {

// The main window asks before it closes, so the library is saved (and a
// failed save is seen) while the user can still act on it.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(std::function<bool()> shouldClose) : shouldClose_(std::move(shouldClose)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // An empty callback lets the close go ahead. A false answer ignores the event, so the window
    // stays open until a dialog's answer closes it again.
    if (shouldClose_ && !shouldClose_()) {
      event->ignore();
      return;
    }
    QMainWindow::closeEvent(event);
  }

 private:
  std::function<bool()> shouldClose_;
};

}  // namespace

AppDelegate::AppDelegate(std::string storePath) : library_(std::move(storePath)) {}

AppDelegate::~AppDelegate() = default;

platform::Outcome AppDelegate::didFinishLaunching() {
  // The callback captures this, but window_ is owned by the delegate, so the window cannot outlive
  // it.
  window_ = std::make_unique<MainWindow>([this] { return windowShouldClose(); });
  window_->setWindowTitle("Tavrin Viewer");
  // Created without a parent; the splitter or the navigation controller adopts it, so only a raw
  // pointer is kept.
  auto* list = new screens::PatientsViewController;
  patientViewController_ = list;
  viewer::ViewLayout* views = nullptr;
  if (platform::idiom() == platform::Idiom::Tablet) {
    // The split view: the library beside the viewer; the list pane cannot be
    // collapsed away by a drag.
    auto* split = new QSplitter(Qt::Horizontal);
    auto* detail = new viewer::DetailViewController;
    detailViewController_ = detail;
    // The viewer can be split into several views; the library shows its
    // picks on the first.
    views = new viewer::ViewLayout(detail);
    split->addWidget(list);
    split->addWidget(views);
    // Index 0 is the list, because it is added first.
    split->setCollapsible(0, false);
    split->setStretchFactor(1, 1);
    // These are starting widths in pixels; the stretch factor above gives any later growth to the
    // viewer.
    split->setSizes({320, 960});
    list->setDetailViewController(detail);
    window_->setCentralWidget(split);
  } else {
    auto* nav = new screens::NavigationController(list);
    navigationController_ = nav;
    window_->setCentralWidget(nav);
  }
  fitWindowToScreen();

  // Opening the store decides whether the demonstration series are owed.
  if (auto opened = library_.open(); !opened) return opened;
  list->setLibrary(&library_);
  const auto context = library_.managedObjectContext();
  if (views) {
    // The viewer keeps only a weak reference. A fetch after the context is gone returns an empty
    // list and does not keep the store alive.
    const std::weak_ptr<model::ManagedObjectContext> weak = context;
    views->setLibrary([weak] {
      const auto c = weak.lock();
      return c ? c->fetchSeries() : std::vector<std::shared_ptr<model::Series>>{};
    });
    // A series never opened gets its viewer state (middle slices) first.
    views->setSeriesPreparer([list](const std::shared_ptr<model::Series>& s) { list->createViewerStateIfNeededFor(s); });
    views->setDefaults(&platform::UserDefaults::standard());
  }

  registerDefaultSettings();
  // Restoring must come before the migration: a restore removes the archives, and the migration
  // then makes the restored PACS archive 1 again.
  restoreUserDefaultsIfNeeded();
  // The single PACS of an earlier release becomes archive 1.
  pacs::migrateArchiveSettings(platform::UserDefaults::standard());
  return platform::Outcome::success();
}

bool AppDelegate::saveContextShowingFailure() {
  const auto saved = saveContext();
  if (saved) return true;
  // false gives the dialog only an OK button, with no close-anyway choice.
  showSaveFailure(saved.message, false);
  return false;
}

void AppDelegate::fitWindowToScreen() {
  const QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  // With no screen at all, a 1280 x 860 area at the origin is used.
  const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 860);
  if (platform::idiom() == platform::Idiom::Tablet) {
    // The whole of the screen's free area, as a tablet's application has it.
    window_->setGeometry(available);
    window_->setWindowState(Qt::WindowMaximized);
  } else {
    // On a phone the window is 400 x 760 at the top-left, shrunk to fit. For example, a free area
    // of 1366 x 700 gives a window of 400 x 700.
    const QSize size = QSize(400, 760).boundedTo(available.size());
    window_->setGeometry(QRect(available.topLeft(), size));
  }
}

bool AppDelegate::windowShouldClose() {
  // The question is asked only while none of the three flags is set. Setting closeAnyway_ also
  // skips the save below.
  if (!closeAnyway_ && !transfersSuspended_ && !quitWithoutAsking_ && patientViewController_ &&
      patientViewController_->hasTransfers()) {
    askAboutTransfers();
    return false;
  }
  // closeAnyway_ is set only from the save-failure dialog, so the failed save is not tried again.
  if (closeAnyway_) return true;
  const auto saved = saveContext();
  if (saved) return true;
  showSaveFailure(saved.message, true);
  return false;
}

void AppDelegate::quitWithoutAsking() {
  quitWithoutAsking_ = true;
  QGuiApplication::quit();
}

void AppDelegate::askAboutTransfers() {
  // While the question is open, a second close attempt adds no second dialog.
  if (window_->findChild<QMessageBox*>("transfersRunning")) return;
  auto* box = new QMessageBox(QMessageBox::Question, "Tavrin Viewer",
                              QObject::tr("Series are still being transferred."), QMessageBox::NoButton,
                              window_.get());
  box->setObjectName("transfersRunning");
  box->setInformativeText(QObject::tr("Quit now and the transfers go on when the viewer starts next time, "
                                      "with the images that have arrived."));
  auto* quit = box->addButton(QObject::tr("Quit and resume at next start"), QMessageBox::AcceptRole);
  quit->setObjectName("quitAndResume");
  auto* keep = box->addButton(QObject::tr("Keep open"), QMessageBox::RejectRole);
  keep->setObjectName("keepOpen");
  box->setDefaultButton(keep);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The connection uses window_ as its context, so it ends with the window. "Keep open" only
  // closes the dialog, while "quit" sets transfersSuspended_ so the repeated close goes on to the
  // save.
  QObject::connect(box, &QMessageBox::buttonClicked, window_.get(), [this, quit](QAbstractButton* button) {
    if (button != quit) return;
    transfersSuspended_ = true;
    if (patientViewController_) patientViewController_->suspendTransfersForNextStart();
    window_->close();
  });
  box->open();
}

void AppDelegate::showSaveFailure(const std::string& message, bool askToClose) {
  if (!window_) return;
  // A newer failure replaces a dialog that is still open instead of stacking a second one.
  if (auto* open = window_->findChild<QMessageBox*>("saveFailed")) open->close();
  auto* box = new QMessageBox(QMessageBox::Critical, "Tavrin Viewer", QObject::tr("The library could not be saved."),
                              QMessageBox::NoButton, window_.get());
  box->setObjectName("saveFailed");
  box->setInformativeText(
      QObject::tr("%1\n\nThe latest changes (new series, deletions, the remembered views) are not on disk yet. "
                  "Free some space on the disk that holds the library and try again.")
          .arg(QString::fromStdString(message)));
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (askToClose) {
    auto* close = box->addButton(QObject::tr("Close Anyway"), QMessageBox::DestructiveRole);
    close->setObjectName("closeAnyway");
    box->addButton(QObject::tr("Keep Open"), QMessageBox::RejectRole);
    QObject::connect(box, &QMessageBox::buttonClicked, window_.get(), [this, close](QAbstractButton* button) {
      if (button != close) return;
      closeAnyway_ = true;
      window_->close();
    });
  } else {
    box->addButton(QMessageBox::Ok);
  }
  box->open();
}

void AppDelegate::applicationWillResignActive() {
  if (patientViewController_) patientViewController_->stopSeriesTimer();
}

void AppDelegate::applicationDidEnterBackground() {
  // A failed save is shown in a dialog, but the settings are written out either way.
  saveContextShowingFailure();
  platform::UserDefaults::standard().synchronize();
}

void AppDelegate::applicationWillEnterForeground() {}

void AppDelegate::applicationDidBecomeActive() {
  // The migration runs again only when a restore happened, because a restore clears the archives.
  if (restoreUserDefaultsIfNeeded()) pacs::migrateArchiveSettings(platform::UserDefaults::standard());
  if (patientViewController_) patientViewController_->startSeriesTimer();
}

void AppDelegate::applicationWillTerminate() {
  // Imports still running are cancelled and joined first: no file is cut
  // short and nothing half-made stays in the library.
  if (patientViewController_) patientViewController_->shutdown();
  // No one can answer a dialog at this point, so a failed save is only logged.
  if (const auto saved = saveContext(); !saved)
    platform::log(platform::LogLevel::Error, "the library could not be saved at the end: " + saved.message);
  platform::UserDefaults::standard().synchronize();
}

}  // namespace app
