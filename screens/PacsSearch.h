#pragma once
#include <QDate>
#include <QLocale>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/UserDefaults.h"

namespace model {
class Image;
class ManagedObjectContext;
class Series;
}  // namespace model

namespace pacs {
class PacsCommands;
}

namespace screens {

// ---- Date and text forms of the search form ----

// A typed or picked birth date to "yyyyMMdd": the form's date form
// "dd-MMM-yyyy" in the locale, the ISO form "yyyy-MM-dd", or the locale's
// own short date form (a two-digit year is taken as the latest one not in
// the future). None when the text is empty or none of these.
std::optional<std::string> convertGuiDateToDicomDate(const QString& text, const QLocale& locale = QLocale());
// The same as a date.
std::optional<QDate> parseGuiDate(const QString& text, const QLocale& locale = QLocale());
// A date in the form's date form ("24-Feb-1953" in an English locale).
QString guiDateFromDate(platform::Date date, const QLocale& locale = QLocale());
QString guiDateFromDate(const class QDate& date, const QLocale& locale = QLocale());

// The name pattern of a search: the one rule for a typed name
// (pacs::PacsCommands::nameKeyFor).
std::string namePatternFor(const QString& nameText);

// The image of the preview: the first with index n / 2 of the n images.
std::shared_ptr<model::Image> middleImageOf(const model::Series& series);

// ---- The search itself ----

// Runs PACS searches with their previews on background threads and keeps
// what the search screen shows. A newer search supersedes an older one: the
// older one stops at its next step, and nothing it learns afterwards reaches
// the results. Thread-safe; the change handler is called on worker threads.
class PacsSearch {
 public:
  struct Snapshot {
    std::vector<std::shared_ptr<model::Series>> results;
    bool searching = false;
    // Why the last search failed (empty when it did not).
    std::string failureMessage;
    // While searching: series checked so far of those the archive named
    // (a patient may have thousands, each one query).
    int seriesChecked = 0, seriesTotal = 0;
  };
  using ChangeHandler = std::function<void()>;

  explicit PacsSearch(std::shared_ptr<model::ManagedObjectContext> context = nullptr);
  // Supersedes a running search and drops the change handler; the worker
  // finishes on its own without reaching this object.
  ~PacsSearch();
  PacsSearch(const PacsSearch&) = delete;
  PacsSearch& operator=(const PacsSearch&) = delete;

  void setManagedObjectContext(std::shared_ptr<model::ManagedObjectContext> context);
  // The archive the next searches ask, by its name: empty for the default
  // one (the start), none for all archives (the default first; every result
  // names its archive).
  void setArchive(std::optional<std::string> name);
  // Called (on a worker thread) whenever the snapshot changed.
  void setChangeHandler(ChangeHandler handler);

  // Starts a search on a new thread of the application's workers (joined
  // before the application exits; a quit stops it at its next preview): the
  // name pattern and the birth date (DICOM form, or none).
  void start(const std::string& namePattern, const std::optional<std::string>& birthDate);
  // The same on the calling thread; returns when it has ended.
  void runNow(const std::string& namePattern, const std::optional<std::string>& birthDate);

  Snapshot snapshot() const;
  bool isSearching() const;
  // Blocks until no search of this object runs (for tests and shutdown).
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;
  // Preview images fetched from the PACS so far (cached ones not counted).
  int previewRetrievals() const;
  // Stops the running search at its next series or preview; what was found
  // so far stays.
  void cancel();
  // Previews are made for the first this many results only: each is a
  // retrieval, and a patient may have thousands of series.
  void setPreviewLimit(int limit);
  static constexpr int kDefaultPreviewLimit = 60;

 private:
  struct State;
  static void search(const std::shared_ptr<State>& state, std::uint64_t generation, std::string namePattern,
                     std::optional<std::string> birthDate, const std::stop_token& stop);
  std::uint64_t begin();

  std::shared_ptr<State> state_;
};

// Sets the series' preview: from the bitmap cached in its preview folder, or
// by retrieving the middle image into that folder and making the bitmap.
// Returns whether a retrieval was made. Serialised process-wide, so two
// searches never work in one preview folder at once.
bool loadPreview(model::Series& series, pacs::PacsCommands& pacs);

}  // namespace screens
