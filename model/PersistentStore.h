#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/ManagedObjectModel.h"
#include "model/SqliteDatabase.h"
#include "model/StoreError.h"

namespace model {

class Record;
class Series;

struct StoreMetadata {
  std::string versionIdentifier;
  std::string versionHash;
};

// The pending changes of a context, handed to the store in one save.
struct ChangeSet {
  std::vector<Record*> inserted;  // parents before children
  std::vector<Record*> updated;
  std::vector<Record*> deleted;
};

// The SQLite file of the object store: schema per model version, metadata,
// automatic migration between model versions, loading and whole-context saves.
class PersistentStore {
 public:
  // The metadata of the store file at path; none when there is no readable store.
  static std::optional<StoreMetadata> metadataForStoreAt(const std::string& path);

  // Opens or creates the store for the model. An existing store written by
  // another model version is migrated (new columns, defaults for old rows) in
  // one transaction; the file is left untouched when that fails.
  static StoreResult<std::unique_ptr<PersistentStore>> open(const std::string& path, const ManagedObjectModel& model);

  // Loads every Series with its Image and ViewerState records.
  StoreResult<std::vector<std::shared_ptr<Series>>> load();
  // Next free primary key of an entity.
  std::int64_t nextObjectID(const std::string& entity);
  // Writes the changes in one transaction: all or nothing.
  StoreOutcome save(const ChangeSet& changes);

  const ManagedObjectModel& model() const { return model_; }
  const std::string& path() const { return path_; }

 private:
  PersistentStore(std::string path, const ManagedObjectModel& model, std::unique_ptr<SqliteDatabase> db);
  StoreOutcome writeRecord(Record& record, bool insert);

  std::string path_;
  const ManagedObjectModel& model_;
  std::unique_ptr<SqliteDatabase> db_;
  std::vector<std::pair<std::string, std::int64_t>> nextIDs_;
};

}  // namespace model
