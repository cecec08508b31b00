/*
 * Qt search screen with an archive menu, a name field, a birth-date field with a calendar, a
 * header and a list of result cells. Return in the name field (two letters or more) or Search in a
 * date picker calls startPacsSearch, which normalises both fields and starts a background
 * PacsSearch. The search's change handler posts reloadData to the main thread, and reloadData
 * rebuilds every row from the latest snapshot and the library's complete series. A click or Enter
 * on a row hands that series to the delegate once, guarded by handedOver_. Birth-date entry
 * depends on the idiom: a phone gets a black overlay with a calendar, and other idioms type the
 * date or open a calendar popup.
 */
#include "screens/PacsSearchViewController.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QFocusEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "library/TransferQueue.h"
#include "model/ManagedObjectContext.h"
#include "model/PersonName.h"
#include "model/Series.h"
#include "pacs/Archives.h"
#include "platform/Idiom.h"
#include "platform/Resources.h"
#include "platform/Threads.h"
#include "screens/PatientCell.h"

namespace screens {

namespace {

// A spinning activity indicator (white arcs on the dark header).
class ActivityIndicatorView : public QWidget {
 public:
  explicit ActivityIndicatorView(QWidget* parent) : QWidget(parent) {
    // Twelve steps at 80 ms each make one full turn every 960 ms.
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      step_ = (step_ + 1) % 12;
      update();
    });
  }
  void startAnimating() { timer_.start(); }
  void stopAnimating() { timer_.stop(); }
  bool isAnimating() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = std::min(width(), height()) / 2.0;
    for (int i = 0; i < 12; ++i) {
      QColor color(Qt::white);
      // The arc just behind step is the most opaque (offset 11 gives alpha 1.0) and the arc at
      // step the faintest (0.15). With step 0, arc 11 is the most opaque and arc 0 the faintest;
      // each arc is drawn 30 degrees on from the last.
      color.setAlphaF(0.15 + 0.85 * ((12 + i - step_) % 12) / 11.0);
      // The pen is a fifth of the radius wide but at least 1.5, and each arc runs from 45% to 90%
      // of the radius.
      painter.setPen(QPen(color, std::max(1.5, radius / 5), Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(0, -radius * 0.45), QPointF(0, -radius * 0.9));
      painter.rotate(30);
    }
  }

 private:
  QTimer timer_;
  int step_ = 0;
};

const QPixmap& placeholderImage() {
  // Loaded once, on first call. A missing resource gives a null pixmap, which then scales to
  // nothing.
  static const QPixmap pixmap = [] {
    const auto path = platform::pathForResource("TavrinIcon72x72", "png");
    return path ? QPixmap(QString::fromStdString(*path)) : QPixmap();
  }();
  return pixmap;
}

QString birthDateCellText(const model::Series& series) {
  const auto date = series.patientBirthDate();
  // Prefixed with an asterisk, as in "*13-Sep-1979" in an English locale; empty when the PACS gave
  // no birth date.
  return date ? QString("*%1").arg(guiDateFromDate(*date)) : QString();
}

// Study date, patient ID and sex, as far as the PACS gave them.
QString detailsText(const model::Series& series, bool inLibrary) {
  QStringList parts;
  if (inLibrary) parts << QObject::tr("In the library");
  if (const auto date = series.studyDate()) parts << QObject::tr("Study %1").arg(guiDateFromDate(*date));
  if (const auto id = series.patientID(); id && !id->empty())
    parts << QObject::tr("ID %1").arg(QString::fromStdString(*id));
  if (const auto sex = series.patientSex(); sex && !sex->empty()) parts << QString::fromStdString(*sex);
  // With no parts the join is empty, and reloadData then hides the details label.
  return parts.join(QString::fromUtf8(" \u00b7 "));
}

constexpr const char* kOneLetterHint =
    "Type at least two letters of the name: one letter would match too many patients.";

}  // namespace

PacsSearchViewController::PacsSearchViewController(QWidget* parent) : QWidget(parent) {
  setWindowTitle(tr("Search PACS"));
  resize(360, 640);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* bar = new QToolBar(this);
  auto* cancelAction = bar->addAction(tr("Cancel"));
  cancelAction->setObjectName("cancel");
  // Cancel only tells the delegate; a running search goes on until a newer one or the destructor
  // supersedes it.
  connect(cancelAction, &QAction::triggered, this, [this] { cancel(); });
  auto* title = new QLabel(tr("Search PACS"), bar);
  title->setAlignment(Qt::AlignCenter);
  title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addWidget(title);
  layout->addWidget(bar);

  auto* form = new QWidget(this);
  auto* formLayout = new QVBoxLayout(form);
  patientNameTextField_ = new QLineEdit(form);
  patientNameTextField_->setObjectName("patientNameTextField");
  patientNameTextField_->setPlaceholderText(tr("Patient name"));
  patientNameTextField_->setClearButtonEnabled(true);
  patientBirthDateTextField_ = new QLineEdit(form);
  patientBirthDateTextField_->setObjectName("patientBirthDateTextField");
  // textFieldShouldBeginEditing recognises the date field by this property.
  patientBirthDateTextField_->setProperty("tag", kBirthDateFieldTag);
  // The example date is formatted in the current locale, so the hint matches what the parser
  // accepts.
  patientBirthDateTextField_->setPlaceholderText(tr("Birth date (%1 or YYYY-MM-DD)")
                                                     .arg(guiDateFromDate(QDate(1979, 9, 13))));
  // A phone picks the date from an overlay (no keyboard); elsewhere the date
  // is typed or picked from the calendar beside the field.
  const bool phone = platform::idiom() == platform::Idiom::Phone;
  // Read-only on a phone so no keyboard appears; the overlay writes into the field instead.
  patientBirthDateTextField_->setReadOnly(phone);
  patientBirthDateTextField_->installEventFilter(this);
  connect(patientBirthDateTextField_, &QLineEdit::editingFinished, this, [this] { birthDateEditingFinished(); });
  // The text is normalised before the search reads it, whatever order Qt emits editingFinished and
  // returnPressed in on Return.
  connect(patientBirthDateTextField_, &QLineEdit::returnPressed, this, [this] {
    birthDateEditingFinished();
    startPacsSearch();
  });
  birthDatePickerButton_ = new QToolButton(form);
  birthDatePickerButton_->setObjectName("birthDatePickerButton");
  birthDatePickerButton_->setText(tr("Calendar"));
  birthDatePickerButton_->setToolTip(tr("Pick the birth date"));
  // On a phone the button opens the date overlay, as a touch on the field does.
  connect(birthDatePickerButton_, &QToolButton::clicked, this, [this, phone] {
    if (phone)
      textFieldShouldBeginEditing(patientBirthDateTextField_);
    else
      showBirthDatePicker();
  });
  auto* birthRow = new QHBoxLayout;
  birthRow->addWidget(patientBirthDateTextField_, 1);
  birthRow->addWidget(birthDatePickerButton_);
  archiveMenu_ = new QComboBox(form);
  archiveMenu_->setObjectName("archiveMenu");
  // Unlike reloadArchives, a pick of the first entry here passes its name, so later searches ask
  // that archive by name.
  connect(archiveMenu_, &QComboBox::currentIndexChanged, this, [this] {
    // A null name stands for all archives.
    const QVariant data = archiveMenu_->currentData();
    search_.setArchive(data.isNull() ? std::nullopt : std::optional<std::string>(data.toString().toStdString()));
  });
  formLayout->addWidget(archiveMenu_);
  formLayout->addWidget(patientNameTextField_);
  formLayout->addLayout(birthRow);
  // Called after archiveMenu_ exists and before the first search, so the search starts with the
  // menu's scope.
  reloadArchives();
  layout->addWidget(form);
  // Return in the name field goes through the two-letter rule of textFieldShouldReturn.
  connect(patientNameTextField_, &QLineEdit::returnPressed, this,
          [this] { textFieldShouldReturn(patientNameTextField_); });

  // Section header: the title, or the searching view.
  header_ = new QStackedWidget(this);
  header_->setFixedHeight(30);
  headerTitle_ = new QLabel(tr("Search Results"), header_);
  headerTitle_->setObjectName("headerTitle");
  headerTitle_->setWordWrap(true);
  headerTitle_->setContentsMargins(10, 0, 10, 0);
  header_->addWidget(headerTitle_);
  auto* searching = new QWidget(header_);
  searching->setObjectName("searchingView");
  searching->setAutoFillBackground(true);
  QPalette dark = searching->palette();
  dark.setColor(QPalette::Window, Qt::darkGray);
  dark.setColor(QPalette::WindowText, Qt::white);
  searching->setPalette(dark);
  auto* searchingLabel = new QLabel(tr("Searching..."), searching);
  searchingLabel->setObjectName("searchingLabel");
  searchingLabel->setGeometry(10, 5, 100, 20);
  auto* indicator = new ActivityIndicatorView(searching);
  indicator->setObjectName("activityIndicator");
  // The indicator's x is only a starting place; reloadData moves it past the label as the progress
  // text grows.
  indicator->setGeometry(120, 5, 20, 20);
  activityIndicator_ = indicator;
  header_->addWidget(searching);
  layout->addWidget(header_);

  table_ = new QListWidget(this);
  table_->setObjectName("table");
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(table_, 1);
  // One signal only: a click, however the desktop activates items. A
  // double click or a second click still hands the series over once.
  connect(table_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { didSelectRow(table_->row(item)); });
  // Enter on the highlighted result picks it too; a double click that
  // activates after its click hands over nothing more (didSelectRow).
  connect(table_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { didSelectRow(table_->row(item)); });

  // Results arrive on the search's thread; the table is redrawn on ours.
  const QPointer<PacsSearchViewController> self(this);
  search_.setChangeHandler([self] {
    platform::runOnMainThread([self] {
      if (self) self->reloadData();
    });
  });
  reloadData();
}

// Clearing the handler stops further posts; posts already queued are stopped by the QPointer
// check.
PacsSearchViewController::~PacsSearchViewController() {
  // The running search (if any) finishes without reaching this screen.
  search_.setChangeHandler(nullptr);
}

void PacsSearchViewController::setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) {
  // A copy is kept here for libraryUIDs, and the search gets its own.
  managedObjectContext_ = context;
  search_.setManagedObjectContext(std::move(context));
}

void PacsSearchViewController::cancel() {
  if (delegate_) delegate_->pacsSearchViewControllerDidCancel(this);
}

bool PacsSearchViewController::textFieldShouldReturn(QLineEdit* field) {
  field->clearFocus();
  if (field != patientNameTextField_) return true;
  // "Li" starts a search; " L " trims to one letter and shows the hint; empty text does nothing.
  if (field->text().trimmed().length() >= 2) {
    startPacsSearch();
  } else if (!field->text().trimmed().isEmpty()) {
    showHint(tr(kOneLetterHint));
  }
  return true;
}

void PacsSearchViewController::showHint(const QString& text) {
  hint_ = text;
  reloadData();
}

void PacsSearchViewController::birthDateEditingFinished() {
  QLineEdit* field = patientBirthDateTextField_;
  const QString text = field->text().trimmed();
  const auto date = parseGuiDate(text);
  // "1979-09-13" is rewritten as "13-Sep-1979" in an English locale.
  if (date) field->setText(guiDateFromDate(*date));  // one form, whatever was typed
  // Only text that is there but cannot be read turns red with a tooltip; clearing the field
  // removes both marks.
  const bool unreadable = !text.isEmpty() && !date;
  field->setStyleSheet(unreadable ? "color: #b00020;" : QString());
  field->setToolTip(unreadable ? tr("Not a date: type it as %1 or 1979-09-13").arg(guiDateFromDate(QDate(1979, 9, 13)))
                               : QString());
}

// Returns false for the date field, so the field never starts editing on its own; the overlay or
// popup writes into it instead.
bool PacsSearchViewController::textFieldShouldBeginEditing(QLineEdit* field) {
  if (field->property("tag").toInt() != kBirthDateFieldTag) return true;
  if (platform::idiom() == platform::Idiom::Tablet) {
    showBirthDatePicker();
    return false;
  }
  // Only one overlay at a time; removeDateOverlay nulls this pointer so the next touch can open a
  // new one.
  if (dateOverlayView_) return false;
  // Saved so cancelBirthDateEditing can restore the text after the calendar has changed it.
  birthDateAtEditStart_ = field->text();

  auto* overlay = new QWidget(this);
  overlay->setObjectName("dateOverlayView");
  overlay->setGeometry(0, 200, 320, 360);
  overlay->setAutoFillBackground(true);
  QPalette black = overlay->palette();
  black.setColor(QPalette::Window, Qt::black);
  overlay->setPalette(black);

  auto* toolbar = new QToolBar(overlay);
  toolbar->setGeometry(0, 0, 320, 35);
  toolbar->setStyleSheet("QToolBar { background: rgba(0, 0, 0, 200); } QToolButton { color: white; }");
  auto* cancelItem = toolbar->addAction(tr("Cancel"));
  cancelItem->setObjectName("cancelBirthDateEditing");
  connect(cancelItem, &QAction::triggered, this, [this] { cancelBirthDateEditing(); });
  auto* space = new QWidget(toolbar);
  space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(space);
  auto* searchItem = toolbar->addAction(tr("Search"));
  searchItem->setObjectName("startPacsSearch");
  connect(searchItem, &QAction::triggered, this, [this] { startPacsSearch(); });

  auto* picker = new QCalendarWidget(overlay);
  picker->setObjectName("birthDatePicker");
  picker->move(0, 35);
  picker->resize(picker->sizeHint());
  // Both signals write the field, so moving in the calendar with the keyboard updates it too.
  connect(picker, &QCalendarWidget::clicked, this, [this](QDate date) { birthDateChanged(date); });
  connect(picker, &QCalendarWidget::selectionChanged, this,
          [this, picker] { birthDateChanged(picker->selectedDate()); });

  birthDatePicker_ = picker;
  dateOverlayView_ = overlay;
  overlay->show();
  overlay->raise();
  return false;
}

void PacsSearchViewController::showBirthDatePicker() {
  // A popup beside the field; it writes into the field as it moves.
  auto* popup = new QWidget(this, Qt::Popup);
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setObjectName("birthDatePopup");
  auto* layout = new QVBoxLayout(popup);
  auto* picker = new QCalendarWidget(popup);
  picker->setObjectName("birthDatePicker");
  // Preselects by a round trip through the DICOM string; unreadable text leaves the calendar's own
  // default selection.
  if (const auto dicom = convertGuiDateToDicomDate(patientBirthDateTextField_->text())) {
    picker->setSelectedDate(QDate::fromString(QString::fromStdString(*dicom), "yyyyMMdd"));
  }
  layout->addWidget(picker);
  auto* buttons = new QHBoxLayout;
  auto* clear = new QPushButton(tr("Clear"), popup);
  auto* search = new QPushButton(tr("Search"), popup);
  buttons->addWidget(clear);
  buttons->addStretch(1);
  buttons->addWidget(search);
  layout->addLayout(buttons);
  connect(picker, &QCalendarWidget::clicked, this, [this](QDate date) { birthDateChanged(date); });
  connect(picker, &QCalendarWidget::selectionChanged, this,
          [this, picker] { birthDateChanged(picker->selectedDate()); });
  connect(clear, &QPushButton::clicked, this, [this, popup] {
    patientBirthDateTextField_->clear();
    popup->close();
  });
  // The popup is closed before the search starts, so it is gone when the header shows the
  // searching view.
  connect(search, &QPushButton::clicked, this, [this, popup] {
    popup->close();
    startPacsSearch();
  });
  birthDatePicker_ = picker;
  // Placed just below the field, in global coordinates because a popup is a top-level window.
  popup->move(patientBirthDateTextField_->mapToGlobal(QPoint(0, patientBirthDateTextField_->height())));
  popup->show();
}

void PacsSearchViewController::birthDateChanged(const QDate& date) {
  // Invalid dates are ignored, so the field keeps its text.
  if (date.isValid()) patientBirthDateTextField_->setText(guiDateFromDate(date));
}

void PacsSearchViewController::removeDateOverlay() {
  if (dateOverlayView_) {
    dateOverlayView_->hide();
    // deleteLater because this runs from the overlay's own Search action; deleting at once would
    // destroy the sender during its signal.
    dateOverlayView_->deleteLater();
    dateOverlayView_ = nullptr;
  }
}

void PacsSearchViewController::cancelBirthDateEditing() {
  removeDateOverlay();
  // Restores the text captured when the overlay opened, undoing every calendar change.
  patientBirthDateTextField_->setText(birthDateAtEditStart_);
}

void PacsSearchViewController::reloadArchives() {
  const auto list = pacs::ArchiveList::load(platform::UserDefaults::standard());
  const QVariant chosen = archiveMenu_->currentData();
  // Blocks currentIndexChanged while the menu is rebuilt, so clear and addItem do not each set the
  // search's archive.
  const QSignalBlocker quiet(archiveMenu_);
  archiveMenu_->clear();
  for (const auto& archive : list.defaultFirst())
    archiveMenu_->addItem(QString::fromStdString(archive.name), QString::fromStdString(archive.name));
  // The null QVariant marks "All archives", which the search takes as nullopt.
  archiveMenu_->addItem(tr("All archives"), QVariant());
  // Only an entry with a name is looked up again. When that name has gone, or the saved entry had
  // no name, the first entry is chosen.
  const int again = chosen.isValid() ? archiveMenu_->findData(chosen) : -1;
  archiveMenu_->setCurrentIndex(again >= 0 ? again : 0);
  // The menu is hidden when there is one archive or none.
  archiveMenu_->setVisible(list.archives.size() > 1);
  const QVariant data = archiveMenu_->currentData();
  // The first entry is the default archive as it stands at each search.
  search_.setArchive(data.isNull() ? std::nullopt
                                   : std::optional<std::string>(archiveMenu_->currentIndex() == 0
                                                                    ? std::string()
                                                                    : data.toString().toStdString()));
}

void PacsSearchViewController::startPacsSearch() {
  removeDateOverlay();
  hint_.clear();
  // Marks that a search was asked for, so an empty answer reads "No matches" instead of the plain
  // title.
  searched_ = true;
  // An unreadable date becomes none, so the search runs without a birth-date condition.
  const auto birthDate = convertGuiDateToDicomDate(patientBirthDateTextField_->text());
  search_.start(namePatternFor(patientNameTextField_->text()), birthDate);
  reloadData();
}

std::vector<std::shared_ptr<model::Series>> PacsSearchViewController::currentSearchResults() const {
  return search_.snapshot().results;
}

QString PacsSearchViewController::headerText() const {
  // Page 1 is the searching view.
  return header_->currentIndex() == 1 ? tr("Searching...") : headerTitle_->text();
}

void PacsSearchViewController::reloadData() {
  const auto snapshot = search_.snapshot();
  header_->setCurrentIndex(snapshot.searching ? 1 : 0);
  auto* indicator = static_cast<ActivityIndicatorView*>(activityIndicator_);
  // Checked first, so an indicator that is already running is not restarted on every progress
  // update.
  if (snapshot.searching && !indicator->isAnimating()) indicator->startAnimating();
  if (!snapshot.searching) indicator->stopAnimating();
  if (auto* label = header_->findChild<QLabel*>("searchingLabel")) {
    // A patient with thousands of series: how far the search has come.
    label->setText(snapshot.searching && snapshot.seriesTotal > 0
                       ? tr("Searching... %1 of %2 series").arg(snapshot.seriesChecked).arg(snapshot.seriesTotal)
                       : tr("Searching..."));
    label->adjustSize();
    // The indicator sits 10 pixels after the label, never further left than 120.
    indicator->move(std::max(120, label->x() + label->width() + 10), 5);
  }
  if (!snapshot.searching) {
    // A failed search says why instead of showing an empty list; an empty
    // answer says so too.
    const bool failed = !snapshot.failureMessage.empty();
    QString title = tr("Search Results");
    // The priority is the hint, then the failure, then "No matches", then the plain title.
    if (!hint_.isEmpty())
      title = hint_;
    else if (failed)
      title = QString::fromStdString(snapshot.failureMessage);
    else if (searched_ && snapshot.results.empty())
      title = tr("No matches");
    // A title over 40 characters makes the header grow to its wrapped height plus 6, never below
    // 30.
    const bool long_ = title.length() > 40;
    headerTitle_->setText(title);
    // Red only when the failure is what is shown, not a hint.
    headerTitle_->setStyleSheet(failed && hint_.isEmpty() ? "color: #b00020;" : QString());
    header_->setFixedHeight(long_ ? std::max(30, headerTitle_->heightForWidth(header_->width()) + 6) : 30);
  }

  // clear() resets the scroll bar, so the position is saved and restored around the rebuild.
  const int scroll = table_->verticalScrollBar() ? table_->verticalScrollBar()->value() : 0;
  table_->clear();
  shownResults_ = snapshot.results;
  // shownResults_ and shownInLibrary_ are what isInLibrary and didSelectRow index by row, so they
  // are taken from the same snapshot as the rows.
  shownInLibrary_ = libraryUIDs();
  for (const auto& series : shownResults_) {
    auto* cell = new PatientCell;
    const bool inLibrary = shownInLibrary_.count(series->seriesInstanceUID().value_or("")) > 0;
    cell->name()->setText(QString::fromStdString(model::displayPersonName(series->patientName().value_or(""))));
    const QString details = detailsText(*series, inLibrary);
    cell->details()->setText(details);
    cell->details()->setVisible(!details.isEmpty());
    cell->setProperty("inLibrary", inLibrary);
    cell->birthDate()->setText(birthDateCellText(*series));
    // Frames of multi-frame objects count as images: they become the slices.
    const int images = series->stack(model::Direction::Axial).sizeZ.value_or(series->imageCount());
    cell->numImages()->setText(images == 1 ? tr("1 Image") : tr("%1 Images").arg(images));
    QString description = QString::fromStdString(series->seriesDescription().value_or(""));
    // Results of all archives name the one they are in.
    if (archiveMenu_->isVisible() && archiveMenu_->currentData().isNull())
      description += (description.isEmpty() ? "" : "  ·  ") + QString::fromStdString(series->archiveName().value_or(""));
    cell->seriesDescription()->setText(description);
    // Search results are never transferring: the search's cell has no bar.
    cell->progressView()->hide();
    const auto preview = series->previewImage();
    const bool hasPreview = preview && !preview->isNull();
    // Any series without a usable preview shows the placeholder icon.
    const QPixmap pixmap = hasPreview ? QPixmap::fromImage(preview->qimage()) : placeholderImage();
    const QSize box = cell->preview()->size();
    // Scaled to the cell's preview box, keeping the aspect ratio.
    cell->preview()->setPixmap(pixmap.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    cell->preview()->setProperty("isPlaceholder", !hasPreview);
    auto* item = new QListWidgetItem(table_);
    item->setSizeHint(cell->sizeHint());
    table_->setItemWidget(item, cell);
  }
  if (table_->verticalScrollBar()) table_->verticalScrollBar()->setValue(scroll);
}

std::set<std::string> PacsSearchViewController::libraryUIDs() const {
  std::set<std::string> uids;
  // Without a context nothing counts as in the library, so no row is marked.
  if (!managedObjectContext_) return uids;
  // A series not complete (failed, or cut off) is not in the library: picking it tries it again.
  for (const auto& series : managedObjectContext_->fetchSeries())
    if (model::isComplete(*series)) uids.insert(series->seriesInstanceUID().value_or(""));
  return uids;
}

bool PacsSearchViewController::isInLibrary(int row) const {
  // Rows outside the list shown are not in the library.
  if (row < 0 || row >= static_cast<int>(shownResults_.size())) return false;
  return shownInLibrary_.count(shownResults_[static_cast<std::size_t>(row)]->seriesInstanceUID().value_or("")) > 0;
}

void PacsSearchViewController::didSelectRow(int row) {
  // Only the first valid row reaches the delegate; every later click, double click or Enter
  // returns here.
  if (handedOver_ || row < 0 || row >= static_cast<int>(shownResults_.size())) return;
  handedOver_ = true;
  // The list queues it, or opens the copy it has (a series in the library
  // is never transferred twice).
  if (delegate_) delegate_->pacsSearchViewControllerDidSave(this, shownResults_[static_cast<std::size_t>(row)]);
}

bool PacsSearchViewController::eventFilter(QObject* watched, QEvent* event) {
  // On a phone a touch on the birth date opens the date overlay; elsewhere
  // the field is typed into and the calendar has a button of its own.
  if (watched == patientBirthDateTextField_ && platform::idiom() == platform::Idiom::Phone &&
      (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn)) {
    if (event->type() == QEvent::FocusIn) {
      // Only a click or tab opens the picker, not the focus a closing popup hands back.
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      // A mouse press always opens the overlay; focus opens it only when it came by Tab or
      // Backtab.
      if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) return false;
    }
    textFieldShouldBeginEditing(patientBirthDateTextField_);
    // The press is consumed so the read-only field does not take the click, and FocusIn is passed
    // on so focus still moves.
    return event->type() == QEvent::MouseButtonPress;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace screens
