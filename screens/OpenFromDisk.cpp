/*
 * Opens DICOM images from disk into the library. A path reaches open() from the Open… menu, a drop
 * on the list or the command line, and a worker thread scans it. scanFinished then shows
 * FoundSeriesDialog, or, without a chooser, takes every series the library lacks. importChosen
 * copies the series on a second worker, and importFinished reports the results. Workers talk to
 * the main thread only through queued calls, busy_ and the chooser keep a second open out, and
 * endWork joins each worker before the next one starts.
 */
#include "screens/OpenFromDisk.h"

#include <QAbstractItemView>
#include <QDate>
#include <QTime>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "library/Library.h"
#include "library/TransferQueue.h"
#include "model/FetchedResultsController.h"
#include "model/PersonName.h"
#include "model/Series.h"
#include "platform/Log.h"
#include "screens/PatientsViewController.h"

namespace screens {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// "yyyyMMdd" from a header, shown as the library shows dates.
QString dateText(const std::string& yyyymmdd) {
  // A value that is not a valid eight-digit date gives an empty cell rather than garbage.
  const QDate date = QDate::fromString(qs(yyyymmdd), "yyyyMMdd");
  return date.isValid() ? QLocale().toString(date, "dd-MMM-yyyy") : QString();
}

std::vector<std::string> localPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  // Only local files count: remote links are dropped, and a drag carrying only them offers nothing
  // to open.
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

}  // namespace

// ---- The chooser ----

FoundSeriesDialog::FoundSeriesDialog(const import::ScanResult& scan,
                                     const std::function<bool(const std::string&)>& known, QWidget* parent)
    : QDialog(parent),
      table_(new QTableWidget(static_cast<int>(scan.series.size()), ColumnCount, this)),
      skipped_(new QLabel(this)),
      importButton_(new QPushButton(tr("Import"), this)) {
  setObjectName("foundSeriesDialog");
  setWindowTitle(tr("Series found"));
  table_->setObjectName("foundSeriesTable");
  // Header labels follow the Column enum, with Status left blank because it holds only the "Open"
  // button.
  table_->setHorizontalHeaderLabels(
      {tr("Patient"), tr("Birth date"), tr("Date"), tr("Description"), tr("Modality"), tr("Images"), QString(),
       tr("Series")});
  // The series number next to the description: rows of one patient are told
  // apart by number, date and time.
  table_->horizontalHeader()->moveSection(SeriesNumber, Description);
  // Only the visual order changes: cells are still set and read by their logical Column index.
  table_->verticalHeader()->hide();
  table_->setSelectionMode(QAbstractItemView::NoSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setSectionResizeMode(Description, QHeaderView::Stretch);
  // Row numbers equal indices into scan.series, which chosen() hands back for importChosen to look
  // up.
  for (int row = 0; row < table_->rowCount(); ++row) {
    const auto& series = scan.series[std::size_t(row)];
    fillRow(row, series, known(series.seriesInstanceUID));
  }
  table_->resizeColumnsToContents();
  // Ticking or unticking a box changes its item, so the Import button follows the ticks.
  connect(table_, &QTableWidget::itemChanged, this, [this] { updateImportButton(); });

  skipped_->setObjectName("skippedLabel");
  skipped_->setText(qs(import::describeSkipped(scan.skipped)));
  // describeSkipped gives an empty text when nothing was left out, and the label is then hidden.
  skipped_->setVisible(!skipped_->text().isEmpty());
  skipped_->setWordWrap(true);

  importButton_->setObjectName("importButton");
  importButton_->setDefault(true);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(importButton_, QDialogButtonBox::AcceptRole);
  buttons->addButton(QDialogButtonBox::Cancel);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addWidget(skipped_);
  layout->addWidget(buttons);
  resize(760, 360);
  // Called once here so Import starts disabled when every row is already known.
  updateImportButton();
}

void FoundSeriesDialog::fillRow(int row, const import::FoundSeries& series, bool known) {
  auto* patient = new QTableWidgetItem(qs(model::displayPersonName(series.patientName)));
  // A series the library has is not offered again.
  patient->setFlags(known ? Qt::ItemIsEnabled : Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  // New rows start ticked and known rows unticked without a box, so chosen() can never return a
  // known row.
  patient->setCheckState(known ? Qt::Unchecked : Qt::Checked);
  table_->setItem(row, Patient, patient);
  table_->setItem(row, BirthDate, new QTableWidgetItem(dateText(series.birthDate)));
  QString when = dateText(series.date);
  // Only hours and minutes are kept: a time of "143012.5" loses its fraction, is cut to "1430" and
  // shows as 14:30; it is added only when the date is valid too.
  const QTime time = QTime::fromString(qs(series.time).section('.', 0, 0).left(4), "HHmm");
  if (!when.isEmpty() && time.isValid()) when += " " + time.toString("HH:mm");
  table_->setItem(row, Date, new QTableWidgetItem(when));
  // A series number of 0 or less leaves the cell empty.
  if (series.seriesNumber > 0) {
    auto* number = new QTableWidgetItem(QString::number(series.seriesNumber));
    number->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table_->setItem(row, SeriesNumber, number);
  }
  table_->setItem(row, Description, new QTableWidgetItem(qs(series.description)));
  table_->setItem(row, Modality, new QTableWidgetItem(qs(series.modality)));
  auto* images = new QTableWidgetItem(QString::number(series.imageCount()));
  images->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  table_->setItem(row, Images, images);
  if (!known) return;
  auto* open = new QPushButton(tr("In the library: Open"), table_);
  open->setObjectName("openExisting");
  const std::string uid = series.seriesInstanceUID;
  connect(open, &QPushButton::clicked, this, [this, uid] {
    // The chooser is rejected first, so nothing is imported, and only then is the stored series
    // opened.
    reject();
    if (openHandler_) openHandler_(uid);
  });
  table_->setCellWidget(row, Status, open);
}

std::vector<std::size_t> FoundSeriesDialog::chosen() const {
  std::vector<std::size_t> rows;
  for (int row = 0; row < table_->rowCount(); ++row) {
    const QTableWidgetItem* item = table_->item(row, Patient);
    // Rows without a box (known series) are skipped even though their item exists.
    if (item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked)
      rows.push_back(std::size_t(row));
  }
  return rows;
}

// Import is enabled only while at least one row is ticked.
void FoundSeriesDialog::updateImportButton() { importButton_->setEnabled(!chosen().empty()); }

// ---- Opening ----

OpenFromDisk::OpenFromDisk(PatientsViewController* list)
    : QObject(list), list_(list), openButton_(new QToolButton(list)) {
  // Parented to the list, this object and its button go when the list does.
  openButton_->setObjectName("openFromDiskButton");
  openButton_->setText(tr("Open…"));
  openButton_->setToolTip(tr("Open DICOM images from a folder, a CD or USB stick (DICOMDIR) or an archive"));
  // InstantPopup makes a press open the menu at once, with no default action.
  openButton_->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(openButton_);
  menu->addAction(tr("Folder…"), this, [this] { chooseFolder(); });
  menu->addAction(tr("DICOMDIR or Archive…"), this, [this] { chooseFile(); });
  openButton_->setMenu(menu);
}

OpenFromDisk::~OpenFromDisk() {
  // The worker posts nothing after this: its results would find no object.
  if (worker_.joinable()) {
    // The scan or copy is asked to stop before the join waits for it.
    worker_.request_stop();
    worker_.join();
  }
}

void OpenFromDisk::installDropTarget(QAbstractItemView* view) {
  // Item views receive drag events on their viewport, so the filter is installed there and both
  // accept drops.
  view->setAcceptDrops(true);
  view->viewport()->setAcceptDrops(true);
  view->viewport()->installEventFilter(this);
}

bool OpenFromDisk::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      // A drag is accepted only when it carries local paths and no open is under way; otherwise
      // the view handles it as usual.
      if (localPaths(drag->mimeData()).empty() || isBusy()) return QObject::eventFilter(watched, event);
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      auto paths = localPaths(drop->mimeData());
      // A drop is accepted even while busy, and open() then ignores it.
      if (paths.empty()) return QObject::eventFilter(watched, event);
      drop->acceptProposedAction();
      open(std::move(paths));
      return true;
    }
    default:
      return QObject::eventFilter(watched, event);
  }
}

void OpenFromDisk::chooseFolder() {
  const QString folder = QFileDialog::getExistingDirectory(list_, tr("Open a Folder of DICOM Images"));
  // An empty name means the dialog was cancelled, and nothing is opened.
  if (!folder.isEmpty()) open({folder.toStdString()});
}

void OpenFromDisk::chooseFile() {
  const QString file = QFileDialog::getOpenFileName(
      list_, tr("Open a DICOMDIR or an Archive"), QString(),
      tr("DICOMDIR and archives (DICOMDIR dicomdir *.zip *.tar *.tgz *.tar.gz *.tar.bz2 *.tar.xz *.7z *.iso);;"
         "All files (*)"));
  if (!file.isEmpty()) open({file.toStdString()});
}

// Busy while a worker runs and while the chooser is shown, because the chooser's copy has not
// started yet.
bool OpenFromDisk::isBusy() const { return busy_ || chooser_; }

bool OpenFromDisk::open(std::vector<std::string> paths, bool chooseSeries) {
  // Refused while busy, for no paths, or when the list has no transfer queue to hand series to.
  if (isBusy() || paths.empty() || !list_->transferQueue()) return false;
  busy_ = true;
  choose_ = chooseSeries;
  showProgress(tr("Looking for images…"));
  // The worker runs the scan off the main thread and posts its result back with a queued call, so
  // scanFinished runs on this object's thread.
  worker_ = std::jthread([this, paths = std::move(paths)](std::stop_token stop) {
    import::DiskScan scan(stop, [this](int done, int total) { postProgress(done, total); });
    auto result = std::make_shared<import::ScanResult>(scan.scan(paths));
    QMetaObject::invokeMethod(this, [this, result] { scanFinished(result); }, Qt::QueuedConnection);
  });
  return true;
}

QProgressDialog* OpenFromDisk::progressDialog() const { return progress_; }

void OpenFromDisk::cancel() {
  if (worker_.joinable()) worker_.request_stop();
}

void OpenFromDisk::scanFinished(std::shared_ptr<import::ScanResult> scan) {
  endWork();
  // endWork runs first, so busy_ is clear and the progress gone whatever the outcome.
  if (scan->outcome.kind == platform::OutcomeKind::Cancelled) return reportOpened({{}, tr("Cancelled")});
  if (!scan->outcome) {
    showMessage(tr("Nothing to Open"), qs(scan->outcome.message));
    return reportOpened({{}, qs(scan->outcome.message)});
  }
  if (scan->series.empty()) {
    QString text = tr("No CT or MR images were found.");
    if (const std::string skipped = import::describeSkipped(scan->skipped); !skipped.empty())
      text += "\n" + qs(skipped) + ".";
    showMessage(tr("Nothing to Open"), text);
    return reportOpened({{}, text});
  }
  if (!choose_) {
    // Named on the command line: all of it, what the library holds already
    // opened rather than imported again.
    std::vector<std::size_t> rows;
    knownFound_.clear();
    // For example, with three series where the first is in the library, knownFound_ holds the
    // first UID and rows holds 1 and 2.
    for (std::size_t i = 0; i < scan->series.size(); ++i) {
      if (isKnown(scan->series[i].seriesInstanceUID)) {
        knownFound_.push_back(scan->series[i].seriesInstanceUID);
      } else {
        rows.push_back(i);
      }
    }
    // When everything is known already, nothing is copied and the found series are reported at
    // once.
    if (rows.empty()) return reportOpened({knownFound_, {}});
    importChosen(scan, rows);
    // importChosen sets busy_ only when it starts a copy; still false means the cache limit
    // stopped it.
    if (!busy_) reportOpened({knownFound_, tr("The cache limit is reached.")});
    return;
  }
  auto* chooser = new FoundSeriesDialog(*scan, [this](const std::string& uid) { return isKnown(uid); }, list_);
  chooser_ = chooser;
  chooser->setAttribute(Qt::WA_DeleteOnClose);
  chooser->setWindowModality(Qt::WindowModal);
  // Opening a known series from the chooser bypasses any import.
  chooser->setOpenHandler([this](const std::string& uid) { openStoredSeries(uid); });
  // The scan (with an archive's extraction folder) lives as long as the
  // chooser, and on through the copy of what was chosen.
  connect(chooser, &QDialog::finished, this, [this, chooser, scan](int result) {
    chooser_ = nullptr;
    if (result == QDialog::Accepted) importChosen(scan, chooser->chosen());
  });
  // open() shows the chooser window-modal and returns at once; the result arrives through
  // finished.
  chooser->open();
}

void OpenFromDisk::importChosen(const std::shared_ptr<import::ScanResult>& scan,
                                const std::vector<std::size_t>& rows) {
  // No rows means there is nothing to copy.
  if (rows.empty()) return;
  auto* queue = list_->transferQueue();
  // The same cache limit as before a search.
  if (list_->seriesLibrary()->applyCacheLimit() == library::Housekeeping::CacheLimit::LimitReached) {
    showMessage(tr("Cache Limit Reached"),
                tr("Please delete some patients in order to clear the cache or increase the cache limit in the app "
                   "settings."));
    // Returns with busy_ still false, which scanFinished reads as the cache limit having been
    // reached.
    return;
  }
  std::vector<import::FoundSeries> chosen;
  // The chosen series are copied out of the scan so the worker works on its own list.
  for (const std::size_t row : rows) chosen.push_back(scan->series[row]);
  busy_ = true;
  showProgress(tr("Copying images…"));
  // The worker holds the queue through a shared pointer, and holds the scan too, so neither goes
  // while it copies.
  std::shared_ptr<library::TransferQueue> shared = queue->shared_from_this();
  worker_ = std::jthread([this, shared, chosen = std::move(chosen), scan](std::stop_token stop) {
    import::DiskImport disk(shared);
    auto results = disk.run(chosen, stop, [this](int done, int total) { postProgress(done, total); });
    QMetaObject::invokeMethod(this, [this, results] { importFinished(results); }, Qt::QueuedConnection);
  });
}

void OpenFromDisk::importFinished(const std::vector<import::DiskImport::SeriesResult>& results) {
  endWork();
  QStringList problems;
  for (const auto& r : results) {
    // Queued and Cancelled are not problems; every other result is logged and listed with its UID
    // and image count.
    if (r.result == import::DiskImport::Result::Queued || r.result == import::DiskImport::Result::Cancelled) continue;
    platform::logf("open from disk: %s: %s", r.uid.c_str(), import::describe(r).c_str());
    const QString images = r.images == 1 ? tr("1 image") : tr("%1 images").arg(r.images);
    problems << tr("%1 (%2): %3").arg(qs(r.uid), images, qs(import::describe(r)));
  }
  if (!problems.isEmpty()) showMessage(tr("Some Series Were Not Imported"), problems.join("\n"));
  // The list reloads so that the series that were just queued appear.
  list_->reloadData();
  // Only chooser-less opens report, and reportOpened turns choose_ back on so that happens only
  // once.
  if (choose_) return;
  Opened opened{knownFound_, {}};
  for (const auto& r : results) {
    // Series already in the library count as opened alongside those just queued.
    if (r.result == import::DiskImport::Result::Queued || r.result == import::DiskImport::Result::AlreadyInLibrary)
      opened.uids.push_back(r.uid);
  }
  // With nothing to show, the problem is the list of failures, or Cancelled when there were none.
  if (opened.uids.empty()) opened.problem = problems.isEmpty() ? tr("Cancelled") : problems.join("\n");
  reportOpened(std::move(opened));
}

void OpenFromDisk::reportOpened(Opened opened) {
  if (choose_ || !openedHandler_) return;
  // Restoring choose_ makes any later report for this open return early, and the next open sets it
  // anew.
  choose_ = true;
  openedHandler_(opened);
}

void OpenFromDisk::showProgress(const QString& label) {
  progressLabel_ = label;
  done_ = 0;
  total_ = 0;
  // The dialog is made once per piece of work and reused when only its label changes.
  if (!progress_) {
    progress_ = new QProgressDialog(list_);
    progress_->setObjectName("openFromDiskProgress");
    progress_->setWindowModality(Qt::WindowModal);
    // With autoClose and autoReset off, reaching the maximum neither hides nor resets the dialog;
    // endWork closes it.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    // The dialog appears only when the work runs longer than 400 ms.
    progress_->setMinimumDuration(400);
    connect(progress_, &QProgressDialog::canceled, this, [this] { cancel(); });
  }
  progress_->setLabelText(label);
  // A range of 0 to 0 shows a busy indicator until the first count arrives.
  progress_->setRange(0, 0);
  progress_->setValue(0);
}

void OpenFromDisk::postProgress(int done, int total) {
  done_ = done;
  total_ = total;
  // At most one update waits for the main thread.
  if (progressPosted_.exchange(true)) return;
  QMetaObject::invokeMethod(this, [this] { showProgressValue(); }, Qt::QueuedConnection);
}

void OpenFromDisk::showProgressValue() {
  // The flag is cleared before reading, so a count arriving later posts a fresh update.
  progressPosted_ = false;
  // An update queued before endWork can still arrive after it, and is dropped.
  if (!progress_ || !busy_) return;
  const int total = total_, done = done_;
  if (total > 0) {
    progress_->setRange(0, total);
    progress_->setValue(done);
    const QString files = total == 1 ? tr("1 file") : tr("%1 files").arg(total);
    // For example, "Copying images… 12 of 40 files".
    progress_->setLabelText(tr("%1 %2 of %3").arg(progressLabel_, QString::number(done), files));
  } else {
    progress_->setRange(0, 0);
  }
}

void OpenFromDisk::endWork() {
  busy_ = false;
  // Called only from the result the worker posted, so the join does not wait long.
  if (worker_.joinable()) worker_.join();  // it has posted its result: ends at once
  if (progress_) {
    progress_->close();
    progress_->deleteLater();
    // Cleared so that the next showProgress builds a new dialog.
    progress_ = nullptr;
  }
}

bool OpenFromDisk::isKnown(const std::string& uid) const {
  auto* queue = list_->transferQueue();
  // Without a transfer queue nothing is known; otherwise DiskImport decides, covering series in
  // the library or on their way.
  return queue && import::DiskImport(queue->shared_from_this()).isKnown(uid);
}

void OpenFromDisk::openStoredSeries(const std::string& uid) {
  auto* results = list_->fetchedResultsController();
  for (int row = 0; results && row < list_->numberOfRows(); ++row) {
    const auto series = results->objectAtIndexPath(row);
    // A series with no UID never matches.
    if (!series || series->seriesInstanceUID().value_or("") != uid) continue;
    // willSelectRow refuses a row whose import is not complete, so the series is opened only once
    // it can be shown.
    if (list_->willSelectRow(row)) {
      list_->didSelectRow(row);
    } else {
      showMessage(tr("Not Ready"), tr("This series is still being imported; it opens once its row is complete."));
    }
    return;
  }
  // Reached when no list row has the UID yet, e.g. a series still waiting in the queue.
  showMessage(tr("Not Ready"), tr("This series is waiting to be imported; it opens once its row is complete."));
}

void OpenFromDisk::showMessage(const QString& title, const QString& text) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, list_);
  box->setObjectName("openFromDiskMessage");
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() does not block; the box deletes itself once closed.
  box->open();
}

}  // namespace screens
