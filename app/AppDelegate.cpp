#include "app/AppDelegate.h"

#include <QMainWindow>
#include <QSplitter>

#include "app/AppSettings.h"
#include "platform/Idiom.h"
#include "platform/UserDefaults.h"
#include "screens/NavigationController.h"
#include "screens/PatientsViewController.h"
#include "viewer/DetailViewController.h"

namespace app {

AppDelegate::AppDelegate(std::string storePath) : store_(std::move(storePath)) {}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::didFinishLaunching() {
  window_ = std::make_unique<QMainWindow>();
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
  return true;
}

void AppDelegate::applicationWillResignActive() {
  if (patientViewController_) patientViewController_->stopSeriesTimer();
}

void AppDelegate::applicationDidEnterBackground() {
  saveContext();
  platform::UserDefaults::standard().synchronize();
}

void AppDelegate::applicationWillEnterForeground() {}

void AppDelegate::applicationDidBecomeActive() {
  restoreUserDefaultsIfNeeded();
  if (patientViewController_) patientViewController_->startSeriesTimer();
}

void AppDelegate::applicationWillTerminate() {
  saveContext();
  platform::UserDefaults::standard().synchronize();
}

}  // namespace app
