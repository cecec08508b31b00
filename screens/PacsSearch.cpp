/*
 * Turns the search form's text into DICOM query values and runs patient searches against one named
 * archive, the default one or all of them, then loads a preview for each result. Each start or
 * runNow takes a new generation number from begin. The worker copies the context and archive scope
 * under the shared State mutex, queries each archive, and writes results into the snapshot only
 * while its generation is still the newest. A cancel records the generation it stopped, so
 * isCurrent turns false and the worker halts between archives or previews. State is held by
 * shared_ptr in both the object and the worker lambda, so a worker can outlive its PacsSearch. One
 * process-wide mutex makes preview loading run one series at a time.
 */
#include "screens/PacsSearch.h"

#include <QDate>
#include <QDateTime>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "model/Image.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "pacs/Archives.h"
#include "pacs/PacsCommands.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace screens {

namespace {

// Parsing and formatting both go through a locale because "MMM" is the locale's month
// abbreviation: 13 Sep 1979 becomes "13-Sep-1979" in an English locale.
constexpr const char* kGuiDatePattern = "dd-MMM-yyyy";
// Width in pixels passed both to the archive's rendering and to local thumbnail generation.
constexpr int kPreviewWidth = 128;

// Modalities name preview files: plain letters, digits and underscores only.
bool isValidModality(const std::string& modality) {
  // An empty modality fails, and so does one longer than 16 characters: "CT" passes, while "C T"
  // or "../" fails on the character test.
  return !modality.empty() && modality.size() <= 16 && std::all_of(modality.begin(), modality.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// One preview folder must never be worked in by two searches at once (one
// would remove the image the other is about to read).
std::mutex& previewMutex() {
  // A function-local static is built once, on first use, in a thread-safe way, and every
  // PacsSearch instance shares it.
  static std::mutex mutex;
  return mutex;
}

// The archives a search asks: the named one (the default for an empty
// name), or all with the default first.
std::vector<pacs::Archive> archivesFor(const std::optional<std::string>& scope) {
  // The archive list is read again from user defaults at each search, so a changed setting reaches
  // the next search.
  const auto list = pacs::ArchiveList::load(platform::UserDefaults::standard());
  if (!scope) return list.defaultFirst();
  // An empty name asks for the default archive, any other name is looked up; when either lookup
  // yields null, the empty vector leads search to its "No archive is named" failure.
  if (const pacs::Archive* archive = scope->empty() ? list.defaultArchive() : list.find(*scope)) return {*archive};
  return {};
}

}  // namespace

// The first valid reading wins, in this order: the form pattern, ISO, the locale's short form with
// a four-digit year, then the short form as written.
std::optional<QDate> parseGuiDate(const QString& input, const QLocale& locale) {
  const QString text = input.trimmed();
  if (text.isEmpty()) return std::nullopt;
  if (const QDate date = locale.toDate(text, kGuiDatePattern); date.isValid()) return date;
  if (const QDate date = QDate::fromString(text, Qt::ISODate); date.isValid()) return date;
  // The locale's short form, first with the year written out.
  QString shortForm = locale.dateFormat(QLocale::ShortFormat);
  // When the short form already spells out the year, it gets a single try in the else branch.
  if (!shortForm.contains("yyyy")) {
    // "M/d/yy" becomes "M/d/yyyy", so "9/13/1979" keeps its full year before the two-digit reading
    // is tried.
    const QString fullYear = QString(shortForm).replace("yy", "yyyy");
    if (const QDate date = locale.toDate(text, fullYear); date.isValid()) return date;
    if (QDate date = locale.toDate(text, shortForm); date.isValid()) {
      // A two-digit year: the latest century that is not in the future.
      date = QDate(2000 + date.year() % 100, date.month(), date.day());
      if (date > QDate::currentDate()) date = date.addYears(-100);
      return date;
    }
  } else if (const QDate date = locale.toDate(text, shortForm); date.isValid()) {
    return date;
  }
  return std::nullopt;
}

// DICOM DA form: 1979-09-13 becomes "19790913". Empty or unreadable text gives none, which the
// search treats as no birth date.
std::optional<std::string> convertGuiDateToDicomDate(const QString& text, const QLocale& locale) {
  const auto date = parseGuiDate(text, locale);
  if (!date) return std::nullopt;
  // Formatted without the locale, whose digits need not be ASCII.
  return date->toString("yyyyMMdd").toStdString();
}

QString guiDateFromDate(const QDate& date, const QLocale& locale) { return locale.toString(date, kGuiDatePattern); }

// The time point becomes milliseconds since the epoch, and Qt reads those in the local time zone,
// so the calendar day shown follows the local zone.
QString guiDateFromDate(platform::Date date, const QLocale& locale) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return guiDateFromDate(QDateTime::fromMSecsSinceEpoch(ms).date(), locale);
}

std::string namePatternFor(const QString& nameText) { return pacs::PacsCommands::nameKeyFor(nameText.toStdString()); }

// With n images the wanted index is n / 2, so 5 images give 2 and 4 images also give 2. Images
// without an index count as -1 and never match. When no image carries that index the result is
// null, and loadPreview then makes no preview.
std::shared_ptr<model::Image> middleImageOf(const model::Series& series) {
  const auto images = series.images();
  const int middle = static_cast<int>(images.size()) / 2;
  // The set has no order: the first by index order is "the first" one.
  std::shared_ptr<model::Image> found;
  for (const auto& image : series.imagesSortedByKey("index", true)) {
    if (image->index().value_or(-1) == middle) {
      found = image;
      break;
    }
  }
  return found;
}

// Returns true once the PACS was asked (rendering, or a move attempt even if no file arrived), and
// false for a cached bitmap or invalid identifiers.
bool loadPreview(model::Series& series, pacs::PacsCommands& pacs) {
  // A missing modality becomes the empty string, which isValidModality rejects.
  const std::string uid = series.seriesInstanceUID().value_or("");
  const std::string modality = series.seriesModality().value_or("");
  const auto middle = middleImageOf(series);
  if (!middle) return false;
  const std::string sop = middle->sopInstanceUID().value_or("");
  // These texts come from the PACS and become a folder and a file name.
  if (!model::layout::isValidUID(uid) || !model::layout::isValidUID(sop) || !isValidModality(modality)) return false;

  const std::string folder = model::layout::previewFolderPath(uid);
  const std::string imagePath = folder + model::layout::dicomFileName(modality, sop);
  // The bitmap sits beside the temporary DICOM file, and its path is the key of the cache check
  // below.
  const std::string thumbnailPath = imagePath + ".bmp";

  // The lock is held through the network retrieval as well, so previews of all searches are
  // fetched one at a time.
  const std::lock_guard<std::mutex> guard(previewMutex());
  if (platform::fileExists(thumbnailPath)) {
    // A bitmap that no longer reads (cut short, say) is made anew below.
    if (auto cached = platform::Image::fromFile(thumbnailPath); cached && !cached->isNull()) {
      series.setPreviewImage(*cached);
      return false;
    }
  }
  // The folder must exist before either the bitmap save or the move writes into it.
  platform::createDirectory(folder);
  // A DICOMweb archive's own rendering where it offers one: no image file.
  if (auto rendered = pacs.renderedImageWith(sop, series.studyInstanceUID().value_or(""), uid, kPreviewWidth)) {
    series.setPreviewImage(*rendered);
    // This bitmap is what the cache check above finds for this series next time.
    rendered->qimage().save(QString::fromStdString(thumbnailPath), "BMP");
    return true;
  }
  pacs.moveImageWith(sop, folder, series.studyInstanceUID().value_or(""), uid, series.patientID().value_or(""));
  if (platform::fileExists(imagePath)) {
    if (auto preview = pacs::PacsCommands::generateThumbnailFrom(imagePath, kPreviewWidth)) {
      series.setPreviewImage(*preview);
    }
    // The retrieved DICOM file is removed whether or not a thumbnail came out of it.
    platform::removeItem(imagePath);
  }
  return true;
}

// Shared by the PacsSearch and every worker it started, and each field is read and written under
// mutex. generation rises with each begin and with the destructor; cancelled stores the generation
// current at cancel; running counts searches in flight for waitUntilIdle.
struct PacsSearch::State {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::shared_ptr<model::ManagedObjectContext> context;
  // An empty string means the default archive at command time; nullopt means all archives.
  std::optional<std::string> archive = std::string();
  ChangeHandler handler;
  std::uint64_t generation = 0;  // of the newest search
  int running = 0;
  int previewRetrievals = 0;
  int previewLimit = kDefaultPreviewLimit;
  std::uint64_t cancelled = 0;  // the generation a cancel stopped
  Snapshot snapshot;

  // Worked case: begin returns 3 and cancel sets cancelled to 3, so isCurrent(3) is false. The
  // next begin returns 4, which differs from cancelled, so a cancel stops only the search running
  // when it was called.
  bool isCurrent(std::uint64_t g) const {
    const std::lock_guard<std::mutex> lock(mutex);
    return g == generation && g != cancelled;
  }
  // The handler is copied under the lock but called outside it, because a handler that calls
  // snapshot() would otherwise block on the same mutex.
  void notify() const {
    ChangeHandler h;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      h = handler;
    }
    if (h) h();
  }
};

PacsSearch::PacsSearch(std::shared_ptr<model::ManagedObjectContext> context) : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
}

// Bumping the generation makes any running worker stale, and clearing the handler stops its
// notifications; the State itself stays alive through the worker's own shared_ptr.
PacsSearch::~PacsSearch() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->generation;
  state_->handler = nullptr;
}

void PacsSearch::setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->context = std::move(context);
}

void PacsSearch::setArchive(std::optional<std::string> name) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->archive = std::move(name);
}

void PacsSearch::setChangeHandler(ChangeHandler handler) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->handler = std::move(handler);
}

// running is counted here, before any thread starts, so waitUntilIdle sees the search at once. The
// old results stay in the snapshot until the new search publishes.
std::uint64_t PacsSearch::begin() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->running;
  state_->snapshot.searching = true;
  state_->snapshot.failureMessage.clear();
  return ++state_->generation;
}

void PacsSearch::start(const std::string& namePattern, const std::optional<std::string>& birthDate) {
  const auto generation = begin();
  // The lambda holds its own copy of the State pointer and of both strings, so nothing it uses
  // belongs to this object.
  platform::runInBackground([state = state_, generation, namePattern, birthDate](std::stop_token stop) {
    search(state, generation, namePattern, birthDate, stop);
  });
}

void PacsSearch::runNow(const std::string& namePattern, const std::optional<std::string>& birthDate) {
  // A default-constructed stop_token never reports a stop request, so only a newer search or a
  // cancel ends this call early.
  search(state_, begin(), namePattern, birthDate, {});
}

void PacsSearch::search(const std::shared_ptr<State>& state, std::uint64_t generation, std::string namePattern,
                        std::optional<std::string> birthDate, const std::stop_token& stop) {
  // The context and scope are copied once, so setters called mid-search only affect later
  // searches.
  std::shared_ptr<model::ManagedObjectContext> context;
  std::optional<std::string> scope;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    context = state->context;
    scope = state->archive;
  }
  // One command object per archive asked; the previews come from the
  // archive of their series.
  std::map<std::string, std::unique_ptr<pacs::PacsCommands>> byArchive;
  std::vector<std::shared_ptr<model::Series>> results;
  std::string failure;
  // A newer search, a cancel or a quit stops this one between series; the
  // count is told at most every 1% (each tell redraws the list).
  auto lastTold = std::make_shared<int>(-1);
  const auto watch = [&] {
    // This lambda captures search's own parameters by reference, and they live until this call
    // returns.
    return pacs::PatientSearch::Watch{[&] { return !state->isCurrent(generation) || stop.stop_requested(); },
                             [state, generation, lastTold](int checked, int total) {
                               // For a total of 5000 the step is 50. The first count is always
                               // told (lastTold is -1), and later counts only once 50 more were
                               // checked. A count equal to the total, or lower than the last one
                               // told (a new archive starting over), is told at once. A total of
                               // 40 gives step 1, so every count is told.
                               const int step = std::max(1, total / 100);
                               if (checked != total && *lastTold >= 0 && checked >= *lastTold &&
                                   checked - *lastTold < step)
                                 return;
                               *lastTold = checked;
                               {
                                 const std::lock_guard<std::mutex> lock(state->mutex);
                                 // Only the generation is compared here, not the cancel mark, so a
                                 // cancelled search still reports progress.
                                 if (generation != state->generation) return;
                                 state->snapshot.seriesChecked = checked;
                                 state->snapshot.seriesTotal = total;
                               }
                               state->notify();
                             }};
  };
  const auto archives = archivesFor(scope);
  if (archives.empty()) failure = "No archive is named \"" + scope.value_or("") + "\"";
  for (const auto& archive : archives) {
    auto pacs = std::make_unique<pacs::PacsCommands>(context);
    // The default archive is read at the moment of each command, as ever.
    if (scope) {
      if (!scope->empty()) pacs->setArchive(archive);
    } else {
      pacs->setArchive(archive);
    }
    pacs->setSearchWatch(watch());
    const auto found = pacs->findPatientsWithName(namePattern, birthDate.value_or(""));
    results.insert(results.end(), found.begin(), found.end());
    // A stopped search keeps what it found, without a failure.
    const pacs::Outcome outcome = pacs->lastOutcome();
    // Only the first failure is kept, and with all archives it is prefixed by the archive's name.
    if (!outcome && outcome.kind != pacs::OutcomeKind::Cancelled && failure.empty())
      failure = scope ? outcome.message : archive.name + ": " + outcome.message;
    // The object is kept under the archive's name so each series' archiveName finds the same
    // command object for its preview.
    byArchive[archive.name] = std::move(pacs);
    if (!state->isCurrent(generation) || stop.stop_requested()) break;
  }

  bool current = false;
  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    // A cancelled search keeps its generation, so what it found so far is still published.
    current = generation == state->generation;
    if (current) {
      state->snapshot.results = results;
      state->snapshot.failureMessage = failure;
    }
  }
  if (current) state->notify();

  int previews = 0;
  for (const auto& series : results) {
    if (!state->isCurrent(generation) || stop.stop_requested()) break;
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      // Checked under the lock, so a setPreviewLimit call mid-search applies. With a limit of 60,
      // series 0 to 59 get previews; a limit of 0 gives none. Series skipped below for want of an
      // archive still use up a place.
      if (previews++ >= state->previewLimit) break;
    }
    const auto it = byArchive.find(series->archiveName().value_or(""));
    if (it == byArchive.end()) continue;
    if (loadPreview(*series, *it->second)) {
      const std::lock_guard<std::mutex> lock(state->mutex);
      ++state->previewRetrievals;
    }
    // Notified after each series, even when the preview came from the cache, so the row redraws
    // with its image.
    state->notify();
  }

  {
    const std::lock_guard<std::mutex> lock(state->mutex);
    // Every search decrements running, current or not; only the newest clears searching, so an
    // older search that finishes late does not hide a newer one's indicator.
    --state->running;
    current = generation == state->generation;
    if (current) {
      state->snapshot.searching = false;
      state->snapshot.seriesChecked = state->snapshot.seriesTotal = 0;
    }
  }
  // All waiters are woken so waitUntilIdle rechecks running after the lock is released.
  state->idle.notify_all();
  if (current) state->notify();
}

PacsSearch::Snapshot PacsSearch::snapshot() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->snapshot;
}

bool PacsSearch::isSearching() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->snapshot.searching;
}

bool PacsSearch::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // Returns false when the timeout passes with a search still running.
  return state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
}

void PacsSearch::cancel() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // The generation is left as it is, so results found so far still publish and the next begin is
  // not affected.
  state_->cancelled = state_->generation;
}

void PacsSearch::setPreviewLimit(int limit) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // A negative limit becomes 0, which turns previews off.
  state_->previewLimit = std::max(0, limit);
}

int PacsSearch::previewRetrievals() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // A running total over the object's life: each loadPreview that returned true.
  return state_->previewRetrievals;
}

}  // namespace screens
