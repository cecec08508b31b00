#pragma once
#include <memory>
#include <string>

#include "library/Library.h"
#include "library/StoreStack.h"
#include "platform/LifeCycle.h"
#include "platform/Outcome.h"

class QMainWindow;
class QWidget;

namespace screens {
class PatientsViewController;
class NavigationController;
}  // namespace screens
namespace viewer {
class DetailViewController;
}

namespace app {

// Starts the system: builds the root screen for the idiom, opens the store
// and decides whether the demonstration series are owed, registers the
// setting defaults and restores them on request, and saves the store and
// settings when the application leaves the foreground.
class AppDelegate : public platform::LifeCycleDelegate {
 public:
  explicit AppDelegate(std::string storePath = {});
  ~AppDelegate() override;

  // Launch. Fails when the store could not be opened (the file is left
  // untouched); the outcome says why.
  [[nodiscard]] platform::Outcome didFinishLaunching();

  QMainWindow* window() const { return window_.get(); }
  screens::PatientsViewController* patientViewController() const { return patientViewController_; }
  viewer::DetailViewController* detailViewController() const { return detailViewController_; }
  screens::NavigationController* navigationController() const { return navigationController_; }

  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() { return store().managedObjectContext(); }
  library::Library& seriesLibrary() { return library_; }
  library::StoreStack& storeStack() { return store(); }
  bool hasToAddDemoData() const { return library_.storeStack()->hasToAddDemoData(); }
  platform::Outcome saveContext() { return store().saveContext(); }
  // Saves; a failure is shown to the user (a dialog named "saveFailed")
  // as well as logged. Returns whether the save worked.
  bool saveContextShowingFailure();
  // The window is closing. With transfers running or waiting it asks first
  // (a dialog named "transfersRunning": quit and resume them at the next
  // start, or keep the window open); then it saves. A failed save asks the
  // user whether to close anyway. Answers come later through the dialogs;
  // false keeps the window open until then.
  bool windowShouldClose();
  // The desktop ends the session (SIGTERM, hang-up, Ctrl+C): nobody is there
  // to answer a question, so running transfers are cancelled as before and
  // the library is saved.
  void quitWithoutAsking();
  // Why the launch failed.

  void applicationWillResignActive() override;
  void applicationDidEnterBackground() override;
  void applicationWillEnterForeground() override;
  void applicationDidBecomeActive() override;
  void applicationWillTerminate() override;

 private:
  void showSaveFailure(const std::string& message, bool askToClose);
  void askAboutTransfers();
  // The window's size and place on the screen it opens on.
  void fitWindowToScreen();

  library::StoreStack& store() { return *library_.storeStack(); }

  // The one library of the run; the screens show it.
  library::Library library_;
  std::unique_ptr<QMainWindow> window_;
  // Owned by the window (Qt parents).
  screens::PatientsViewController* patientViewController_ = nullptr;
  viewer::DetailViewController* detailViewController_ = nullptr;
  screens::NavigationController* navigationController_ = nullptr;
  bool closeAnyway_ = false;
  bool transfersSuspended_ = false;
  bool quitWithoutAsking_ = false;
};

}  // namespace app
