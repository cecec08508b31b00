#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import/SeriesImporter.h"
#include "import/SeriesIntake.h"
#include "pacs/Outcome.h"
#include "platform/Threads.h"

namespace model {
class ManagedObjectContext;
class Series;
}  // namespace model
namespace platform {
class RepeatingTimer;
}

namespace library {

// The flow of series into the library, without a screen: a first-in
// first-out queue of chosen series, a timer that starts the import of the
// next one when none runs, the poll that shows a retrieval's progress from the
// files that have arrived, deletion and the viewer state of a series opened
// the first time. The library (library::Library) owns one; its housekeeping
// (the start-up sweep, the cache limit) works through it, and the library
// list shows it.
//
// Threads: the queue may be appended to from any thread; everything else is
// called on the main thread. Imports run on threads the queue owns and joins
// (shutdown, or its destruction) and report back through the main thread;
// they never hold the queue alive. The queue's own state is guarded by one
// mutex, never held while the store is touched.
class TransferQueue : public import::SeriesIntake, public std::enable_shared_from_this<TransferQueue> {
 public:
  static std::shared_ptr<TransferQueue> create(std::shared_ptr<model::ManagedObjectContext> context);
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Hooks to the screen, each called on the main thread.
  void setReloadHandler(std::function<void()> handler);
  void setAddButtonHandler(std::function<void(bool enabled)> handler);
  // Told before a series is deleted (the viewer lets go of it first).
  void setWillDeleteHandler(std::function<void(const std::shared_ptr<model::Series>&)> handler);
  // Told on the main thread when saving the library failed, with the
  // message for people.
  void setSaveFailureHandler(std::function<void(const std::string& message)> handler);
  // Drops the hooks and stops the timer (the screen is going away); imports
  // still running go on until shutdown.
  void detach();
  // The end of the run: stops the timer, cancels every running import,
  // waits for their threads and removes what they left half-made. Main
  // thread.
  void shutdown();

  // How a series comes from the PACS (normally PacsCommands::moveSeries).
  // Without one, a series whose files are not all there fails.
  void setRetrieval(import::SeriesImporter::Retrieval retrieval);

  // Told on the import's own thread after every step of an import (before
  // the list hears of it); lets measurements and tests follow an import.
  void setProgressObserver(std::function<void(const std::shared_ptr<model::Series>&)> observer);

  // Appends a chosen series (outside the store), unless a series with its
  // Series Instance UID is in the library or waiting already: two records
  // would share one folder. Then `existing` is the series already there.
  // A stored series that is not complete (failed, or cut off) is not "in the
  // library": it is tried again instead (Queued, with `existing` the stored
  // record that waits now). Any thread.
  // headers: what a disk scan read of the files staged in its folder.
  AppendResult appendSeries(std::shared_ptr<model::Series> series,
                            std::shared_ptr<const import::SeriesImporter::KnownHeaders> headers = nullptr) override;
  // The stored series with this Series Instance UID, if any.
  std::shared_ptr<model::Series> storedSeriesWithUID(const std::string& uid) const override;

  // Takes a stored series that failed or was cut off up again: it waits in
  // the queue like a new one, keeping its record and the files that arrived
  // (a retrieval is skipped when all of them are there). False when it is
  // complete, running or waiting already. Any thread.
  bool retry(const std::shared_ptr<model::Series>& series,
             std::shared_ptr<const import::SeriesImporter::KnownHeaders> headers = nullptr);

  // Stops a series: one still waiting leaves the queue; a running import
  // stops at its next step, its files and record are removed and the queue
  // goes on with the next series. False when the series is neither.
  bool cancel(const std::shared_ptr<model::Series>& series);

  std::vector<std::shared_ptr<model::Series>> seriesQueue() const override;
  std::shared_ptr<model::Series> currentlyFetchingSeries() const override;
  // Whether an import of this series runs (the queue's or a restarted one).
  bool isImporting(const std::shared_ptr<model::Series>& series) const override;
  // Why the last import of this series failed (this run's, else the one
  // the store remembers); none if it did not.
  std::optional<std::string> failureReason(const std::shared_ptr<model::Series>& series) const;
  // The progress of a running import as last seen by the poll or the
  // import; none when no import of it runs.
  std::optional<int> liveProgress(const std::shared_ptr<model::Series>& series) const;
  // The same as a fraction of the whole import (four steps per image).
  std::optional<float> liveProgressFraction(const std::shared_ptr<model::Series>& series) const;
  bool addButtonEnabled() const;
  // No series waiting and no import running.
  bool isIdle() const;
  // Whether the series waits in the queue for its turn.
  bool isWaiting(const std::shared_ptr<model::Series>& series) const override;
  // Whether any transfer runs or waits (what a quit would interrupt).
  bool hasTransfers() const;
  // Whether this run took the series' transfer up again after the viewer
  // was closed in the middle of it (until that transfer ends).
  bool wasResumed(const std::shared_ptr<model::Series>& series) const;

  // The end of a run whose transfers are to go on at the next start: every
  // running import stops, keeping the files that arrived, and every series
  // running or waiting is stored, marked to be resumed, and saved. Then
  // nothing runs. Returns how many were marked. Main thread.
  int suspendForNextStart();

  // Starts the timer; a series waiting starts at once, and while the timer
  // runs, the next one starts as soon as an import of the queue ends.
  void startSeriesTimer();
  void stopSeriesTimer();
  bool isSeriesTimerActive() const;
  static constexpr std::chrono::milliseconds kInterval{500};

  // One tick of the timer: starts the next import when none runs.
  void processSeries();
  // Inserts the series and its images into the store and saves.
  bool insertNewObject(const std::shared_ptr<model::Series>& series);
  // The download poll: counts the entries of the series folder as progress
  // while the series' retrieval runs.
  void updateCurrentSeriesDownloadState(const std::shared_ptr<model::Series>& series);

  // For the start-up housekeeping, main thread. A series whose transfer
  // this run took up again after the viewer was closed in the middle of it.
  void markResumed(const std::shared_ptr<model::Series>& series);
  // Imports a stored series again on a thread of its own, without making it
  // the current one.
  void restartImport(const std::shared_ptr<model::Series>& series);
  // Stored series that wait for their turn again, in this order.
  void appendStored(const std::vector<std::shared_ptr<model::Series>>& series);
  // The Series Instance UIDs of every series running or waiting.
  std::set<std::string> uidsInUse() const;
  // Saves the library; a failure is logged and told to the screen.
  bool saveContext();

  // Removes the folder, deletes the record and saves. Refused (false) while
  // an import of the series runs.
  bool deleteSeries(const std::shared_ptr<model::Series>& series);
  // Removes the series folder, unless an import that uses it still runs,
  // another record uses it (libraries from before duplicates were refused)
  // or the UID could leave the series folder. Failures are ignored.
  void deleteSeriesData(const std::shared_ptr<model::Series>& series);
  // documents + "/series/<uid>/"
  static std::string getSeriesStoragePath(const model::Series& series);
  // Gives the series a viewer state at the middle slice of every stack when
  // it has none; nothing is saved.
  void createViewerStateIfNeededFor(const std::shared_ptr<model::Series>& series);

  std::shared_ptr<model::ManagedObjectContext> managedObjectContext() const { return context_; }

  // Waits (running the main loop) until no import runs and nothing waits.
  bool waitUntilIdle(std::chrono::milliseconds timeout);

  struct Token {};
  TransferQueue(Token, std::shared_ptr<model::ManagedObjectContext> context);

 private:
  // Posts one tick to the main thread; it runs only while the timer does.
  void tickSoon();
  void startImport(const std::shared_ptr<model::Series>& series, bool fromQueue);
  void runImport(const std::shared_ptr<model::Series>& series, const std::stop_token& stop);
  void finishImport(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome);
  // Main thread: removes the records of cancelled imports.
  void settleCancelled();
  void postReload();
  void schedulePoll(const std::shared_ptr<model::Series>& series);
  bool folderInUse(const std::string& uid) const;  // with mutex_ held
  bool usedByAnotherRecord(const std::shared_ptr<model::Series>& series, const std::string& uid) const;

  std::shared_ptr<model::ManagedObjectContext> context_;
  std::unique_ptr<platform::RepeatingTimer> timer_;

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<model::Series>> seriesQueue_;
  std::shared_ptr<model::Series> currentlyFetchingSeries_;
  // Every running import, with what the main thread needs to know of it
  // without reading the record.
  struct Running {
    std::string uid;
    int images = 0;
    bool fromQueue = false;
    std::stop_source stop;
    // Set before a stop that is to keep the files (a quit that resumes).
    std::shared_ptr<std::atomic<bool>> keepFiles;
  };
  std::map<std::shared_ptr<model::Series>, Running> running_;
  std::set<std::shared_ptr<model::Series>> retrieving_;
  std::map<std::shared_ptr<model::Series>, int> progress_;
  std::map<std::shared_ptr<model::Series>, std::string> failures_;
  std::vector<std::shared_ptr<model::Series>> cancelled_;  // ended cancelled, record not yet removed
  std::set<std::shared_ptr<model::Series>> resumed_;
  bool suspending_ = false;  // a stop now keeps files and records
  // Handed to the series' import when it starts.
  std::map<std::shared_ptr<model::Series>, std::shared_ptr<const import::SeriesImporter::KnownHeaders>> knownHeaders_;
  import::SeriesImporter::Retrieval retrieval_;
  std::function<void(const std::shared_ptr<model::Series>&)> progressObserver_;
  bool addButtonEnabled_ = true;
  bool reloadPending_ = false;
  int pendingCompletions_ = 0;  // completions not yet told to the main thread

  // Main thread only.
  std::function<void()> reloadHandler_;
  std::function<void(bool)> addButtonHandler_;
  std::function<void(const std::shared_ptr<model::Series>&)> willDeleteHandler_;
  std::function<void(const std::string&)> saveFailureHandler_;

  // Last, so that its threads are joined before anything they use goes.
  platform::Workers workers_;
};

}  // namespace library
