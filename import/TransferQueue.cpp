/*
 * Runs series imports one at a time from a queue and tracks their state for the interface. A
 * repeating timer calls processSeries, which claims the front series, saves it to the store and
 * hands it to a SeriesImporter on a background thread; finishImport frees the queue for the next
 * one. While files arrive, a delayed poll counts them in the series folder to move the shown
 * progress forward. The maps running_, retrieving_, progress_ and failures_, the queue and the
 * pending counters are shared across threads under mutex_. Handler calls and reloads go to the
 * main thread, and isIdle waits until those hand-offs have run.
 */
#include "import/TransferQueue.h"

#include <algorithm>

#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Threads.h"
#include "platform/UserDefaults.h"

namespace import {

namespace {

// A series without a patient name logs as an empty string.
std::string nameOf(const model::Series& series) { return series.patientName().value_or(""); }

void logStoreError(const model::StoreError& error) {
  platform::logf("Unresolved error %s, %s", error.description().c_str(), error.userInfo.c_str());
}

}  // namespace

// Construction goes through create so the queue is always owned by a shared_ptr, which
// shared_from_this and weak_from_this in the methods below require.
std::shared_ptr<TransferQueue> TransferQueue::create(std::shared_ptr<model::ManagedObjectContext> context) {
  return std::make_shared<TransferQueue>(Token{}, std::move(context));
}

TransferQueue::TransferQueue(Token, std::shared_ptr<model::ManagedObjectContext> context)
    : context_(std::move(context)), timer_(std::make_unique<platform::RepeatingTimer>()) {}

TransferQueue::~TransferQueue() = default;

void TransferQueue::setReloadHandler(std::function<void()> handler) { reloadHandler_ = std::move(handler); }

void TransferQueue::setAddButtonHandler(std::function<void(bool)> handler) { addButtonHandler_ = std::move(handler); }

void TransferQueue::setWillDeleteHandler(std::function<void(const std::shared_ptr<model::Series>&)> handler) {
  willDeleteHandler_ = std::move(handler);
}

// Stops the timer and drops every handler, so later ticks and queued main-thread blocks reach no
// interface code.
void TransferQueue::detach() {
  stopSeriesTimer();
  reloadHandler_ = nullptr;
  addButtonHandler_ = nullptr;
  willDeleteHandler_ = nullptr;
}

void TransferQueue::setRetrieval(SeriesImporter::Retrieval retrieval) {
  const std::lock_guard g(mutex_);
  retrieval_ = std::move(retrieval);
}

void TransferQueue::setProgressObserver(std::function<void(const std::shared_ptr<model::Series>&)> observer) {
  const std::lock_guard g(mutex_);
  progressObserver_ = std::move(observer);
}

void TransferQueue::appendSeries(std::shared_ptr<model::Series> series) {
  if (!series) return;
  const std::lock_guard g(mutex_);
  seriesQueue_.push_back(std::move(series));
}

std::vector<std::shared_ptr<model::Series>> TransferQueue::seriesQueue() const {
  const std::lock_guard g(mutex_);
  return {seriesQueue_.begin(), seriesQueue_.end()};
}

std::shared_ptr<model::Series> TransferQueue::currentlyFetchingSeries() const {
  const std::lock_guard g(mutex_);
  return currentlyFetchingSeries_;
}

bool TransferQueue::isImporting(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  return running_.count(series) > 0;
}

std::optional<std::string> TransferQueue::failureReason(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  const auto it = failures_.find(series);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> TransferQueue::liveProgress(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  const auto it = progress_.find(series);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

// Progress runs over four units per image, so 4 × images is 1.0: with 10 images and progress 20
// the fraction is 0.5. Both maps must hold the series and images must be positive, which also
// avoids dividing by zero.
std::optional<float> TransferQueue::liveProgressFraction(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  const auto it = progress_.find(series);
  const auto info = running_.find(series);
  if (it == progress_.end() || info == running_.end() || info->second.images <= 0) return std::nullopt;
  return static_cast<float>(it->second) / (static_cast<float>(info->second.images) * 4.0f);
}

bool TransferQueue::addButtonEnabled() const {
  const std::lock_guard g(mutex_);
  return addButtonEnabled_;
}

bool TransferQueue::isIdle() const {
  const std::lock_guard g(mutex_);
  // pendingCompletions_ counts finishImport hand-offs not yet run on the main thread, so the queue
  // is not idle until the interface has reloaded after each finished import.
  return seriesQueue_.empty() && running_.empty() && !reloadPending_ && pendingCompletions_ == 0;
}

void TransferQueue::startSeriesTimer() {
  // The weak capture keeps the timer from holding the queue alive; ticks after destruction do
  // nothing.
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  timer_->start(kInterval, [weak] {
    if (auto self = weak.lock()) self->processSeries();
  });
}

void TransferQueue::stopSeriesTimer() { timer_->stop(); }

bool TransferQueue::isSeriesTimerActive() const { return timer_->isActive(); }

bool TransferQueue::saveContext() {
  model::StoreError error;
  if (context_->save(&error)) return true;
  logStoreError(error);
  return false;
}

void TransferQueue::processSeries() {
  std::shared_ptr<model::Series> series;
  {
    // Checking and claiming under one lock makes currentlyFetchingSeries_ the single-flight guard:
    // a tick while an import runs returns without taking anything.
    const std::lock_guard g(mutex_);
    if (seriesQueue_.empty() || currentlyFetchingSeries_) return;
    series = seriesQueue_.front();
    seriesQueue_.pop_front();
    currentlyFetchingSeries_ = series;
    addButtonEnabled_ = false;
  }
  platform::logf("process series: %s", nameOf(*series).c_str());
  if (!insertNewObject(series)) {
    // Nothing was imported; the series stays in the list as failed and the
    // queue goes on with the next one.
    {
      const std::lock_guard g(mutex_);
      currentlyFetchingSeries_.reset();
      addButtonEnabled_ = true;
      failures_[series] = "Could not save the library";
    }
    postReload();
    return;
  }
  if (addButtonHandler_) addButtonHandler_(false);
  startImport(series, true);
  schedulePoll(series);
}

// Returns false only when saving the store fails, and processSeries then records the failure.
bool TransferQueue::insertNewObject(const std::shared_ptr<model::Series>& series) {
  context_->insertObject(series);
  return saveContext();
}

void TransferQueue::startImport(const std::shared_ptr<model::Series>& series, bool fromQueue) {
  SeriesImporter::Retrieval retrieval;
  std::function<void(const std::shared_ptr<model::Series>&)> observer;
  {
    // Observer and retrieval are copied under the lock, so the background import keeps using the
    // ones set at its start. The progress is seeded from the stored value so a restarted import
    // continues from it.
    const std::lock_guard g(mutex_);
    observer = progressObserver_;
    running_[series] = Running{series->seriesInstanceUID().value_or(""), series->imageCount(), fromQueue};
    progress_[series] = series->downloadProgress().value_or(0);
    failures_.erase(series);
    retrieval = retrieval_;
  }
  auto self = shared_from_this();
  platform::runInBackground([self, series, retrieval = std::move(retrieval), observer = std::move(observer)] {
    SeriesImporter importer(self->context_);
    importer.setRetrieval([self, series, retrieval](model::Series& s, const std::string& folder) {
      {
        const std::lock_guard g(self->mutex_);
        // retrieving_ marks the window in which the poll may write progress; it ends with the
        // retrieval, before the rest of the import.
        self->retrieving_.insert(series);
      }
      pacs::Outcome outcome =
          retrieval ? retrieval(s, folder) : pacs::Outcome::failure("No PACS connection available for the retrieval");
      {
        const std::lock_guard g(self->mutex_);
        self->retrieving_.erase(series);
      }
      return outcome;
    });
    importer.setProgressListener([self, series, observer](model::Series& s) {
      const int value = s.downloadProgress().value_or(0);
      {
        const std::lock_guard g(self->mutex_);
        // Each report updates the live value, tells the observer, then asks for a reload, which
        // postReload merges with any still pending.
        self->progress_[series] = value;
      }
      if (observer) observer(series);
      self->postReload();
    });
    importer.setCompletion([self](const std::shared_ptr<model::Series>& s, const pacs::Outcome& outcome) {
      self->finishImport(s, outcome);
    });
    importer.moveSeriesToClient(series);
  });
}

void TransferQueue::finishImport(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome) {
  bool wasCurrent = false;
  {
    const std::lock_guard g(mutex_);
    running_.erase(series);
    retrieving_.erase(series);
    progress_.erase(series);
    if (!outcome) failures_[series] = outcome.message;
    // Raised here and lowered only after the main-thread block runs, so isIdle stays false in
    // between.
    pendingCompletions_ += 1;
    // Only the queue's own import frees the queue; a restarted one ending
    // meanwhile must not let a second queue import start.
    if (currentlyFetchingSeries_ == series) {
      currentlyFetchingSeries_.reset();
      addButtonEnabled_ = true;
      wasCurrent = true;
    }
  }
  if (!outcome) platform::logf("transfer failed: %s: %s", series ? nameOf(*series).c_str() : "", outcome.message.c_str());
  auto self = shared_from_this();
  platform::runOnMainThread([self, wasCurrent] {
    // The button follows the queue: a tick may have started the next import
    // before this hand-off ran.
    if (wasCurrent && self->addButtonHandler_) self->addButtonHandler_(self->addButtonEnabled());
    if (self->reloadHandler_) self->reloadHandler_();
    const std::lock_guard g(self->mutex_);
    self->pendingCompletions_ -= 1;
  });
}

void TransferQueue::postReload() {
  {
    const std::lock_guard g(mutex_);
    // Only one reload is pending at a time. The flag is cleared before the handler runs, so a
    // request made during the handler queues a new reload.
    if (reloadPending_) return;
    reloadPending_ = true;
  }
  auto self = shared_from_this();
  platform::runOnMainThread([self] {
    {
      const std::lock_guard g(self->mutex_);
      self->reloadPending_ = false;
    }
    if (self->reloadHandler_) self->reloadHandler_();
  });
}

void TransferQueue::schedulePoll(const std::shared_ptr<model::Series>& series) {
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  // A one-shot delay that updateCurrentSeriesDownloadState re-arms until the files are all there.
  platform::runAfterDelay(kInterval, [weak, series] {
    if (auto self = weak.lock()) self->updateCurrentSeriesDownloadState(series);
  });
}

void TransferQueue::updateCurrentSeriesDownloadState(const std::shared_ptr<model::Series>& series) {
  Running info;
  {
    const std::lock_guard g(mutex_);
    const auto it = running_.find(series);
    // Finished, failed or deleted: the poll ends and writes nothing.
    if (it == running_.end()) return;
    info = it->second;
  }
  // The count is the number of files under the series folder; an invalid UID counts as 0, so
  // polling then goes on until the import ends. With 100 images and 130 files listed, shown is
  // 100.
  const int count = model::layout::isValidUID(info.uid)
                        ? static_cast<int>(platform::listRecursive(model::layout::seriesFolderPath(info.uid)).size())
                        : 0;
  const int shown = std::min(count, info.images);
  {
    // Only while the files are still arriving: the import takes the counter
    // over when its retrieval ends, and a late poll must not set it back.
    const std::lock_guard g(mutex_);
    if (retrieving_.count(series)) {
      // std::max keeps the live value from moving backwards between polls.
      progress_[series] = std::max(progress_[series], shown);
      if (!series->isDeleted() && series->downloadProgress().value_or(0) < shown) series->setDownloadProgress(shown);
    }
  }
  if (reloadHandler_) reloadHandler_();
  bool again = false;
  {
    const std::lock_guard g(mutex_);
    // The test uses the raw count, so polling stops once the folder holds at least as many files
    // as the series has images.
    again = running_.count(series) > 0 && count < info.images;
  }
  if (again) schedulePoll(series);
}

// Skips series whose import runs. Progress below the image count is the range the poll fills while
// files arrive, so those series are deleted; from there up to 4 × images the import is restarted
// outside the queue. A complete series (p ≥ 4n) is left alone.
TransferQueue::SweepResult TransferQueue::sweepUnfinishedImports() {
  SweepResult result;
  for (const auto& series : context_->fetchSeries()) {
    if (isImporting(series)) continue;
    const long long p = series->downloadProgress().value_or(0);
    const long long n = series->imageCount();
    if (p < n) {
      if (deleteSeries(series)) ++result.deleted;
    } else if (p < 4 * n) {
      startImport(series, false);
      ++result.restarted;
    }
  }
  return result;
}

TransferQueue::CacheLimit TransferQueue::applyCacheLimit() {
  auto& defaults = platform::UserDefaults::standard();
  const long long mode = defaults.integerForKey("CacheMode");
  const long long size = defaults.integerForKey("CacheSize");
  const auto all = context_->fetchSeries("timeStamp", false);
  const auto bytesOf = [](const model::Series& s) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(s.fileSize().value_or(0), 0));
  };
  std::uint64_t total = 0;
  for (const auto& s : all) total += bytesOf(*s);
  // CacheSize is in GiB: a size of 2 gives 2147483648 bytes.
  const std::uint64_t limit = static_cast<std::uint64_t>(size) << 30;
  // Over the limit, mode 1 only reports it, mode 0 deletes, and any other mode returns OpenSearch
  // without deleting.
  if (all.empty() || total <= limit) return CacheLimit::OpenSearch;
  if (mode == 1) return CacheLimit::LimitReached;
  if (mode == 0) {
    // Oldest first; a series whose import runs keeps its files.
    for (auto it = all.rbegin(); it != all.rend() && total > limit; ++it) {
      const std::uint64_t bytes = bytesOf(**it);
      if (!deleteSeries(*it)) continue;
      // std::min keeps the unsigned total from wrapping if a size changed since it was summed.
      total -= std::min(total, bytes);
    }
  }
  return CacheLimit::OpenSearch;
}

// Reads running_ and seriesQueue_ unlocked: the caller must hold mutex_. A series still waiting in
// the queue with the same UID also keeps the folder.
bool TransferQueue::folderInUse(const std::string& uid) const {
  for (const auto& [s, info] : running_)
    if (info.uid == uid) return true;
  for (const auto& s : seriesQueue_)
    if (s->seriesInstanceUID().value_or("") == uid) return true;
  return false;
}

std::string TransferQueue::getSeriesStoragePath(const model::Series& series) {
  return model::layout::seriesFolderPath(series.seriesInstanceUID().value_or(""));
}

void TransferQueue::deleteSeriesData(const std::shared_ptr<model::Series>& series) {
  if (!series) return;
  const std::string uid = series->seriesInstanceUID().value_or("");
  // The UID becomes a path: anything but a UID could name another folder.
  if (!model::layout::isValidUID(uid)) return;
  {
    const std::lock_guard g(mutex_);
    if (folderInUse(uid)) return;
  }
  platform::removeItem(model::layout::seriesFolderPath(uid));
}

// Refuses a series whose import runs. The will-delete handler sees the series before its files and
// object go, and the result stays true even when the save fails, which saveContext only logs.
bool TransferQueue::deleteSeries(const std::shared_ptr<model::Series>& series) {
  if (!series) return false;
  {
    const std::lock_guard g(mutex_);
    if (running_.count(series)) return false;
    failures_.erase(series);
    progress_.erase(series);
  }
  if (willDeleteHandler_) willDeleteHandler_(series);
  deleteSeriesData(series);
  context_->deleteObject(series);
  saveContext();
  return true;
}

void TransferQueue::createViewerStateIfNeededFor(const std::shared_ptr<model::Series>& series) {
  if (!series || series->viewerState()) return;
  auto state = model::ViewerState::create(context_.get());
  series->setViewerState(state);
  // Every stack starts at its middle slice: the sagittal stack has one slice
  // per axial column, the coronal one per axial row.
  state->setSliceIndexAxial(series->imageAxialSizeZ().value_or(0) / 2);
  state->setSliceIndexSagittal(series->imageAxialSizeX().value_or(0) / 2);
  state->setSliceIndexCoronal(series->imageAxialSizeY().value_or(0) / 2);
}

bool TransferQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
  // Runs the main loop while waiting, so the blocks queued by finishImport and postReload can run
  // and bring the pending counters down.
  return platform::runMainLoopUntil([this] { return isIdle(); }, timeout);
}

}  // namespace import
