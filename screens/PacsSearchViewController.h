#pragma once
#include <QCalendarWidget>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <set>
#include <string>

#include "screens/PacsSearch.h"
#include "screens/ScreenDelegates.h"

class QComboBox;
class QDate;
class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace model {
class ManagedObjectContext;
}

namespace screens {

// The PACS search screen: a patient name and birth date form, the matching
// series with a preview each, and the hand-over of the picked series to the
// library list. The search itself is PacsSearch; this screen shows it.
class PacsSearchViewController : public QWidget {
 public:
  // Tag of the birth date field: its editing opens a date picker.
  static constexpr int kBirthDateFieldTag = 11;

  explicit PacsSearchViewController(QWidget* parent = nullptr);
  ~PacsSearchViewController() override;

  void setDelegate(PacsSearchViewControllerDelegate* delegate) { delegate_ = delegate; }
  PacsSearchViewControllerDelegate* delegate() const { return delegate_; }
  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context);
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return managedObjectContext_; }

  // Actions.
  void cancel();
  // Return in a text field: dismisses the keyboard; in the name field with
  // two or more characters it also starts a search.
  bool textFieldShouldReturn(QLineEdit* field);
  // Whether the field may open its keyboard; the birth date field opens a
  // date picker instead (an overlay on a phone, a popup on a tablet).
  bool textFieldShouldBeginEditing(QLineEdit* field);
  void birthDateChanged(const QDate& date);
  void cancelBirthDateEditing();
  void startPacsSearch();

  // Parts of the screen (tests drive them).
  QLineEdit* patientNameTextField() const { return patientNameTextField_; }
  QLineEdit* patientBirthDateTextField() const { return patientBirthDateTextField_; }
  QListWidget* table() const { return table_; }
  QWidget* dateOverlayView() const { return dateOverlayView_; }
  QCalendarWidget* birthDatePicker() const { return birthDatePicker_; }
  // The results table's header: "Search Results", "Searching...", "No
  // matches", why a name was not searched, or why the search failed.
  QString headerText() const;
  // The calendar control beside the birth date field (desktop and tablet).
  QToolButton* birthDatePickerButton() const { return birthDatePickerButton_; }
  // Whether the row's series is in the library already (it opens there
  // instead of being transferred again).
  bool isInLibrary(int row) const;
  bool isSearchingPacs() const { return search_.isSearching(); }
  const PacsSearch& search() const { return search_; }
  std::vector<std::shared_ptr<model::Series>> currentSearchResults() const;
  // Shows the search's current state (on the main thread).
  void reloadData();
  // The archive menu (shown when there is more than one archive): the
  // default first, the others, then "All archives".
  QComboBox* archiveMenu() const { return archiveMenu_; }
  // Reads the archives from the settings into the menu.
  void reloadArchives();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showBirthDatePicker();
  void removeDateOverlay();
  void didSelectRow(int row);
  void birthDateEditingFinished();
  void showHint(const QString& text);
  std::set<std::string> libraryUIDs() const;

  QPointer<QCalendarWidget> birthDatePicker_;
  QString birthDateAtEditStart_;
  QPointer<QWidget> dateOverlayView_;
  PacsSearch search_;
  PacsSearchViewControllerDelegate* delegate_ = nullptr;
  QListWidget* table_ = nullptr;
  QLineEdit* patientNameTextField_ = nullptr;
  QLineEdit* patientBirthDateTextField_ = nullptr;
  std::shared_ptr<model::ManagedObjectContext> managedObjectContext_;

  QStackedWidget* header_ = nullptr;
  QLabel* headerTitle_ = nullptr;
  QWidget* activityIndicator_ = nullptr;
  std::vector<std::shared_ptr<model::Series>> shownResults_;
  std::set<std::string> shownInLibrary_;
  QToolButton* birthDatePickerButton_ = nullptr;
  QComboBox* archiveMenu_ = nullptr;
  QString hint_;              // why nothing was searched; replaces the title until the next search
  bool searched_ = false;     // a search has run on this screen
  bool handedOver_ = false;   // a result was picked: the screen hands over once
};

}  // namespace screens
