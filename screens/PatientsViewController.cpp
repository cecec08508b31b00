/*
 * Runs the library list: it mirrors the series of a fetched-results controller into a QListWidget
 * of PatientCell rows, and drives the shared transfer queue (timer, cancel, retry, delete).
 * setLibrary wires the queue's callbacks to reloadData and to the open viewers; the fetch
 * controller is made lazily, once a context exists, either here or when the view loads. reloadData
 * is the single refresh path: it matches the row count, reconfigures each cell from the series and
 * the queue's live state, and puts the highlight back on the selected series by identity. A
 * selection goes to an attached split viewer, or else to a phone viewer pushed on a navigation
 * stack. The search, info, news and settings screens open as modal dialogs, or as pushed pages on
 * a phone, and their delegate callbacks dismiss them.
 */
#include "screens/PatientsViewController.h"

#include "screens/SettingsViewController.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "library/Library.h"
#include "library/TransferQueue.h"
#include "model/ManagedObjectContext.h"
#include "model/PersonName.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "platform/Documents.h"
#include "platform/Idiom.h"
#include "platform/Log.h"
#include "platform/Resources.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"
#include "screens/InfoViewController.h"
#include "screens/NavigationController.h"
#include "screens/NewsRule.h"
#include "screens/NewsViewController.h"
#include "screens/OpenFromDisk.h"
#include "screens/PacsSearchViewController.h"
#include "screens/PatientCell.h"
#include "screens/PhoneViewer.h"
#include "screens/SeriesDragSource.h"
#include "viewer/DetailViewController.h"

namespace screens {

namespace {

// The least height of a row; configureCell raises an item's height when its cell's own size hint
// is taller.
constexpr int kRowHeight = 76;

// Converts through milliseconds since the epoch to a local QDate; an absent date stays absent, so
// seriesInfoText leaves it out.
std::optional<QDate> localDate(const std::optional<model::Date>& date) {
  if (!date) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).date();
}

// The same conversion, keeping only the local time of day of the instant.
std::optional<QTime> localTime(const std::optional<model::Date>& date) {
  if (!date) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms).time();
}

// An absent birth date gives an empty label; otherwise the local date in the same dd-MMM-yyyy form
// as the series line.
QString birthDateText(const std::optional<model::Date>& date) {
  if (!date) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).date(), "dd-MMM-yyyy");
}

}  // namespace

PatientsViewController::PatientsViewController(QWidget* parent)
    : QWidget(parent),
      modal_(this),
      tableView_(new QListWidget(this)),
      editButton_(new QToolButton(this)),
      titleButton_(new QToolButton(this)),
      addButton_(new QToolButton(this)),
      settingsButton_(new QToolButton(this)),
      statusLabel_(new QLabel(this)) {
  setWindowTitle(tr("Series"));
  setObjectName("PatientsViewController");

  // The navigation bar: edit at the left, the logo as the title, add at the right.
  editButton_->setText(tr("Edit"));
  editButton_->setObjectName("editButton");
  // One button toggles edit mode; setEditing switches its label between Edit and Done.
  connect(editButton_, &QToolButton::clicked, this, [this] { setEditing(!editing_); });
  titleButton_->setObjectName("titleButton");
  titleButton_->setAutoRaise(true);
  connect(titleButton_, &QToolButton::clicked, this, [this] { showInfoView(); });
  addButton_->setText("+");
  addButton_->setObjectName("addButton");
  addButton_->setToolTip(tr("Search the PACS"));
  // addPatient does nothing when the queue has disabled adding, and only alerts when the cache is
  // full.
  connect(addButton_, &QToolButton::clicked, this, [this] { addPatient(); });

  // A desktop has no system settings page for the application: ours opens
  // from the bar.
  settingsButton_->setText(tr("Settings"));
  settingsButton_->setObjectName("settingsButton");
  settingsButton_->setToolTip(tr("PACS and cache settings"));
  connect(settingsButton_, &QToolButton::clicked, this, [this] { showSettings(); });

  // The logo has a row of its own above the buttons: beside them it would
  // be clipped in a narrow list.
  auto* title = new QHBoxLayout;
  title->setContentsMargins(6, 4, 6, 0);
  title->addStretch(1);
  title->addWidget(titleButton_);
  title->addStretch(1);
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(6, 2, 6, 4);
  bar->addWidget(editButton_);
  bar->addWidget(settingsButton_);
  bar->addStretch(1);
  // The open control and the add button come after the stretch, so both sit at the right edge.
  openFromDisk_ = new OpenFromDisk(this);
  bar->addWidget(openFromDisk_->openButton());
  bar->addWidget(addButton_);

  tableView_->setObjectName("tableView");
  tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
  tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // A click goes through willSelectRow first, so transferring or failed rows do not open.
  connect(tableView_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    const int row = tableView_->row(item);
    if (!willSelectRow(row)) return;
    didSelectRow(row);
    if (detailViewController_) detailViewController_->focusImage();  // 1-4, 0, I, R work at once
  });
  // Keyboard moves of the highlight arrive here; reloadData and restoreSelection block this signal
  // while they change the row themselves.
  connect(tableView_, &QListWidget::currentRowChanged, this, [this](int row) { followHighlight(row); });
  statusLabel_->setObjectName("statusLabel");
  statusLabel_->setWordWrap(true);
  statusLabel_->setContentsMargins(8, 4, 8, 4);
  statusLabel_->hide();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(title);
  layout->addLayout(bar);
  layout->addWidget(tableView_, 1);
  layout->addWidget(statusLabel_);
  // Files dropped onto the list go to the open-from-disk handler.
  openFromDisk_->installDropTarget(tableView_);
  // A row dragged onto a view of the viewer shows its series there.
  new SeriesDragSource(tableView_, [this](int row) { return seriesAt(row); });

  // On a tablet the list keeps at least 320 pixels of width.
  if (platform::idiom() == platform::Idiom::Tablet) setMinimumWidth(320);
}

PatientsViewController::~PatientsViewController() {
  // The queue comes from the library and its handlers capture this, so it is detached before the
  // screen goes; the fetch controller loses its delegate for the same reason.
  if (transferQueue_) transferQueue_->detach();
  if (fetchedResultsController_) fetchedResultsController_->setDelegate(nullptr);
}

void PatientsViewController::setLibrary(library::Library* library) {
  // A new library first drops everything tied to the old one: the queue's handlers, the fetch
  // controller and the queue pointer.
  if (transferQueue_) transferQueue_->detach();
  fetchedResultsController_.reset();
  transferQueue_.reset();
  library_ = library;
  managedObjectContext_ = library_ ? library_->managedObjectContext() : nullptr;
  // Without a library or context the list stays empty; a timer request stays in timerWanted_ for a
  // later library.
  if (!managedObjectContext_) return;

  transferQueue_ = library_->sharedTransferQueue();
  // Each handler reaches back into this screen: the queue asks for a refresh, toggles the add
  // button, clears the viewers before a delete, and reports failed saves.
  transferQueue_->setReloadHandler([this] { reloadData(); });
  transferQueue_->setAddButtonHandler([this](bool enabled) { setAddButtonEnabled(enabled); });
  transferQueue_->setWillDeleteHandler([this](const std::shared_ptr<model::Series>& series) {
    // Every view of the viewer (it may be split) lets go of a series before
    // its files and record go.
    std::vector<viewer::DetailViewController*> views{detailViewController_, phoneDetail_};
    // Searching the whole window also finds split views this screen does not hold; dynamic_cast
    // yields null for other objects, and the loop below skips nulls.
    for (QObject* o : window()->findChildren<QObject*>()) views.push_back(dynamic_cast<viewer::DetailViewController*>(o));
    for (viewer::DetailViewController* view : views)
      if (view && view->shownSeries() == series) view->setShownSeries(nullptr);
  });
  transferQueue_->setSaveFailureHandler([this](const std::string& message) {
    showAlert("The library could not be saved",
              "Your last change may be lost when the viewer closes: " + message +
                  "\n\nCheck the free space of the disk that holds the library.",
              "Ok");
  });
  // A timer asked for before the library arrived starts now.
  if (timerWanted_) transferQueue_->startSeriesTimer();
  // Before the view loads, viewDidLoad makes the fetch controller; after it, the controller is
  // made and the rows refreshed here.
  if (viewLoaded_) {
    fetchedResultsController();
    reloadData();
  }
}

void PatientsViewController::setHasToAddDemoData(bool value) {
  if (library_) library_->setHasToAddDemoData(value);
}

bool PatientsViewController::hasToAddDemoData() const { return library_ && library_->hasToAddDemoData(); }

// Made on the first call while a context is set and kept after that; setLibrary resets it so the
// next call fetches from the new library. Null while there is no context.
model::FetchedResultsController* PatientsViewController::fetchedResultsController() {
  if (!fetchedResultsController_ && managedObjectContext_) {
    fetchedResultsController_ =
        std::make_unique<model::FetchedResultsController>(managedObjectContext_, model::FetchRequest{}, "Master");
    fetchedResultsController_->setDelegate(this);
    // The controller is kept even when the fetch fails, so later calls do not fetch again or
    // repeat the alert.
    if (const auto fetched = fetchedResultsController_->performFetch(); !fetched) {
      // The list stays empty; the user learns why instead of losing the window.
      platform::logf(platform::LogLevel::Error, "Unresolved error %s, %s", fetched.error.description().c_str(),
                     fetched.error.userInfo.c_str());
      showAlert("The library could not be read", fetched.message, "Ok");
    }
  }
  return fetchedResultsController_.get();
}

// ---- Transfer queue ----

void PatientsViewController::startSeriesTimer() {
  // The wish is remembered so that setLibrary can start the timer of a queue that arrives later.
  timerWanted_ = true;
  if (transferQueue_) transferQueue_->startSeriesTimer();
}

void PatientsViewController::stopSeriesTimer() {
  timerWanted_ = false;
  if (transferQueue_) transferQueue_->stopSeriesTimer();
}

void PatientsViewController::processSeries() {
  if (transferQueue_) transferQueue_->processSeries();
}

void PatientsViewController::addPatient() {
  // A disabled add button means the queue takes no new work; the cache limit is checked next, and
  // only then does the search screen open.
  if (!transferQueue_ || !transferQueue_->addButtonEnabled()) return;
  // applyCacheLimit runs the library's housekeeping; only LimitReached stops the search.
  if (library_->applyCacheLimit() == library::Housekeeping::CacheLimit::LimitReached) {
    showAlert("Cache Limit Reached",
              "Please delete some patients in order to clear the cache or increase the cache limit in the app "
              "settings.",
              "Ok");
    return;
  }
  performSegue("AddPatient");
}

void PatientsViewController::createViewerStateIfNeededFor(const std::shared_ptr<model::Series>& series) {
  if (transferQueue_) transferQueue_->createViewerStateIfNeededFor(series);
}

void PatientsViewController::cancelTransfer(const std::shared_ptr<model::Series>& series) {
  // The status line changes only when the queue accepts the cancel; a refused cancel leaves
  // everything as it was.
  if (!transferQueue_ || !transferQueue_->cancel(series)) return;
  showStatus(tr("Cancelling the transfer of %1...").arg(QString::fromStdString(
      model::displayPersonName(series->patientName().value_or("")))));
  reloadData();
}

void PatientsViewController::retryTransfer(const std::shared_ptr<model::Series>& series) {
  if (!transferQueue_ || !transferQueue_->retry(series)) return;
  // An empty status hides any earlier cancel or duplicate message.
  showStatus({});
  // Now, rather than at the timer's next tick, when nothing else runs.
  transferQueue_->processSeries();
  reloadData();
}

bool PatientsViewController::hasTransfers() const { return transferQueue_ && transferQueue_->hasTransfers(); }

// Stops the timer so no new transfer starts, then lets the library put off its unfinished work;
// the count comes from the library, or is 0 without one.
int PatientsViewController::suspendTransfersForNextStart() {
  stopSeriesTimer();
  return library_ ? library_->suspendForNextStart() : 0;
}

void PatientsViewController::shutdown() {
  stopSeriesTimer();
  if (library_) library_->shutdown();
}

bool PatientsViewController::isIdle() const {
  // With no library nothing can run, so the screen counts as idle.
  return !library_ || library_->isIdle();
}

void PatientsViewController::setAddButtonEnabled(bool enabled) { addButton_->setEnabled(enabled); }

bool PatientsViewController::addButtonEnabled() const { return addButton_->isEnabled(); }

// ---- View life cycle ----

void PatientsViewController::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // showEvent stands in for the view life cycle: load once, then will-appear on every show.
  if (!viewLoaded_) viewDidLoad();
  viewWillAppear();
  // After the window is on screen, as the platform's did-appear.
  QTimer::singleShot(0, this, [this] { viewDidAppear(); });
}

void PatientsViewController::viewDidLoad() {
  if (viewLoaded_) return;
  viewLoaded_ = true;
  // News may show from the first appearance on; viewDidAppear turns this off when demo data
  // starts, so only the info page shows.
  canShowNews_ = true;
  // Without a library yet, setLibrary builds the fetch controller and refreshes once one arrives,
  // since viewLoaded_ is already set.
  if (!managedObjectContext_) return;
  fetchedResultsController();
  // Imports an earlier run left unfinished: retrievals cut off are deleted,
  // imports cut off after the retrieval run again.
  library_->sweepUnfinishedImports();
  reloadData();
}

void PatientsViewController::viewWillAppear() {
  // With the logo the button is the image's size plus 4 pixels on each side; without the resource
  // the title is plain text.
  if (const auto logo = platform::pathForResource("titleLogo", "png")) {
    const QPixmap pixmap(QString::fromStdString(*logo));
    titleButton_->setIcon(QIcon(pixmap));
    titleButton_->setIconSize(pixmap.size());
    titleButton_->setFixedSize(pixmap.size() + QSize(8, 8));
  } else {
    titleButton_->setText("Tavrin");
  }
}

void PatientsViewController::viewDidAppear() {
  // The deferred call is dropped when the screen is hidden before its first appearance; once it
  // has appeared, later calls run even while hidden.
  if (!isVisible() && !appeared_) return;
  appeared_ = true;
  // Demo data takes the first run: it starts, and the info page shows instead of the news.
  if (hasToAddDemoData()) {
    canShowNews_ = false;
    library_->startDemoData();
    showInfoView();
  } else if (canShowNews_) {
    // showNewsView still checks the news rule, so appearing does not always open a page.
    showNewsView();
  }
}

// ---- Table ----

std::shared_ptr<model::Series> PatientsViewController::seriesAt(int row) const {
  // Null while no fetch controller exists.
  return fetchedResultsController_ ? fetchedResultsController_->objectAtIndexPath(row) : nullptr;
}

// A series counts as transferring while it is fetched, imported or waiting in the queue; such rows
// cannot be opened or deleted.
bool PatientsViewController::isTransferring(const std::shared_ptr<model::Series>& series) const {
  return series && transferQueue_ &&
         (transferQueue_->currentlyFetchingSeries() == series || transferQueue_->isImporting(series) ||
          transferQueue_->isWaiting(series));
}

int PatientsViewController::numberOfRows() const {
  // The list has one section only.
  return fetchedResultsController_ ? fetchedResultsController_->numberOfObjectsInSection(0) : 0;
}

PatientCell* PatientsViewController::cellForRow(int row) const {
  QListWidgetItem* item = tableView_->item(row);
  // Null for a missing row or for a row widget of another kind.
  return item ? dynamic_cast<PatientCell*>(tableView_->itemWidget(item)) : nullptr;
}

void PatientsViewController::reloadData() {
  const int rows = numberOfRows();
  // Rows come and go here, not the user's highlight: nothing opens.
  const QSignalBlocker block(tableView_);
  while (tableView_->count() > rows) delete tableView_->takeItem(tableView_->count() - 1);
  // Each new cell's buttons look up their row from the item at click time, since rows shift as
  // series come and go.
  while (tableView_->count() < rows) {
    auto* item = new QListWidgetItem(tableView_);
    item->setSizeHint(QSize(0, kRowHeight));
    auto* cell = new PatientCell;
    connect(cell->deleteButton(), &QToolButton::clicked, this, [this, item] { confirmDeleteRow(tableView_->row(item)); });
    connect(cell->cancelButton(), &QToolButton::clicked, this,
            [this, item] { cancelTransfer(seriesAt(tableView_->row(item))); });
    connect(cell->retryButton(), &QToolButton::clicked, this,
            [this, item] { retryTransfer(seriesAt(tableView_->row(item))); });
    tableView_->setItemWidget(item, cell);
  }
  // Every row is reconfigured, not only the new ones, because transfer state and progress change
  // in place.
  for (int row = 0; row < rows; ++row) configureCell(cellForRow(row), row);
  // Selection and scrolling come last, once all rows match the fetch results.
  restoreSelection();
  scrollToNewRow();
}

void PatientsViewController::scrollToNewRow() {
  // A transfer that starts adds its row (at the top, newest first): it comes
  // into view once, however far the list is scrolled; later the user scrolls.
  std::set<const model::Series*> listed;
  int newRow = -1;
  for (int row = 0; row < numberOfRows(); ++row) {
    const model::Series* series = seriesAt(row).get();
    listed.insert(series);
    // The first series not listed on the previous pass is the new row; on the first pass the old
    // set is empty, so the initial rows scroll nowhere. Before {A, B} and now {C, A, B}: row 0 is
    // new.
    if (newRow < 0 && !listedSeries_.empty() && !listedSeries_.count(series)) newRow = row;
  }
  // The set is replaced on each pass, so a new row scrolls into view only once.
  listedSeries_ = std::move(listed);
  if (newRow >= 0) tableView_->scrollToItem(tableView_->item(newRow));
}

int PatientsViewController::rowOf(const std::shared_ptr<model::Series>& series) const {
  // Linear search by pointer identity; -1 for null or a series no longer listed.
  if (!series) return -1;
  for (int row = 0; row < numberOfRows(); ++row) {
    if (seriesAt(row) == series) return row;
  }
  return -1;
}

void PatientsViewController::restoreSelection() {
  // Rows move when series arrive or go: the highlight follows the series,
  // never the row number, so it always names what the viewer shows.
  const int row = rowOf(selectedSeries_.lock());
  const QSignalBlocker block(tableView_);
  if (row < 0) {
    selectedSeries_.reset();
    tableView_->clearSelection();
    tableView_->setCurrentRow(-1, QItemSelectionModel::Clear);
    return;
  }
  // The row is set only when the highlight differs, so an unchanged list is not selected again.
  if (tableView_->currentRow() != row || !tableView_->item(row)->isSelected())
    tableView_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

// Empty while the label is hidden, whatever text it last held.
QString PatientsViewController::statusText() const { return statusLabel_->isVisible() ? statusLabel_->text() : QString(); }

void PatientsViewController::showStatus(const QString& text) {
  statusLabel_->setText(text);
  // An empty text hides the line, which is how callers clear it.
  statusLabel_->setVisible(!text.isEmpty());
}

void PatientsViewController::configureCell(PatientCell* cell, int row) {
  const auto series = seriesAt(row);
  // A missing cell, or a row with no series, is left as it is.
  if (!cell || !series) return;
  cell->name()->setText(QString::fromStdString(model::displayPersonName(series->patientName().value_or(""))));
  // The image is scaled into the preview box keeping its aspect; a missing or null image clears
  // the box, so a cell now showing another series keeps no old picture.
  if (const auto preview = series->previewImage(); preview && !preview->isNull()) {
    cell->preview()->setPixmap(QPixmap::fromImage(preview->qimage()).scaled(
        cell->preview()->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
  } else {
    cell->preview()->clear();
  }
  cell->birthDate()->setText(birthDateText(series->patientBirthDate()));
  const int images = series->imageCount();
  // One image takes the singular form.
  cell->numImages()->setText(images == 1 ? tr("1 Image") : tr("%1 Images").arg(images));
  const QString info = PatientCell::seriesInfoText(series->seriesNumber(), localDate(series->seriesDate()),
                                                   localTime(series->seriesTime()));
  cell->seriesInfo()->setText(info);
  cell->seriesInfo()->setVisible(!info.isEmpty());

  // A failure reason replaces the description in red; otherwise the style sheet is cleared,
  // undoing the red once the row is retried.
  const auto failure = transferQueue_ ? transferQueue_->failureReason(series) : std::nullopt;
  if (failure) {
    cell->seriesDescription()->setText(tr("Transfer failed: %1").arg(QString::fromStdString(*failure)));
    cell->seriesDescription()->setStyleSheet("color: #c00;");
  } else {
    cell->seriesDescription()->setText(QString::fromStdString(series->seriesDescription().value_or("")));
    cell->seriesDescription()->setStyleSheet({});
  }

  const bool transferring = isTransferring(series);
  const bool waiting = transferQueue_ && transferQueue_->isWaiting(series);
  QString note = QString::fromStdString(series->importNote().value_or(""));
  // A resumed transfer's note replaces the import note, with a waiting hint while it is still
  // queued.
  if (transferQueue_ && transferQueue_->wasResumed(series))
    note = waiting ? tr("Resumed after the viewer was closed: waiting for its turn")
                   : tr("Resumed after the viewer was closed");
  cell->note()->setText(note);
  cell->note()->setVisible(!note.isEmpty());
  // Retry shows only on a failed row that is not in the queue again.
  cell->retryButton()->setVisible(failure && !transferring);

  // The stored progress is the fallback; the queue's live count takes its place while one is
  // known, and progressFraction turns it into a share of the image count.
  int progress = series->downloadProgress().value_or(0);
  if (transferQueue_) {
    if (const auto live = transferQueue_->liveProgress(series)) progress = *live;
  }
  const float fraction = model::progressFraction(progress, images);
  // Transferring rows are dimmed and show the bar in place of the description.
  updateCell(cell, !transferring, fraction);

  // Only the queue's own transfer can be stopped; a restarted import
  // finishes what is already on the device.
  cell->cancelButton()->setVisible(transferring && transferQueue_ &&
                                   (transferQueue_->currentlyFetchingSeries() == series || waiting));
  if (QListWidgetItem* item = tableView_->item(row)) {
    // Rows that willSelectRow refuses stay enabled but not selectable, so the highlight cannot
    // rest on them.
    const Qt::ItemFlags flags = Qt::ItemIsEnabled | (willSelectRow(row) ? Qt::ItemIsSelectable : Qt::NoItemFlags);
    item->setFlags(flags);
    // The height grows with the cell's own hint, for example when the note wraps onto more lines,
    // and is set only when it changes.
    const int height = std::max(kRowHeight, cell->sizeHint().height());
    if (item->sizeHint().height() != height) item->setSizeHint(QSize(0, height));
  }
  cell->deleteButton()->setVisible(editing_ && canEditRow(row));
}

void PatientsViewController::updateCell(PatientCell* cell, bool enabled, float progress) {
  // Half opacity on the preview, name, count and birth date marks a busy row.
  const double alpha = enabled ? 1.0 : 0.5;
  for (QWidget* w : {static_cast<QWidget*>(cell->preview()), static_cast<QWidget*>(cell->name()),
                     static_cast<QWidget*>(cell->numImages()), static_cast<QWidget*>(cell->birthDate())}) {
    PatientCell::setAlpha(w, alpha);
  }
  cell->seriesDescription()->setVisible(enabled);
  cell->progressView()->setVisible(!enabled);
  // The fraction is clamped to 0..1 and scaled to the bar's 0..1000 range: 0.25 gives 250.
  if (!enabled) cell->progressView()->setValue(static_cast<int>(std::clamp(progress, 0.0f, 1.0f) * 1000.0f));
}

bool PatientsViewController::canEditRow(int row) const {
  const auto series = seriesAt(row);
  // Only a listed series that is not transferring can be deleted.
  return series && !isTransferring(series);
}

void PatientsViewController::setEditing(bool editing) {
  editing_ = editing;
  editButton_->setText(editing ? tr("Done") : tr("Edit"));
  // Only the delete buttons change here; the rest of each cell waits for the next reloadData.
  for (int row = 0; row < tableView_->count(); ++row) {
    if (PatientCell* cell = cellForRow(row)) cell->deleteButton()->setVisible(editing_ && canEditRow(row));
  }
}

void PatientsViewController::confirmDeleteRow(int row) {
  const auto series = seriesAt(row);
  // Checked again here, as the row may have started a transfer since its button was shown.
  if (!series || !canEditRow(row)) return;
  const QString name = QString::fromStdString(model::displayPersonName(series->patientName().value_or("")));
  const QString description = QString::fromStdString(series->seriesDescription().value_or(""));
  // The description is added after a comma only when it is not empty.
  auto* box = new QMessageBox(QMessageBox::Question, tr("Delete Series"),
                              tr("Delete %1%2 (%3) from this device?")
                                  .arg(name, description.isEmpty() ? QString() : QString(", ") + description,
                                       series->imageCount() == 1 ? tr("1 image")
                                                                 : tr("%1 images").arg(series->imageCount())),
                              QMessageBox::NoButton, this);
  box->setObjectName("confirmDelete");
  box->setInformativeText(tr("Its images are removed; it can be fetched from the PACS again."));
  auto* remove = box->addButton(tr("Delete"), QMessageBox::DestructiveRole);
  remove->setObjectName("confirmDeleteButton");
  box->addButton(QMessageBox::Cancel);
  // Cancel is the default, so Return does not delete.
  box->setDefaultButton(QMessageBox::Cancel);
  // The box deletes itself on close; open() does not block, so the choice arrives through
  // buttonClicked.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The row may have moved while the dialog was open: delete by identity.
  std::weak_ptr<model::Series> weak = series;
  connect(box, &QMessageBox::buttonClicked, this, [this, remove, weak](QAbstractButton* button) {
    if (button != remove) return;
    const int current = rowOf(weak.lock());
    // A series that is gone by now gives -1, and nothing is deleted.
    if (current >= 0) commitDeleteRow(current);
  });
  box->open();
}

void PatientsViewController::commitDeleteRow(int row) {
  const auto series = seriesAt(row);
  // The checks repeat because the series may have begun transferring while the dialog was open.
  if (!series || !canEditRow(row)) return;
  deleteSeries(series);
}

bool PatientsViewController::willSelectRow(int row) const {
  const auto series = seriesAt(row);
  // The same test sets each item's selectable flag in configureCell.
  if (!series || isTransferring(series)) return false;
  // A failed transfer has nothing to show.
  return !(transferQueue_ && transferQueue_->failureReason(series));
}

void PatientsViewController::setDetailViewController(viewer::DetailViewController* detail) {
  detailViewController_ = detail;
  if (detail) detail->takeViewerKeysFrom(tableView_);
}

void PatientsViewController::followHighlight(int row) {
  // The highlight names what the viewer shows: moving it (the arrow keys)
  // opens that series; a row that cannot open yet does not keep it.
  if (!detailViewController_ || row < 0 || seriesAt(row) == selectedSeries_.lock()) return;
  if (willSelectRow(row)) {
    didSelectRow(row);
  } else {
    // A row that cannot open sends the highlight back to the series that is shown.
    restoreSelection();
  }
}

void PatientsViewController::didSelectRow(int row) {
  const auto series = seriesAt(row);
  if (!series) return;
  selectedSeries_ = series;
  // selectedSeries_ is set first, so the currentRowChanged this fires finds the series already
  // selected and followHighlight stops.
  tableView_->setCurrentRow(row);
  if (detailViewController_) {
    createViewerStateIfNeededFor(series);
    detailViewController_->setShownSeries(series);
  } else {
    // Without a split viewer, the phone viewer is pushed and reads the current row in
    // prepareForSegue.
    performSegue("ShowSeries");
  }
}

// ---- Storage ----

std::string PatientsViewController::getDocumentsDirectory() { return platform::documentsDirectory(); }

std::string PatientsViewController::getSeriesStoragePath(const model::Series& series) {
  return library::TransferQueue::getSeriesStoragePath(series);
}

void PatientsViewController::deleteSeriesData(const std::shared_ptr<model::Series>& series) {
  if (transferQueue_) transferQueue_->deleteSeriesData(series);
}

void PatientsViewController::deleteSeries(const std::shared_ptr<model::Series>& series) {
  // The queue refuses while an import of the series runs, and lets the
  // viewer go of it first.
  if (library_) library_->deleteSeries(series);
}

// ---- Transitions ----

void PatientsViewController::performSegue(const std::string& identifier) {
  if (identifier == "ShowSeries") {
    // The nearest NavigationController among the ancestors takes the viewer; with none, the viewer
    // is prepared but not shown.
    NavigationController* navigation = nullptr;
    for (QWidget* w = parentWidget(); w && !navigation; w = w->parentWidget())
      navigation = dynamic_cast<NavigationController*>(w);
    // The phone viewer is made once and reused for every series.
    if (!phoneDetail_) {
      phoneDetail_ = new viewer::DetailViewController;
      phoneViewer_ = makePhoneViewer(phoneDetail_, this);
    }
    prepareForSegue(identifier, phoneDetail_);
    if (navigation) navigation->pushViewController(phoneViewer_);
  } else if (identifier == "AddPatient") {
    auto* search = new PacsSearchViewController;
    prepareForSegue(identifier, search);
    present(search);
  } else if (identifier == "showInfoView") {
    auto* info = new InfoViewController;
    prepareForSegue(identifier, info);
    present(info);
  } else if (identifier == "showNewsView") {
    // Shown only once the page has loaded: without a network nothing pops up.
    if (loadingNews_) return;
    // The page is made hidden as a child and kept in loadingNews_, which stops a second load until
    // the first reports.
    auto* news = new NewsViewController(this);
    news->hide();
    prepareForSegue(identifier, news);
    loadingNews_ = news;
    news->setLoadHandler([this, news](NewsViewController::LoadState state) {
      loadingNews_ = nullptr;
      // A page that did not load is dropped without a record; only a loaded page records the
      // showing and opens.
      if (state != NewsViewController::LoadState::Loaded) {
        news->deleteLater();
        return;
      }
      NewsRule::recordShowing(platform::UserDefaults::standard(), platform::applicationVersion(),
                              std::chrono::system_clock::now());
      present(news);
    });
  }
}

NavigationController* PatientsViewController::navigation() const {
  // Only a phone pushes pages; other idioms get null and present modally.
  if (platform::idiom() != platform::Idiom::Phone) return nullptr;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget())
    if (auto* navigation = dynamic_cast<NavigationController*>(w)) return navigation;
  return nullptr;
}

void PatientsViewController::present(QWidget* screen) {
  NavigationController* nav = navigation();
  if (!nav) {
    modal_.presentModalViewController(screen);
    return;
  }
  // One pushed page at a time: an earlier one goes first.
  dismissPresented();
  // Clearing the window flags turns a dialog into a plain child for the navigation stack.
  screen->setWindowFlags(Qt::Widget);  // a page, even when made as a dialog
  pushedPage_ = screen;
  nav->pushViewController(screen);
  screen->show();
}

void PatientsViewController::dismissPresented() {
  if (!pushedPage_) {
    // With no pushed page, the modal presenter dismisses its screen, if it has one.
    modal_.dismissModalViewController();
    return;
  }
  QWidget* page = pushedPage_;
  pushedPage_ = nullptr;
  // The page is popped only if it is still on top; it is deleted later in either case.
  if (NavigationController* nav = navigation(); nav && nav->topViewController() == page) nav->popViewController();
  page->deleteLater();
}

QWidget* PatientsViewController::presentedViewController() const {
  return pushedPage_ ? pushedPage_.data() : modal_.presentedViewController();
}

void PatientsViewController::showSettings() {
  if (!navigation()) {
    SettingsViewController::present(this);
    return;
  }
  auto* page = new SettingsViewController;
  // Saved or cancelled, the page goes back to the list.
  connect(page, &QDialog::finished, this, [this, page] {
    // Only the page still held in pushedPage_ is dismissed, so a page already replaced does not
    // take the current one down.
    if (pushedPage_ == page) dismissPresented();
  });
  present(page);
}

void PatientsViewController::prepareForSegue(const std::string& identifier, QWidget* destination) {
  if (identifier == "ShowSeries") {
    auto* detail = dynamic_cast<viewer::DetailViewController*>(destination);
    // The current row, not selectedSeries_, picks what the phone viewer shows.
    const auto selected = tableView_->currentRow();
    const auto series = seriesAt(selected);
    if (!detail || !series) return;
    createViewerStateIfNeededFor(series);
    detail->setShownSeries(series);
  } else if (identifier == "AddPatient") {
    if (auto* search = dynamic_cast<PacsSearchViewController*>(destination)) {
      search->setDelegate(this);
      search->setManagedObjectContext(managedObjectContext_);
    }
  } else if (identifier == "showInfoView") {
    if (auto* info = dynamic_cast<InfoViewController*>(destination)) info->setDelegate(this);
  } else if (identifier == "showNewsView") {
    if (auto* news = dynamic_cast<NewsViewController*>(destination)) news->setDelegate(this);
  }
}

void PatientsViewController::showInfoView() { performSegue("showInfoView"); }

void PatientsViewController::showNewsView() {
  auto& defaults = platform::UserDefaults::standard();
  const std::string version = platform::applicationVersion();
  const auto now = std::chrono::system_clock::now();
  // Both the user's setting and the due rule must allow it; the rule weighs the app version and
  // the current time.
  if (!NewsRule::isEnabled(defaults) || !NewsRule::isDue(defaults, version, now)) return;
  performSegue("showNewsView");  // records the showing once the page is shown
}

void PatientsViewController::showAlert(const std::string& title, const std::string& message,
                                       const std::string& button) {
  // The title stays in lastAlertTitle_ even after the box closes.
  lastAlertTitle_ = title;
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                              QMessageBox::NoButton, this);
  box->setObjectName("alert");
  box->addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// ---- Delegates ----

void PatientsViewController::pacsSearchViewControllerDidCancel(PacsSearchViewController*) { dismissPresented(); }

void PatientsViewController::pacsSearchViewControllerDidSave(PacsSearchViewController*,
                                                             std::shared_ptr<model::Series> series) {
  dismissPresented();
  // The search screen closes first, even when nothing can be queued.
  if (!transferQueue_ || !series) return;
  const auto result = transferQueue_->appendSeries(series);
  const QString name = QString::fromStdString(model::displayPersonName(series->patientName().value_or("")));
  // A refused series shows nothing here and leaves the earlier status in place.
  switch (result.admission) {
    case library::TransferQueue::Admission::AlreadyInLibrary:
      // One record per series: the one there is opened instead.
      showStatus(tr("%1 is already in the library.").arg(name));
      // If the existing series is not listed, openExisting opens nothing.
      openExisting(result.existing);
      break;
    case library::TransferQueue::Admission::AlreadyQueued:
      showStatus(tr("%1 is already waiting for its transfer.").arg(name));
      break;
    case library::TransferQueue::Admission::Queued:
      showStatus({});
      break;
    case library::TransferQueue::Admission::Refused:
      break;
  }
}

void PatientsViewController::openExisting(const std::shared_ptr<model::Series>& series) {
  const int row = rowOf(series);
  if (row < 0) return;
  // A row that cannot open still gets the highlight through selectedSeries_, and is scrolled into
  // view.
  if (willSelectRow(row)) {
    didSelectRow(row);
  } else {
    selectedSeries_ = series;
    restoreSelection();
  }
  if (QListWidgetItem* item = tableView_->item(row)) tableView_->scrollToItem(item);
}

void PatientsViewController::infoViewControllerDidClose(InfoViewController*) { dismissPresented(); }

void PatientsViewController::newsViewControllerDidClose(NewsViewController*) { dismissPresented(); }

// Nothing is needed before a change; the whole list reloads after it.
void PatientsViewController::controllerWillChangeContent(model::FetchedResultsController&) {}

void PatientsViewController::controllerDidChangeContent(model::FetchedResultsController&) { reloadData(); }

}  // namespace screens
