#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>
#include <set>
#include <string>

#include "model/FetchedResultsController.h"
#include "screens/ModalPresenter.h"
#include "screens/ScreenDelegates.h"

class QListWidget;
class QListWidgetItem;
class QToolButton;
class QLabel;

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model
namespace viewer {
class DetailViewController;
}
namespace library {
class Library;
class TransferQueue;
}  // namespace library

namespace screens {

class NavigationController;
class NewsViewController;
class OpenFromDisk;
class PatientCell;

// The series library list: the application's first screen. Lists every
// stored series newest first, opens one in the viewer, deletes series, starts
// a PACS search and shows the information and news pages. The flow of series
// into the library is the transfer queue's (library::TransferQueue), which this
// screen owns and forwards to.
class PatientsViewController : public QWidget,
                               public PacsSearchViewControllerDelegate,
                               public InfoViewControllerDelegate,
                               public NewsViewControllerDelegate,
                               public model::FetchedResultsControllerDelegate {
 public:
  explicit PatientsViewController(QWidget* parent = nullptr);
  ~PatientsViewController() override;

  // The library shown (open, or null); it outlives the screen.
  void setLibrary(library::Library* library);
  library::Library* seriesLibrary() const { return library_; }
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return managedObjectContext_; }
  // Whether the first appearance builds the demonstration series (the
  // library's to say; a test may say otherwise).
  void setHasToAddDemoData(bool value);
  bool hasToAddDemoData() const;
  // The viewer beside the list (tablet): it shows the highlighted series and
  // takes the viewer's keys pressed in the list.
  void setDetailViewController(viewer::DetailViewController* detail);
  viewer::DetailViewController* detailViewController() const { return detailViewController_; }
  model::FetchedResultsController* fetchedResultsController();
  library::TransferQueue* transferQueue() const { return transferQueue_.get(); }
  // "Open…" and drops of files and folders on the list.
  OpenFromDisk* openFromDisk() const { return openFromDisk_; }

  // ---- Transfer queue ----
  void startSeriesTimer();
  void stopSeriesTimer();
  void processSeries();
  void addPatient();
  void createViewerStateIfNeededFor(const std::shared_ptr<model::Series>& series);
  // Stops the row's transfer (or takes it out of the queue).
  void cancelTransfer(const std::shared_ptr<model::Series>& series);
  // Tries the row's failed transfer again.
  void retryTransfer(const std::shared_ptr<model::Series>& series);
  // Whether a transfer runs or waits (what closing the window interrupts).
  bool hasTransfers() const;
  // Stops every transfer, keeping what arrived, for the next start to
  // resume; returns how many there were.
  int suspendTransfersForNextStart();
  // The end of the run: running imports are cancelled and their threads
  // joined; nothing half-made stays in the library.
  void shutdown();
  // Whether nothing is left to do: no demonstration series owed or being
  // made, no transfer running or waiting.
  bool isIdle() const;

  // ---- View life cycle (run by the first show, or by a test) ----
  void viewDidLoad();
  void viewWillAppear();
  void viewDidAppear();
  bool isViewLoaded() const { return viewLoaded_; }

  // ---- Table ----
  int numberOfRows() const;
  PatientCell* cellForRow(int row) const;
  void configureCell(PatientCell* cell, int row);
  void updateCell(PatientCell* cell, bool enabled, float progress);
  bool canEditRow(int row) const;
  // Asks before deleting (the row's delete control): a dialog naming the
  // patient and series; deleting goes on only when the user agrees.
  void confirmDeleteRow(int row);
  // Deletes without asking (the confirmed deletion).
  void commitDeleteRow(int row);
  bool willSelectRow(int row) const;
  void didSelectRow(int row);
  void reloadData();
  // The series whose row is highlighted (kept by identity across reloads).
  std::shared_ptr<model::Series> selectedSeries() const { return selectedSeries_.lock(); }
  // The row of a series, or -1.
  int rowOf(const std::shared_ptr<model::Series>& series) const;
  // The short message under the list ("… is already in the library").
  QString statusText() const;
  bool isEditing() const { return editing_; }
  void setEditing(bool editing);
  bool addButtonEnabled() const;

  // ---- Storage ----
  static std::string getDocumentsDirectory();
  static std::string getSeriesStoragePath(const model::Series& series);
  void deleteSeriesData(const std::shared_ptr<model::Series>& series);
  void deleteSeries(const std::shared_ptr<model::Series>& series);

  // ---- Transitions ----
  void performSegue(const std::string& identifier);
  void prepareForSegue(const std::string& identifier, QWidget* destination);
  void showInfoView();
  void showNewsView();
  // The screen presented right now (search, information, news, settings):
  // modally, or as a page of the phone's navigation.
  QWidget* presentedViewController() const;
  // Opens the settings page: a dialog, or a page within the phone's window.
  void showSettings();
  // Title of the last alert shown (the cache limit's).
  const std::string& lastAlertTitle() const { return lastAlertTitle_; }

  // ---- Delegates ----
  void pacsSearchViewControllerDidCancel(PacsSearchViewController* controller) override;
  void pacsSearchViewControllerDidSave(PacsSearchViewController* controller,
                                       std::shared_ptr<model::Series> series) override;
  void infoViewControllerDidClose(InfoViewController* controller) override;
  void newsViewControllerDidClose(NewsViewController* controller) override;
  void controllerWillChangeContent(model::FetchedResultsController&) override;
  void controllerDidChangeContent(model::FetchedResultsController&) override;

  QListWidget* tableView() const { return tableView_; }
  QToolButton* addButton() const { return addButton_; }
  QToolButton* editButton() const { return editButton_; }
  QToolButton* titleButton() const { return titleButton_; }
  QToolButton* settingsButton() const { return settingsButton_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void showAlert(const std::string& title, const std::string& message, const std::string& button);
  void setAddButtonEnabled(bool enabled);
  bool isTransferring(const std::shared_ptr<model::Series>& series) const;
  std::shared_ptr<model::Series> seriesAt(int row) const;
  void restoreSelection();
  void showStatus(const QString& text);
  void openExisting(const std::shared_ptr<model::Series>& series);
  void followHighlight(int row);
  // Screens over the list: modal on a tablet, pushed within the window on
  // a phone (nothing wider than the phone's window).
  NavigationController* navigation() const;
  void present(QWidget* screen);
  void dismissPresented();
  // Brings a row that was not there at the last reload (a transfer just
  // begun) into view.
  void scrollToNewRow();

  library::Library* library_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext_;
  std::unique_ptr<model::FetchedResultsController> fetchedResultsController_;
  std::shared_ptr<library::TransferQueue> transferQueue_;
  viewer::DetailViewController* detailViewController_ = nullptr;
  viewer::DetailViewController* phoneDetail_ = nullptr;  // shown by "ShowSeries" on a phone
  QWidget* phoneViewer_ = nullptr;                        // the page around it that is pushed
  ModalPresenter modal_;

  QListWidget* tableView_;
  QToolButton* editButton_;
  QToolButton* titleButton_;
  QToolButton* addButton_;
  QToolButton* settingsButton_;
  QLabel* statusLabel_;
  std::weak_ptr<model::Series> selectedSeries_;

  bool canShowNews_ = false;
  bool viewLoaded_ = false;
  bool appeared_ = false;
  bool timerWanted_ = false;
  bool editing_ = false;
  std::string lastAlertTitle_;
  OpenFromDisk* openFromDisk_ = nullptr;
  QPointer<QWidget> pushedPage_;
  QPointer<NewsViewController> loadingNews_;  // shown once it has loaded
  std::set<const model::Series*> listedSeries_;  // the rows of the last reload, by identity
};

}  // namespace screens
