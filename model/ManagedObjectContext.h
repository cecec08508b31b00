#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/ManagedObjectModel.h"
#include "model/PersistentStore.h"
#include "model/StoreError.h"

namespace model {

class Record;
class Series;
class Image;
class ViewerState;

// The model plus its one SQLite store.
class PersistentStoreCoordinator {
 public:
  explicit PersistentStoreCoordinator(const ManagedObjectModel& model) : model_(model) {}
  // Adds (opens, creates or migrates) the store file.
  StoreOutcome addPersistentStore(const std::string& path);
  PersistentStore* store() const { return store_.get(); }
  const ManagedObjectModel& managedObjectModel() const { return model_; }

 private:
  const ManagedObjectModel& model_;
  std::unique_ptr<PersistentStore> store_;
};

// The object graph of the library over the store: records inserted from
// outside, deleted, changed, and written back in one transaction per save.
//
// Two locks. An internal recursive mutex guards the graph and every record
// in it; each accessor holds it only for its own read or write, so any thread
// may read and write records without data races. The context's own lock
// (lock()/unlock()/mutex()) is coarse and taken only explicitly, by work that
// needs a section to itself (an import's header pass, record updates and
// final save; never across a retrieval); it never blocks plain record
// access, so the screens stay responsive while an import holds it. Change notifications for live
// queries are delivered on the main thread.
class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
 public:
  // Loads the store's records; no context, and the error, when the store
  // can't be read.
  static StoreResult<std::shared_ptr<ManagedObjectContext>> create(
      std::shared_ptr<PersistentStoreCoordinator> coordinator);
  ~ManagedObjectContext();

  // Records made outside the store join it here (a series brings its images
  // and viewer state along).
  void insertObject(const std::shared_ptr<Record>& record);
  // Deletes a record; a series takes its images and viewer state with it.
  void deleteObject(const std::shared_ptr<Record>& record);
  bool hasChanges() const;
  // Writes every pending change in one transaction. On failure the file is
  // as it was and the changes stay pending, so a later save can retry.
  StoreOutcome save();

  // Every series of the store, sorted by one attribute (ties by identity).
  std::vector<std::shared_ptr<Series>> fetchSeries(const std::string& sortKey = "timeStamp",
                                                   bool ascending = false) const;

  // The context's own lock, for longer sections of a worker.
  void lock() const { sectionLock_.lock(); }
  void unlock() const { sectionLock_.unlock(); }
  std::recursive_mutex& mutex() const { return sectionLock_; }

  using ChangeObserver = std::function<void(const std::vector<std::shared_ptr<Series>>& changed)>;
  // Observers are called on the main thread, after changes have happened.
  int addChangeObserver(ChangeObserver observer);
  void removeChangeObserver(int id);

  PersistentStoreCoordinator& persistentStoreCoordinator() const { return *coordinator_; }

  // Record bookkeeping; called by records.
  void recordDidChange(Record& record);
  void adopt(const std::shared_ptr<Record>& record);

  struct Token {};
  ManagedObjectContext(Token, std::shared_ptr<PersistentStoreCoordinator> coordinator);

 private:
  void adoptLoaded(const std::shared_ptr<Record>& record);
  void scheduleNotification();
  void deliverNotification();

  std::shared_ptr<std::recursive_mutex> mutex_;  // the graph's and records' data lock
  mutable std::recursive_mutex sectionLock_;
  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::vector<std::shared_ptr<Series>> series_;
  std::map<const Record*, std::shared_ptr<Record>> registered_;
  std::vector<std::shared_ptr<Record>> deleted_;
  std::map<int, ChangeObserver> observers_;
  int nextObserverID_ = 1;
  std::vector<std::shared_ptr<Series>> changedSeries_;
  bool notificationScheduled_ = false;
};

}  // namespace model
