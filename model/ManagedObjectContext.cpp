/*
 * Loads the store's records into one object graph and tracks inserts, edits and deletes. It writes
 * them back in one save and tells observers on the main thread which series changed. Every adopted
 * record shares the context's data mutex. Inserting or deleting a series cascades to its images
 * and viewer state. recordDidChange queues the affected series, and scheduleNotification merges
 * the queued series into one main-thread delivery. The pendingInsert_, dirty_ and deleted_ marks
 * set by these paths are cleared only after the store accepts save's change set.
 */
#include "model/ManagedObjectContext.h"

#include <algorithm>

#include "model/Image.h"
#include "model/Series.h"
#include "model/ViewerState.h"
#include "platform/Threads.h"

namespace model {

StoreOutcome PersistentStoreCoordinator::addPersistentStore(const std::string& path) {
  auto opened = PersistentStore::open(path, model_);
  store_ = std::move(opened.value);
  return opened.outcome;
}

ManagedObjectContext::ManagedObjectContext(Token, std::shared_ptr<PersistentStoreCoordinator> coordinator)
    : mutex_(std::make_shared<std::recursive_mutex>()), coordinator_(std::move(coordinator)) {}

ManagedObjectContext::~ManagedObjectContext() {
  const std::lock_guard g(*mutex_);
  // Records still held elsewhere no longer point at the destroyed context.
  for (auto& [ptr, record] : registered_) record->context_ = nullptr;
}

StoreResult<std::shared_ptr<ManagedObjectContext>> ManagedObjectContext::create(
    std::shared_ptr<PersistentStoreCoordinator> coordinator) {
  if (!coordinator || !coordinator->store())
    return {nullptr, StoreOutcome::failure(StoreError{4, "No store.", "the coordinator has no persistent store"})};
  auto ctx = std::make_shared<ManagedObjectContext>(Token{}, coordinator);
  auto loaded = coordinator->store()->load();
  if (!loaded.outcome) return {nullptr, std::move(loaded.outcome)};
  const std::lock_guard g(*ctx->mutex_);
  for (const auto& s : loaded.value) {
    // Loaded records start clean. Only series go into the series list; their images and viewer
    // state are just registered.
    ctx->adoptLoaded(s);
    ctx->series_.push_back(s);
    for (const auto& i : s->images_) ctx->adoptLoaded(i);
    if (s->viewerState_) ctx->adoptLoaded(s->viewerState_);
  }
  return {ctx, StoreOutcome::success()};
}

void ManagedObjectContext::adoptLoaded(const std::shared_ptr<Record>& r) {
  r->lock_ = mutex_;
  r->context_ = this;
  r->dirty_ = false;
  registered_[r.get()] = r;
}

void ManagedObjectContext::adopt(const std::shared_ptr<Record>& record) {
  if (!record) return;
  const std::lock_guard g(*mutex_);
  {
    // Keep the record's own lock alive while it moves under the context's.
    const auto own = record->lock_;
    const std::lock_guard gr(*own);
    if (record->context_ == this) return;
    record->lock_ = mutex_;
    record->context_ = this;
    // A new record becomes a pending insert with a fresh object ID from the store for its entity.
    record->pendingInsert_ = true;
    record->deleted_ = false;
    record->objectID_ = coordinator_->store()->nextObjectID(record->entity().name);
  }
  registered_[record.get()] = record;
  if (auto s = std::dynamic_pointer_cast<Series>(record)) {
    series_.push_back(s);
    // The mutex is recursive, so these nested adopts can lock again. Children already in this
    // context return at the check above.
    for (const auto& i : s->images_) adopt(i);
    if (s->viewerState_) adopt(s->viewerState_);
  }
  recordDidChange(*record);
}

void ManagedObjectContext::insertObject(const std::shared_ptr<Record>& record) { adopt(record); }

void ManagedObjectContext::deleteObject(const std::shared_ptr<Record>& record) {
  if (!record) return;
  const std::lock_guard g(*mutex_);
  if (record->context_ != this || record->deleted_) return;
  std::vector<std::shared_ptr<Record>> victims{record};
  if (auto s = std::dynamic_pointer_cast<Series>(record)) {
    for (const auto& i : s->images_) victims.push_back(i);
    if (s->viewerState_) victims.push_back(s->viewerState_);
    series_.erase(std::remove(series_.begin(), series_.end(), s), series_.end());
    // Queued as changed so that live queries fetch again and report the row's delete.
    changedSeries_.push_back(s);
  } else if (auto i = std::dynamic_pointer_cast<Image>(record)) {
    // A lone image or viewer state is first unlinked from its series.
    if (auto owner = i->series_.lock()) owner->removeImagesObject(i);
  } else if (auto v = std::dynamic_pointer_cast<ViewerState>(record)) {
    if (auto owner = v->series_.lock(); owner && owner->viewerState_ == v) owner->setViewerState(nullptr);
  }
  for (const auto& r : victims) {
    r->deleted_ = true;
    registered_.erase(r.get());
    // A record never saved leaves no trace; a stored one is deleted at save.
    if (!r->pendingInsert_) deleted_.push_back(r);
  }
  scheduleNotification();
}

bool ManagedObjectContext::hasChanges() const {
  const std::lock_guard g(*mutex_);
  // Pending deletes count even when no registered record is dirty.
  if (!deleted_.empty()) return true;
  return std::any_of(registered_.begin(), registered_.end(),
                     [](const auto& e) { return e.second->pendingInsert_ || e.second->dirty_; });
}

StoreOutcome ManagedObjectContext::save() {
  const std::lock_guard g(*mutex_);
  ChangeSet changes;
  // Parents first: series, then images and viewer states.
  for (const char* entity : {"Series", "Image", "ViewerState"}) {
    for (const auto& [ptr, r] : registered_) {
      if (r->entity().name != entity) continue;
      if (r->pendingInsert_) changes.inserted.push_back(r.get());
      else if (r->dirty_) changes.updated.push_back(r.get());
    }
  }
  // Only series need explicit deletes for cascaded children, but deleting a
  // child twice is harmless.
  for (const auto& r : deleted_) changes.deleted.push_back(r.get());
  if (changes.inserted.empty() && changes.updated.empty() && changes.deleted.empty()) return StoreOutcome::success();
  // The marks below are cleared only after the store accepted the change set.
  if (auto saved = coordinator_->store()->save(changes); !saved) return saved;
  for (Record* r : changes.inserted) r->pendingInsert_ = r->dirty_ = false;
  for (Record* r : changes.updated) r->dirty_ = false;
  deleted_.clear();
  return StoreOutcome::success();
}

std::vector<std::shared_ptr<Series>> ManagedObjectContext::fetchSeries(const std::string& sortKey,
                                                                      bool ascending) const {
  std::vector<std::shared_ptr<Series>> out;
  {
    const std::lock_guard g(*mutex_);
    out = series_;
  }
  const auto key = [&sortKey](const std::shared_ptr<Series>& s) -> double {
    const Value v = s->valueForKey(sortKey);
    // Dates become seconds since the epoch, so dates and numbers sort on one scale.
    if (auto* d = std::get_if<Date>(&v)) return std::chrono::duration<double>(d->time_since_epoch()).count();
    if (auto* x = std::get_if<double>(&v)) return *x;
    if (auto* n = std::get_if<std::int64_t>(&v)) return static_cast<double>(*n);
    return -1e300;  // absent sorts as the smallest value
  };
  std::vector<std::pair<double, std::shared_ptr<Series>>> keyed;
  keyed.reserve(out.size());
  for (auto& s : out) keyed.emplace_back(key(s), s);
  // Sorting works on the copy after the graph lock is released. Each key is computed once per
  // series, not per comparison.
  std::stable_sort(keyed.begin(), keyed.end(), [ascending](const auto& a, const auto& b) {
    if (a.first != b.first) return ascending ? a.first < b.first : a.first > b.first;
    // Equal keys fall back to object ID in the same direction: two series with the same timeStamp,
    // sorted descending, put the higher ID first.
    return ascending ? a.second->objectID() < b.second->objectID() : a.second->objectID() > b.second->objectID();
  });
  for (size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
  return out;
}

int ManagedObjectContext::addChangeObserver(ChangeObserver observer) {
  const std::lock_guard g(*mutex_);
  // IDs start at 1, so 0 can stand for no observer.
  const int id = nextObserverID_++;
  observers_[id] = std::move(observer);
  return id;
}

void ManagedObjectContext::removeChangeObserver(int id) {
  const std::lock_guard g(*mutex_);
  observers_.erase(id);
}

void ManagedObjectContext::recordDidChange(Record& record) {
  const std::lock_guard g(*mutex_);
  std::shared_ptr<Series> s;
  if (auto* series = dynamic_cast<Series*>(&record)) s = series->shared_from_this();
  else if (auto* image = dynamic_cast<Image*>(&record)) s = image->series_.lock();
  else if (auto* state = dynamic_cast<ViewerState*>(&record)) s = state->series_.lock();
  // With no observers, nothing is queued, so changes made then are never reported later.
  if (observers_.empty()) return;
  if (s) changedSeries_.push_back(std::move(s));
  scheduleNotification();
}

void ManagedObjectContext::scheduleNotification() {
  // Only one delivery is pending at a time; later changes join the queued list.
  if (notificationScheduled_ || observers_.empty()) return;
  notificationScheduled_ = true;
  std::weak_ptr<ManagedObjectContext> weak = weak_from_this();
  // The context may be gone before the main thread runs this; the weak pointer then makes it a
  // no-op.
  platform::runOnMainThread([weak] {
    if (auto self = weak.lock()) self->deliverNotification();
  });
}

void ManagedObjectContext::deliverNotification() {
  std::vector<std::shared_ptr<Series>> changed;
  std::vector<ChangeObserver> observers;
  {
    const std::lock_guard g(*mutex_);
    // Reset under the lock, so a change arriving during delivery schedules a new one.
    notificationScheduled_ = false;
    changed.swap(changedSeries_);
    // Observers are copied so callbacks run without the lock and may add or remove observers.
    for (const auto& [id, o] : observers_) observers.push_back(o);
  }
  std::sort(changed.begin(), changed.end());
  // A series changed three times since the last delivery is passed once.
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (const auto& o : observers) o(changed);
}

}  // namespace model
