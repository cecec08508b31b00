/*
 * Implements the wrapper's column readers, the opening of a connection, one-shot SQL, statement
 * preparation and identifier quoting. Each failure comes back as a false result, a null connection
 * or an empty Statement, with SQLite's message put in the optional error string.
 */
#include "model/SqliteDatabase.h"

namespace model {

// Copies exactly the reported byte count, so embedded NULs are kept; a NULL column gives an empty
// string.
std::string SqliteDatabase::Statement::columnText(int i) const {
  const auto* p = sqlite3_column_text(st_.get(), i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_.get(), i))) : std::string();
}

// A NULL or zero-length blob gives an empty vector.
std::vector<char> SqliteDatabase::Statement::columnBlob(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_.get(), i));
  const int n = sqlite3_column_bytes(st_.get(), i);
  return p ? std::vector<char>(p, p + n) : std::vector<char>();
}

// The wrapper is made before rc is checked, so that its Deleter also closes a handle that SQLite
// returns on failure. The message comes from that handle when there is one, otherwise from the
// code. FULLMUTEX opens the connection in serialized mode, and the busy timeout waits up to 5000
// ms on a locked database.
std::unique_ptr<SqliteDatabase> SqliteDatabase::open(const std::string& path, bool create, std::string* error) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(raw));
  if (rc != SQLITE_OK) {
    if (error) *error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

bool SqliteDatabase::exec(const std::string& sql, std::string* error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    if (error) *error = message ? message : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is freed here; freeing a null message is harmless.
    sqlite3_free(message);
    return false;
  }
  return true;
}

SqliteDatabase::Statement SqliteDatabase::prepare(const std::string& sql, std::string* error) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message is read from the connection before anything else runs on it. The empty Statement
    // returned tests false.
    if (error) *error = lastError();
    sqlite3_finalize(st);
    return Statement();
  }
  return Statement(st);
}

// Each double quote is doubled inside the quotes: a"b becomes "a""b".
std::string quoteIdentifier(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace model
