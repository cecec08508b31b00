#include "library/TransferQueue.h"

#include <algorithm>
#include <set>

#include "model/Image.h"
#include "model/ManagedObjectContext.h"
#include "model/Series.h"
#include "model/StorageLayout.h"
#include "model/ViewerState.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Threads.h"

namespace library {

namespace {

std::string nameOf(const model::Series& series) { return series.patientName().value_or(""); }

// Whether the series folder holds the DICOM file of every image record, as
// a finished retrieval (or a copy from disk) leaves it.
bool allFilesArrived(const model::Series& series) {
  const std::string uid = series.seriesInstanceUID().value_or("");
  if (uid.empty()) return false;
  const auto images = series.images();
  if (images.empty()) return false;
  const std::string folder = model::layout::seriesFolderPath(uid);
  const std::string modality = series.seriesModality().value_or("");
  return std::all_of(images.begin(), images.end(), [&](const std::shared_ptr<model::Image>& image) {
    return platform::fileExists(folder + model::layout::dicomFileName(modality, image->sopInstanceUID().value_or("")));
  });
}

void logStoreError(const model::StoreError& error) {
  platform::logf(platform::LogLevel::Error, "Unresolved error %s, %s", error.description().c_str(), error.userInfo.c_str());
}

}  // namespace

std::shared_ptr<TransferQueue> TransferQueue::create(std::shared_ptr<model::ManagedObjectContext> context) {
  return std::make_shared<TransferQueue>(Token{}, std::move(context));
}

TransferQueue::TransferQueue(Token, std::shared_ptr<model::ManagedObjectContext> context)
    : context_(std::move(context)), timer_(std::make_unique<platform::RepeatingTimer>()) {}

// The threads stop and end before the members they use (workers_ is the
// last member).
TransferQueue::~TransferQueue() = default;

void TransferQueue::setReloadHandler(std::function<void()> handler) { reloadHandler_ = std::move(handler); }

void TransferQueue::setAddButtonHandler(std::function<void(bool)> handler) { addButtonHandler_ = std::move(handler); }

void TransferQueue::setWillDeleteHandler(std::function<void(const std::shared_ptr<model::Series>&)> handler) {
  willDeleteHandler_ = std::move(handler);
}

void TransferQueue::setSaveFailureHandler(std::function<void(const std::string&)> handler) {
  saveFailureHandler_ = std::move(handler);
}

void TransferQueue::detach() {
  stopSeriesTimer();
  reloadHandler_ = nullptr;
  addButtonHandler_ = nullptr;
  willDeleteHandler_ = nullptr;
  saveFailureHandler_ = nullptr;
}

void TransferQueue::shutdown() {
  stopSeriesTimer();
  {
    const std::lock_guard g(mutex_);
    seriesQueue_.clear();
    knownHeaders_.clear();
    for (auto& [series, info] : running_) info.stop.request_stop();
  }
  workers_.join();
  settleCancelled();
}

void TransferQueue::setRetrieval(import::SeriesImporter::Retrieval retrieval) {
  const std::lock_guard g(mutex_);
  retrieval_ = std::move(retrieval);
}

void TransferQueue::setProgressObserver(std::function<void(const std::shared_ptr<model::Series>&)> observer) {
  const std::lock_guard g(mutex_);
  progressObserver_ = std::move(observer);
}

std::shared_ptr<model::Series> TransferQueue::storedSeriesWithUID(const std::string& uid) const {
  if (uid.empty()) return nullptr;
  for (const auto& s : context_->fetchSeries()) {
    if (s->seriesInstanceUID().value_or("") == uid) return s;
  }
  return nullptr;
}

TransferQueue::AppendResult TransferQueue::appendSeries(std::shared_ptr<model::Series> series,
                                                      std::shared_ptr<const import::SeriesImporter::KnownHeaders> headers) {
  if (!series) return {};
  const std::string uid = series->seriesInstanceUID().value_or("");
  // The store is read before the queue's lock is taken (never both at once).
  if (auto stored = storedSeriesWithUID(uid)) {
    if (isImporting(stored) || isWaiting(stored)) return {Admission::AlreadyQueued, stored};
    if (model::isComplete(*stored)) return {Admission::AlreadyInLibrary, stored};
    // Failed or cut off: picking it again tries it again.
    if (retry(stored, std::move(headers))) return {Admission::Queued, stored};
    return {Admission::AlreadyQueued, stored};
  }
  const std::lock_guard g(mutex_);
  for (const auto& waiting : seriesQueue_) {
    if (waiting == series || (!uid.empty() && waiting->seriesInstanceUID().value_or("") == uid))
      return {Admission::AlreadyQueued, waiting};
  }
  seriesQueue_.push_back(series);
  if (headers) knownHeaders_[series] = std::move(headers);
  return {Admission::Queued, nullptr};
}

bool TransferQueue::retry(const std::shared_ptr<model::Series>& series,
                          std::shared_ptr<const import::SeriesImporter::KnownHeaders> headers) {
  if (!series || series->isDeleted() || model::isComplete(*series)) return false;
  if (isImporting(series) || isWaiting(series)) return false;
  // The retrieval runs again unless every file is there; a counter past the
  // retrieval without the files would skip it.
  const int n = series->imageCount();
  const int progress = series->downloadProgress().value_or(0);
  const bool arrived = allFilesArrived(*series);
  if (arrived && progress < n) series->setDownloadProgress(n);
  if (!arrived && progress >= n) series->setDownloadProgress(std::max(n - 1, 0));
  if (series->importFailure()) series->setImportFailure(std::nullopt);
  platform::logf("transfer tried again: %s", nameOf(*series).c_str());
  const std::lock_guard g(mutex_);
  if (running_.count(series) || std::find(seriesQueue_.begin(), seriesQueue_.end(), series) != seriesQueue_.end())
    return false;
  failures_.erase(series);
  seriesQueue_.push_back(series);
  if (headers) knownHeaders_[series] = std::move(headers);
  return true;
}

bool TransferQueue::cancel(const std::shared_ptr<model::Series>& series) {
  if (!series) return false;
  bool stored = false;
  {
    const std::lock_guard g(mutex_);
    if (const auto it = std::find(seriesQueue_.begin(), seriesQueue_.end(), series); it != seriesQueue_.end()) {
      seriesQueue_.erase(it);
      knownHeaders_.erase(series);
      resumed_.erase(series);
      stored = series->managedObjectContext() != nullptr;
    } else {
      const auto running = running_.find(series);
      if (running == running_.end()) return false;
      running->second.stop.request_stop();
      return true;
    }
  }
  // A stored series waiting for its turn again (tried again, or resumed)
  // goes as a running one does: nothing half-made stays.
  if (stored) deleteSeries(series);
  return true;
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
  if (!series) return std::nullopt;
  {
    const std::lock_guard g(mutex_);
    if (running_.count(series)) return std::nullopt;  // being tried again
    if (std::find(seriesQueue_.begin(), seriesQueue_.end(), series) != seriesQueue_.end()) return std::nullopt;
    const auto it = failures_.find(series);
    if (it != failures_.end()) return it->second;
  }
  // A failure recorded by the import (also in an earlier run); a deleted
  // series has none left to show.
  if (series->isDeleted()) return std::nullopt;
  auto stored = series->importFailure();
  if (stored && stored->empty()) stored.reset();
  return stored;
}

std::optional<int> TransferQueue::liveProgress(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  const auto it = progress_.find(series);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

std::optional<float> TransferQueue::liveProgressFraction(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  const auto it = progress_.find(series);
  const auto info = running_.find(series);
  if (it == progress_.end() || info == running_.end() || info->second.images <= 0) return std::nullopt;
  return model::progressFraction(it->second, info->second.images);
}

bool TransferQueue::addButtonEnabled() const {
  const std::lock_guard g(mutex_);
  return addButtonEnabled_;
}

bool TransferQueue::isIdle() const {
  const std::lock_guard g(mutex_);
  return seriesQueue_.empty() && running_.empty() && !reloadPending_ && pendingCompletions_ == 0;
}

bool TransferQueue::isWaiting(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  return std::find(seriesQueue_.begin(), seriesQueue_.end(), series) != seriesQueue_.end();
}

bool TransferQueue::hasTransfers() const {
  const std::lock_guard g(mutex_);
  return !seriesQueue_.empty() || !running_.empty();
}

bool TransferQueue::wasResumed(const std::shared_ptr<model::Series>& series) const {
  const std::lock_guard g(mutex_);
  return resumed_.count(series) > 0;
}

int TransferQueue::suspendForNextStart() {
  stopSeriesTimer();
  std::vector<std::shared_ptr<model::Series>> interrupted;
  {
    const std::lock_guard g(mutex_);
    suspending_ = true;
    for (auto& [series, info] : running_) {
      interrupted.push_back(series);
      if (info.keepFiles) *info.keepFiles = true;
      info.stop.request_stop();
    }
    interrupted.insert(interrupted.end(), seriesQueue_.begin(), seriesQueue_.end());
    seriesQueue_.clear();
    knownHeaders_.clear();
  }
  workers_.join();
  int marked = 0;
  // A pick can be both running and queued again (picked twice): it is one
  // series, stored and resumed once.
  std::set<std::string> seen;
  for (const auto& series : interrupted) {
    {
      const std::lock_guard g(mutex_);
      if (failures_.count(series)) continue;  // failed meanwhile: its row says so
    }
    if (series->isDeleted() || model::isComplete(*series)) continue;
    if (!seen.insert(series->seriesInstanceUID().value_or("")).second) continue;
    context_->insertObject(series);  // a pick still waiting was not stored yet
    series->setTransferToResume(true);
    // The stacks begun are gone; the files that arrived are what counts.
    const int n = series->imageCount();
    if (series->downloadProgress().value_or(0) > n) series->setDownloadProgress(allFilesArrived(*series) ? n : 0);
    ++marked;
  }
  if (marked > 0) {
    platform::logf("%d transfers to be resumed at the next start", marked);
    saveContext();
  }
  return marked;
}

void TransferQueue::startSeriesTimer() {
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  timer_->start(kInterval, [weak] {
    if (auto self = weak.lock()) self->processSeries();
  });
  // A waiting series starts now rather than a whole period later.
  tickSoon();
}

void TransferQueue::tickSoon() {
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  platform::runAfterDelay(std::chrono::milliseconds(0), [weak] {
    const auto self = weak.lock();
    if (self && self->isSeriesTimerActive()) self->processSeries();
  });
}

void TransferQueue::stopSeriesTimer() { timer_->stop(); }

bool TransferQueue::isSeriesTimerActive() const { return timer_->isActive(); }

bool TransferQueue::saveContext() {
  const auto saved = context_->save();
  if (saved) return true;
  logStoreError(saved.error);
  if (saveFailureHandler_) saveFailureHandler_(saved.error.message);
  return false;
}

void TransferQueue::processSeries() {
  std::shared_ptr<model::Series> series;
  {
    const std::lock_guard g(mutex_);
    if (seriesQueue_.empty() || currentlyFetchingSeries_) return;
    series = seriesQueue_.front();
    seriesQueue_.pop_front();
    currentlyFetchingSeries_ = series;
    addButtonEnabled_ = false;
  }
  platform::logf("process series: %s", nameOf(*series).c_str());
  // Taken up again now: a later quit marks it again, a crash does not.
  if (series->transferToResume().value_or(false)) series->setTransferToResume(false);
  if (!insertNewObject(series)) {
    // Nothing was imported; the series stays in the list as failed and the
    // queue goes on with the next one. Its record never reached the file:
    // neither it nor the files staged for it stay (a full disk would keep
    // them, unowned, until the next start).
    context_->deleteObject(series);
    deleteSeriesData(series);
    {
      const std::lock_guard g(mutex_);
      currentlyFetchingSeries_.reset();
      addButtonEnabled_ = true;
      failures_[series] = "Could not save the library";
      knownHeaders_.erase(series);
    }
    postReload();
    return;
  }
  if (addButtonHandler_) addButtonHandler_(false);
  startImport(series, true);
  schedulePoll(series);
}

bool TransferQueue::insertNewObject(const std::shared_ptr<model::Series>& series) {
  context_->insertObject(series);
  return saveContext();
}

void TransferQueue::startImport(const std::shared_ptr<model::Series>& series, bool fromQueue) {
  const std::lock_guard g(mutex_);
  Running info{series->seriesInstanceUID().value_or(""), series->imageCount(), fromQueue, {},
               std::make_shared<std::atomic<bool>>(false)};
  progress_[series] = series->downloadProgress().value_or(0);
  failures_.erase(series);
  // The thread gets the queue as a plain pointer: the queue joins it before
  // it goes, and a thread holding the last reference would have to join
  // itself.
  info.stop = workers_.start([this, series](std::stop_token stop) { runImport(series, stop); });
  running_[series] = std::move(info);
}

void TransferQueue::runImport(const std::shared_ptr<model::Series>& series, const std::stop_token& stop) {
  import::SeriesImporter::Retrieval retrieval;
  std::function<void(const std::shared_ptr<model::Series>&)> observer;
  std::shared_ptr<const import::SeriesImporter::KnownHeaders> headers;
  std::shared_ptr<const std::atomic<bool>> keepFiles;
  {
    const std::lock_guard g(mutex_);
    if (const auto it = running_.find(series); it != running_.end()) keepFiles = it->second.keepFiles;
    observer = progressObserver_;
    retrieval = retrieval_;
    if (const auto it = knownHeaders_.find(series); it != knownHeaders_.end()) {
      headers = std::move(it->second);
      knownHeaders_.erase(it);
    }
  }
  import::SeriesImporter importer(context_);
  importer.setKnownHeaders(std::move(headers));
  importer.setStopKeepsFiles(std::move(keepFiles));
  importer.setRetrieval([this, series, retrieval](model::Series& s, const std::string& folder, std::stop_token token) {
    {
      const std::lock_guard g(mutex_);
      retrieving_.insert(series);
    }
    pacs::Outcome outcome = retrieval ? retrieval(s, folder, token)
                                      : pacs::Outcome::failure("No PACS connection available for the retrieval");
    {
      const std::lock_guard g(mutex_);
      retrieving_.erase(series);
    }
    return outcome;
  });
  importer.setProgressListener([this, series, observer](model::Series& s) {
    const int value = s.downloadProgress().value_or(0);
    {
      const std::lock_guard g(mutex_);
      progress_[series] = value;
    }
    if (observer) observer(series);
    postReload();
  });
  importer.setCompletion(
      [this](const std::shared_ptr<model::Series>& s, const pacs::Outcome& outcome) { finishImport(s, outcome); });
  // The completion above takes the outcome.
  static_cast<void>(importer.moveSeriesToClient(series, stop));
}

void TransferQueue::finishImport(const std::shared_ptr<model::Series>& series, const pacs::Outcome& outcome) {
  bool wasCurrent = false;
  bool paused = false;
  {
    const std::lock_guard g(mutex_);
    running_.erase(series);
    retrieving_.erase(series);
    progress_.erase(series);
    paused = suspending_ && outcome.kind == pacs::OutcomeKind::Cancelled;
    if (!paused) resumed_.erase(series);
    // A transfer paused for the next start keeps its record.
    if (outcome.kind == pacs::OutcomeKind::Cancelled && !paused)
      cancelled_.push_back(series);
    else if (!outcome && !paused)
      failures_[series] = outcome.message;
    pendingCompletions_ += 1;
    // Only the queue's own import frees the queue; a restarted one ending
    // meanwhile must not let a second queue import start.
    if (currentlyFetchingSeries_ == series) {
      currentlyFetchingSeries_.reset();
      addButtonEnabled_ = true;
      wasCurrent = true;
    }
  }
  if (paused) {
    platform::logf("transfer paused until the next start: %s", series ? nameOf(*series).c_str() : "");
  } else if (outcome.kind == pacs::OutcomeKind::Cancelled) {
    platform::logf("transfer cancelled: %s", series ? nameOf(*series).c_str() : "");
  } else if (!outcome) {
    platform::logf(platform::LogLevel::Warning, "transfer failed: %s: %s", series ? nameOf(*series).c_str() : "",
                   outcome.message.c_str());
  }
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  platform::runOnMainThread([weak, wasCurrent] {
    const auto self = weak.lock();
    if (!self) return;
    self->settleCancelled();
    // The button follows the queue: a tick may have started the next import
    // before this hand-off ran.
    if (wasCurrent && self->addButtonHandler_) self->addButtonHandler_(self->addButtonEnabled());
    if (self->reloadHandler_) self->reloadHandler_();
    {
      const std::lock_guard g(self->mutex_);
      self->pendingCompletions_ -= 1;
    }
    // The next series follows at once instead of at the timer's next tick.
    if (wasCurrent) self->tickSoon();
  });
}

void TransferQueue::settleCancelled() {
  std::vector<std::shared_ptr<model::Series>> cancelled;
  {
    const std::lock_guard g(mutex_);
    cancelled.swap(cancelled_);
  }
  // The import removed its files; the record goes too, so the library holds
  // nothing half-made.
  for (const auto& series : cancelled) {
    if (series && !series->isDeleted()) deleteSeries(series);
  }
}

void TransferQueue::postReload() {
  {
    const std::lock_guard g(mutex_);
    if (reloadPending_) return;
    reloadPending_ = true;
  }
  std::weak_ptr<TransferQueue> weak = weak_from_this();
  platform::runOnMainThread([weak] {
    const auto self = weak.lock();
    if (!self) return;
    {
      const std::lock_guard g(self->mutex_);
      self->reloadPending_ = false;
    }
    if (self->reloadHandler_) self->reloadHandler_();
  });
}

void TransferQueue::schedulePoll(const std::shared_ptr<model::Series>& series) {
  std::weak_ptr<TransferQueue> weak = weak_from_this();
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
  // Counted only as far as the image count: a folder of thousands of files
  // (and their slices) is not listed whole on every poll.
  const int count = !info.uid.empty() && info.images > 0
                        ? static_cast<int>(platform::countRecursive(model::layout::seriesFolderPath(info.uid),
                                                                     std::size_t(info.images)))
                        : 0;
  const int shown = std::min(count, info.images);
  {
    // Only while the files are still arriving: the import takes the counter
    // over when its retrieval ends, and a late poll must not set it back.
    const std::lock_guard g(mutex_);
    if (retrieving_.count(series)) {
      progress_[series] = std::max(progress_[series], shown);
      if (!series->isDeleted() && series->downloadProgress().value_or(0) < shown) series->setDownloadProgress(shown);
    }
  }
  if (reloadHandler_) reloadHandler_();
  bool again = false;
  {
    const std::lock_guard g(mutex_);
    again = running_.count(series) > 0 && count < info.images;
  }
  if (again) schedulePoll(series);
}

void TransferQueue::markResumed(const std::shared_ptr<model::Series>& series) {
  const std::lock_guard g(mutex_);
  resumed_.insert(series);
}

void TransferQueue::restartImport(const std::shared_ptr<model::Series>& series) { startImport(series, false); }

void TransferQueue::appendStored(const std::vector<std::shared_ptr<model::Series>>& series) {
  const std::lock_guard g(mutex_);
  seriesQueue_.insert(seriesQueue_.end(), series.begin(), series.end());
}

std::set<std::string> TransferQueue::uidsInUse() const {
  std::set<std::string> uids;
  const std::lock_guard g(mutex_);
  for (const auto& [series, info] : running_) uids.insert(info.uid);
  for (const auto& series : seriesQueue_) uids.insert(series->seriesInstanceUID().value_or(""));
  return uids;
}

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

bool TransferQueue::usedByAnotherRecord(const std::shared_ptr<model::Series>& series, const std::string& uid) const {
  for (const auto& other : context_->fetchSeries()) {
    if (other != series && other->seriesInstanceUID().value_or("") == uid) return true;
  }
  return false;
}

void TransferQueue::deleteSeriesData(const std::shared_ptr<model::Series>& series) {
  if (!series) return;
  const std::string uid = series->seriesInstanceUID().value_or("");
  // The folder is named by the UID (or a hash of it); without one there is none.
  if (uid.empty()) return;
  // Another record of the same series reads these files.
  if (usedByAnotherRecord(series, uid)) return;
  {
    const std::lock_guard g(mutex_);
    if (folderInUse(uid)) return;
  }
  platform::removeItem(model::layout::seriesFolderPath(uid));
}

bool TransferQueue::deleteSeries(const std::shared_ptr<model::Series>& series) {
  if (!series) return false;
  {
    const std::lock_guard g(mutex_);
    if (running_.count(series)) return false;
    failures_.erase(series);
    progress_.erase(series);
    resumed_.erase(series);
    knownHeaders_.erase(series);
    seriesQueue_.erase(std::remove(seriesQueue_.begin(), seriesQueue_.end(), series), seriesQueue_.end());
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
  const model::StackGeometry acquired = series->stack(model::Direction::Axial);
  state->setSliceIndex(model::Direction::Axial, acquired.sizeZ.value_or(0) / 2);
  state->setSliceIndex(model::Direction::Sagittal, acquired.sizeX.value_or(0) / 2);
  state->setSliceIndex(model::Direction::Coronal, acquired.sizeY.value_or(0) / 2);
}

bool TransferQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
  return platform::runMainLoopUntil([this] { return isIdle(); }, timeout);
}

}  // namespace library
