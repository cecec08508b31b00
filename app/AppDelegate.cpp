#include "app/AppDelegate.h"

#include "pacs/Archives.h"

#include <QCloseEvent>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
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

namespace app {

namespace {

// The main window asks before it closes, so the library is saved (and a
// failed save is seen) while the user can still act on it.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(std::function<bool()> shouldClose) : shouldClose_(std::move(shouldClose)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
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

AppDelegate::AppDelegate(std::string storePath) : store_(std::move(storePath)) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::didFinishLaunching() {
  window_ = std::make_unique<MainWindow>([this] { return windowShouldClose(); });
  window_->setWindowTitle("Tavrin Viewer");
  auto* list = new screens::PatientsViewController;
  patientViewController_ = list;
  if (platform::idiom() == platform::Idiom::Tablet) {
    // The split view: the library beside the viewer; the list pane cannot be
    // collapsed away by a drag.
    auto* split = new QSplitter(Qt::Horizontal);
    auto* detail = new viewer::DetailViewController;
    detailViewController_ = detail;
    split->addWidget(list);
    split->addWidget(detail);
    split->setCollapsible(0, false);
    split->setStretchFactor(1, 1);
    split->setSizes({320, 960});
    list->setDetailViewController(detail);
    window_->setCentralWidget(split);
    window_->resize(1280, 860);
  } else {
    auto* nav = new screens::NavigationController(list);
    navigationController_ = nav;
    window_->setCentralWidget(nav);
    window_->resize(400, 760);
  }

  // Asking for the context opens the store, which decides the flag: read it
  // only afterwards.
  auto context = store_.managedObjectContext();
  if (!context) return false;
  list->setManagedObjectContext(context);
  list->setHasToAddDemoData(store_.hasToAddDemoData());

  registerDefaultSettings();
  restoreUserDefaultsIfNeeded();
  // The single PACS of an earlier release becomes archive 1.
  pacs::migrateArchiveSettings(platform::UserDefaults::standard());
  return true;
}

bool AppDelegate::saveContextShowingFailure() {
  if (saveContext()) return true;
  showSaveFailure(false);
  return false;
}

bool AppDelegate::windowShouldClose() {
  if (closeAnyway_ || saveContext()) return true;
  showSaveFailure(true);
  return false;
}

void AppDelegate::showSaveFailure(bool askToClose) {
  if (!window_) return;
  if (auto* open = window_->findChild<QMessageBox*>("saveFailed")) open->close();
  auto* box = new QMessageBox(QMessageBox::Critical, "Tavrin Viewer", QObject::tr("The library could not be saved."),
                              QMessageBox::NoButton, window_.get());
  box->setObjectName("saveFailed");
  box->setInformativeText(
      QObject::tr("%1\n\nThe latest changes (new series, deletions, the remembered views) are not on disk yet. "
                  "Free some space on the disk that holds the library and try again.")
          .arg(QString::fromStdString(lastError())));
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
  saveContextShowingFailure();
  platform::UserDefaults::standard().synchronize();
}

void AppDelegate::applicationWillEnterForeground() {}

void AppDelegate::applicationDidBecomeActive() {
  if (restoreUserDefaultsIfNeeded()) pacs::migrateArchiveSettings(platform::UserDefaults::standard());
  if (patientViewController_) patientViewController_->startSeriesTimer();
}

void AppDelegate::applicationWillTerminate() {
  // Imports still running are cancelled and joined first: no file is cut
  // short and nothing half-made stays in the library.
  if (patientViewController_) patientViewController_->shutdown();
  if (!saveContext()) platform::log(platform::LogLevel::Error, "the library could not be saved at the end: " + lastError());
  platform::UserDefaults::standard().synchronize();
}

}  // namespace app
