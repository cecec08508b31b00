/*
 * Maps the store model onto one SQLite file. Each entity gets a table named after it, with a Z_PK
 * key, a Z_SERIES link for every entity except Series, and one column per attribute; Z_METADATA
 * holds the writing model's identifier and hash. open configures the connection and, when the
 * stored hash is missing or differs from the model's, creates tables or adds columns in one
 * transaction. load walks the model's entities in order, so Series must come before its children,
 * and places each column into the current model's slot of the same name. save applies deletions,
 * inserts and updates in one transaction, stopping and rolling back at the first failure.
 */
#include "model/PersistentStore.h"

#include <filesystem>
#include <map>
#include <set>

#include "model/Image.h"
#include "model/ImageToDataTransformer.h"
#include "model/Series.h"
#include "model/ViewerState.h"
#include "platform/Files.h"

namespace model {
namespace {

// Foreign key of every child row to its Series row; also the indexed column applySchema creates
// per child table.
constexpr const char* kParentColumn = "Z_SERIES";

// Booleans are stored as 0/1 integers, Dates as REAL seconds (see toSeconds), images as encoded
// BLOBs.
std::string sqlType(AttributeType t) {
  switch (t) {
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Float:
    case AttributeType::Date: return "REAL";
    case AttributeType::String: return "TEXT";
    case AttributeType::Transformable: return "BLOB";
  }
  // Reached only for a value outside the enumerators.
  return "BLOB";
}

// Any entity added to the model other than Series becomes a child with a Z_SERIES column, both in
// tables and in load/save.
bool hasParent(const EntityDescription& e) { return e.name != "Series"; }

// Dates round-trip through a double count of seconds since the Date clock's epoch; fromSeconds
// converts back with duration_cast to Date's own duration.
double toSeconds(const Date& d) {
  return std::chrono::duration<double>(d.time_since_epoch()).count();
}
Date fromSeconds(double s) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(s)));
}

// An absent value (monostate) and a null image both bind NULL, so both read back as absent; bool
// binds as 0 or 1 to match the INTEGER column.
void bindValue(SqliteDatabase::Statement& st, int i, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) st.bindNull(i);
        else if constexpr (std::is_same_v<X, std::int64_t>) st.bind(i, x);
        else if constexpr (std::is_same_v<X, double>) st.bind(i, x);
        else if constexpr (std::is_same_v<X, bool>) st.bind(i, std::int64_t{x ? 1 : 0});
        else if constexpr (std::is_same_v<X, std::string>) st.bind(i, x);
        else if constexpr (std::is_same_v<X, Date>) st.bind(i, toSeconds(x));
        else if constexpr (std::is_same_v<X, platform::Image>) {
          if (x.isNull()) st.bindNull(i);
          else st.bindBlob(i, ImageToDataTransformer::transformedValue(x));
        }
      },
      v);
}

// A NULL column is absent whatever the attribute type. A blob the transformer cannot decode also
// comes back absent, so one damaged preview does not fail the whole load.
Value columnValue(const SqliteDatabase::Statement& st, int i, AttributeType t) {
  if (st.columnType(i) == SQLITE_NULL) return std::monostate{};
  switch (t) {
    case AttributeType::Integer32:
    case AttributeType::Integer64: return st.columnInt(i);
    case AttributeType::Boolean: return st.columnInt(i) != 0;
    case AttributeType::Float: return st.columnDouble(i);
    case AttributeType::Date: return fromSeconds(st.columnDouble(i));
    case AttributeType::String: return st.columnText(i);
    case AttributeType::Transformable: {
      if (auto img = ImageToDataTransformer::reverseTransformedValue(st.columnBlob(i))) return *img;
      return std::monostate{};
    }
  }
  return std::monostate{};
}

// Reads the database's last error text, so it belongs right after the failing call, before another
// statement runs.
StoreError sqlError(SqliteDatabase& db, const std::string& what, const std::string& path) {
  return StoreError{db.lastErrorCode(), what, "path: " + path + "; SQLite: " + db.lastError()};
}

// Column 1 of table_info is the column name. A table that does not exist yields no rows, and this
// empty set is what applySchema takes as "create the table".
std::set<std::string> tableColumns(SqliteDatabase& db, const std::string& table) {
  std::set<std::string> cols;
  auto st = db.prepare("PRAGMA table_info(" + quoteIdentifier(table) + ")");
  while (st && st.step() == SQLITE_ROW) cols.insert(st.columnText(1));
  return cols;
}

// No value when Z_METADATA cannot be prepared (a fresh file) or has no VersionHash row; open
// treats both as a store that needs its schema. Keys other than the two read here are ignored.
std::optional<StoreMetadata> readMetadata(SqliteDatabase& db) {
  auto st = db.prepare("SELECT key, value FROM Z_METADATA");
  if (!st) return std::nullopt;
  StoreMetadata m;
  while (st.step() == SQLITE_ROW) {
    const auto key = st.columnText(0);
    if (key == "VersionIdentifier") m.versionIdentifier = st.columnText(1);
    if (key == "VersionHash") m.versionHash = st.columnText(1);
  }
  if (m.versionHash.empty()) return std::nullopt;
  return m;
}

// For a child entity the statement holds Z_PK, then Z_SERIES referencing Series(Z_PK) with ON
// DELETE CASCADE, then one typed column per attribute in model order. The cascade takes effect
// only because open turns foreign_keys on.
std::string createTableStatement(const EntityDescription& e) {
  std::string create = "CREATE TABLE " + quoteIdentifier(e.name) + " (Z_PK INTEGER PRIMARY KEY";
  if (hasParent(e)) create += std::string(", ") + kParentColumn + " INTEGER REFERENCES Series(Z_PK) ON DELETE CASCADE";
  for (const auto& a : e.attributes) create += ", " + quoteIdentifier(a.name) + " " + sqlType(a.type);
  return create + ")";
}

// The columns an earlier model did not have, each with the model's default
// for the rows already there.
bool addMissingColumns(SqliteDatabase& db, const EntityDescription& e, const std::set<std::string>& existing,
                       std::string* error) {
  // ADD COLUMN fills existing rows with NULL; the UPDATE then gives every existing row the
  // attribute's default. Attributes without a default stay NULL and load as absent. Columns the
  // model no longer has are left in place.
  const auto table = quoteIdentifier(e.name);
  for (const auto& a : e.attributes) {
    if (existing.count(a.name)) continue;
    const auto col = quoteIdentifier(a.name);
    if (!db.exec("ALTER TABLE " + table + " ADD COLUMN " + col + " " + sqlType(a.type), error)) return false;
    if (std::holds_alternative<std::monostate>(a.defaultValue)) continue;
    auto st = db.prepare("UPDATE " + table + " SET " + col + " = ?", error);
    if (!st) return false;
    bindValue(st, 1, a.defaultValue);
    if (st.step() != SQLITE_DONE) {
      if (error) *error = db.lastError();
      return false;
    }
  }
  return true;
}

// Brings the schema to the model: creates missing tables and adds missing
// columns, giving existing rows the model's default of each new attribute.
bool applySchema(SqliteDatabase& db, const ManagedObjectModel& model, std::string* error) {
  // Created first so the metadata rows written at the end have a table, including on a brand-new
  // file.
  if (!db.exec("CREATE TABLE IF NOT EXISTS Z_METADATA (key TEXT PRIMARY KEY, value TEXT)", error)) return false;
  for (const auto& e : model.entities()) {
    const auto table = quoteIdentifier(e.name);
    const auto existing = tableColumns(db, e.name);
    // A new table gets all its columns at once: one schema change instead
    // of one per attribute (each makes the database parse its schema again).
    const bool made = existing.empty() ? db.exec(createTableStatement(e), error) : addMissingColumns(db, e, existing, error);
    if (!made) return false;
    // The index lets lookups and cascading deletes by series avoid scanning the child table; its
    // result does not decide the migration's outcome.
    if (hasParent(e)) {
      db.exec("CREATE INDEX IF NOT EXISTS " + quoteIdentifier("Z_" + e.name + "_SERIES") + " ON " + table + " (" +
              kParentColumn + ")");
    }
  }
  // The version rows are written after every table change, so inside the transaction the stored
  // hash only moves to this model once the schema matches it.
  auto st = db.prepare("INSERT OR REPLACE INTO Z_METADATA (key, value) VALUES (?, ?)", error);
  if (!st) return false;
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"VersionIdentifier", model.versionIdentifier()},
                             {"VersionHash", model.versionHash()}}) {
    // One prepared statement serves both rows; reset clears the previous step before new values
    // are bound.
    st.reset();
    st.bind(1, k);
    st.bind(2, v);
    if (st.step() != SQLITE_DONE) {
      if (error) *error = db.lastError();
      return false;
    }
  }
  return true;
}

}  // namespace

// model_ is a reference, so the model must outlive the store; current() and version() hand out
// long-lived models.
PersistentStore::PersistentStore(std::string path, const ManagedObjectModel& model, std::unique_ptr<SqliteDatabase> db)
    : path_(std::move(path)), model_(model), db_(std::move(db)) {}

// No value when the file is absent, cannot be opened or carries no version hash; the open error
// text is dropped.
std::optional<StoreMetadata> PersistentStore::metadataForStoreAt(const std::string& path) {
  if (!platform::fileExists(path)) return std::nullopt;
  std::string error;
  auto db = SqliteDatabase::open(path, false, &error);
  if (!db) return std::nullopt;
  return readMetadata(*db);
}

// Failure codes: 1 open, 2 connection settings, 3 schema. Each message carries the path and
// SQLite's text collected in message.
StoreResult<std::unique_ptr<PersistentStore>> PersistentStore::open(const std::string& path,
                                                                    const ManagedObjectModel& model) {
  std::string message;
  const auto failure = [&](int code, const char* what) -> StoreResult<std::unique_ptr<PersistentStore>> {
    return {nullptr, StoreOutcome::failure(StoreError{code, what, "path: " + path + "; SQLite: " + message})};
  };
  auto db = SqliteDatabase::open(path, true, &message);
  if (!db) return failure(1, "The store could not be opened.");
  if (!db->exec("PRAGMA journal_mode=WAL", &message) || !db->exec("PRAGMA foreign_keys=ON", &message) ||
      !db->exec("PRAGMA synchronous=NORMAL", &message))
    return failure(2, "The store could not be configured.");
  const auto metadata = readMetadata(*db);
  // A store whose hash equals the model's skips all schema work. BEGIN IMMEDIATE takes the write
  // lock before the schema is read and changed; on failure ROLLBACK leaves the file at its earlier
  // layout.
  if (!metadata || metadata->versionHash != model.versionHash()) {
    // A new store gets its schema, an earlier one is migrated; one transaction.
    if (!db->exec("BEGIN IMMEDIATE", &message)) return failure(3, "The store could not be migrated.");
    if (!applySchema(*db, model, &message) || !db->exec("COMMIT", &message)) {
      db->exec("ROLLBACK");
      return failure(3, "The store could not be migrated.");
    }
  }
  return {std::unique_ptr<PersistentStore>(new PersistentStore(path, model, std::move(db))), StoreOutcome::success()};
}

// Columns come from the opened model (the layout on disk), slots from the current model; an
// attribute the current model lacks is read and dropped, one the opened model lacks keeps the
// current default set when the record was created. ORDER BY Z_PK keeps images in key order.
StoreResult<std::vector<std::shared_ptr<Series>>> PersistentStore::load() {
  std::vector<std::shared_ptr<Series>> out;
  std::map<std::int64_t, std::shared_ptr<Series>> byID;
  for (const auto& e : model_.entities()) {
    const auto& current = ManagedObjectModel::current().entity(e.name);
    std::string sql = "SELECT Z_PK";
    if (hasParent(e)) sql += std::string(", ") + kParentColumn;
    for (const auto& a : e.attributes) sql += ", " + quoteIdentifier(a.name);
    sql += " FROM " + quoteIdentifier(e.name) + " ORDER BY Z_PK";
    auto st = db_->prepare(sql);
    if (!st) {
      return {{}, StoreOutcome::failure(sqlError(*db_, "The store could not be read.", path_))};
    }
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      std::shared_ptr<Record> record;
      std::shared_ptr<Series> parent;
      int col = 0;
      const auto pk = st.columnInt(col++);
      if (hasParent(e)) {
        const auto parentID = st.columnInt(col++);
        if (auto it = byID.find(parentID); it != byID.end()) parent = it->second;
        // A child whose Z_SERIES matches no Series loaded earlier is skipped, which is also why
        // Series must be first in the entity list.
        if (!parent) continue;  // an orphan: nothing can reach it
      }
      if (e.name == "Series") {
        auto s = Series::create();
        byID[pk] = s;
        out.push_back(s);
        record = s;
      } else if (e.name == "Image") {
        auto i = Image::create();
        parent->images_.push_back(i);
        i->series_ = parent;
        record = i;
      } else {
        auto v = std::make_shared<ViewerState>(ViewerState::Token{});
        parent->viewerState_ = v;
        v->series_ = parent;
        record = v;
      }
      record->objectID_ = pk;
      for (const auto& a : e.attributes) {
        const int slot = current.indexOf(a.name);
        const Value v = columnValue(st, col++, a.type);
        if (slot >= 0) record->values_[static_cast<size_t>(slot)] = v;
      }
    }
    // A step error part-way through discards everything read so far.
    if (rc != SQLITE_DONE) return {{}, StoreOutcome::failure(sqlError(*db_, "The store could not be read.", path_))};
  }
  return {std::move(out), StoreOutcome::success()};
}

// Only the first request per entity queries the table; later ones count up in memory. Example:
// MAX(Z_PK) 7 returns 8 and caches 9; an empty table returns 1. Keys handed out but never saved
// are not reused.
std::int64_t PersistentStore::nextObjectID(const std::string& entity) {
  for (auto& [name, next] : nextIDs_) {
    if (name == entity) return next++;
  }
  std::int64_t next = 1;
  auto st = db_->prepare("SELECT COALESCE(MAX(Z_PK), 0) + 1 FROM " + quoteIdentifier(entity));
  if (st && st.step() == SQLITE_ROW) next = st.columnInt(0);
  nextIDs_.emplace_back(entity, next + 1);
  return next;
}

// e gives the columns on disk, current the record's slot layout; a column with no matching slot is
// written NULL. A child whose series is gone gets a NULL Z_SERIES.
StoreOutcome PersistentStore::writeRecord(Record& record, bool insert) {
  const auto& e = model_.entity(record.entity().name);
  const auto& current = record.entity();
  std::string sql;
  std::int64_t parentID = 0;
  bool parentKnown = false;
  if (hasParent(e)) {
    std::shared_ptr<Series> parent;
    if (auto* img = dynamic_cast<Image*>(&record)) parent = img->series_.lock();
    if (auto* vs = dynamic_cast<ViewerState*>(&record)) parent = vs->series_.lock();
    if (parent) {
      parentID = parent->objectID_;
      parentKnown = true;
    }
  }
  if (insert) {
    sql = "INSERT INTO " + quoteIdentifier(e.name) + " (Z_PK";
    if (hasParent(e)) sql += std::string(", ") + kParentColumn;
    for (const auto& a : e.attributes) sql += ", " + quoteIdentifier(a.name);
    sql += ") VALUES (?";
    if (hasParent(e)) sql += ", ?";
    for (size_t i = 0; i < e.attributes.size(); ++i) sql += ", ?";
    sql += ")";
  } else {
    // The UPDATE also sets Z_PK to its own value so its parameter order matches the INSERT; the
    // extra last parameter is the WHERE key. Example: Image with 6 attributes has 8 placeholders
    // for insert, 9 for update.
    sql = "UPDATE " + quoteIdentifier(e.name) + " SET Z_PK = ?";
    if (hasParent(e)) sql += std::string(", ") + kParentColumn + " = ?";
    for (const auto& a : e.attributes) sql += ", " + quoteIdentifier(a.name) + " = ?";
    sql += " WHERE Z_PK = ?";
  }
  auto st = db_->prepare(sql);
  if (!st) return StoreOutcome::failure(sqlError(*db_, "The store could not be saved.", path_));
  int i = 1;
  st.bind(i++, record.objectID_);
  if (hasParent(e)) {
    if (parentKnown) st.bind(i++, parentID);
    else st.bindNull(i++);
  }
  for (const auto& a : e.attributes) {
    const int slot = current.indexOf(a.name);
    bindValue(st, i++, slot >= 0 ? record.values_[static_cast<size_t>(slot)] : Value{});
  }
  if (!insert) st.bind(i++, record.objectID_);
  if (st.step() != SQLITE_DONE) return StoreOutcome::failure(sqlError(*db_, "The store could not be saved.", path_));
  return StoreOutcome::success();
}

// Each loop checks outcome first, so the first failure stops all further writes. Deleting a Series
// row also removes its child rows through the cascade. Inserts rely on the parents-before-children
// order so Z_SERIES refers to an existing row. A failed COMMIT also ends in ROLLBACK.
StoreOutcome PersistentStore::save(const ChangeSet& changes) {
  const auto failed = [this] { return StoreOutcome::failure(sqlError(*db_, "The store could not be saved.", path_)); };
  if (!db_->exec("BEGIN IMMEDIATE")) return failed();
  StoreOutcome outcome = StoreOutcome::success();
  for (Record* r : changes.deleted) {
    if (!outcome) break;
    auto st = db_->prepare("DELETE FROM " + quoteIdentifier(r->entity().name) + " WHERE Z_PK = ?");
    bool ok = static_cast<bool>(st);
    if (ok) {
      st.bind(1, r->objectID_);
      ok = st.step() == SQLITE_DONE;
    }
    if (!ok) outcome = failed();
  }
  for (Record* r : changes.inserted) {
    if (!outcome) break;
    outcome = writeRecord(*r, true);
  }
  for (Record* r : changes.updated) {
    if (!outcome) break;
    outcome = writeRecord(*r, false);
  }
  if (outcome && !db_->exec("COMMIT")) outcome = failed();
  if (!outcome) db_->exec("ROLLBACK");
  return outcome;
}

}  // namespace model
