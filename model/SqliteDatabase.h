/*
 * Holds one SQLite connection in SqliteDatabase and one prepared statement in Statement, each in a
 * unique_ptr that frees it through Deleter, so both can be moved but not copied. A typical run is
 * to prepare, bind parameters by 1-based index, step until SQLITE_DONE, and read the current row's
 * columns by 0-based index after each SQLITE_ROW. reset() readies the statement for another run.
 */
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace model {

// A small RAII wrapper over one SQLite connection and its statements.
class SqliteDatabase {
 public:
  // One functor serves both handle types. sqlite3_close_v2 puts off the actual close until every
  // statement of the connection has been finalized.
  struct Deleter {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };

  class Statement {
   public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* st) : st_(st) {}
    explicit operator bool() const { return static_cast<bool>(st_); }
    void bindNull(int i) { sqlite3_bind_null(st_.get(), i); }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_.get(), i, v); }
    void bind(int i, double v) { sqlite3_bind_double(st_.get(), i, v); }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string or vector may go away right
    // after binding.
    void bind(int i, const std::string& v) { sqlite3_bind_text(st_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void bindBlob(int i, const std::vector<char>& v) { sqlite3_bind_blob(st_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(st_.get()); }
    // Clearing the bindings as well means any parameter the next run does not bind is NULL, not
    // the last run's value.
    void reset() { sqlite3_reset(st_.get()); sqlite3_clear_bindings(st_.get()); }
    int columnType(int i) const { return sqlite3_column_type(st_.get(), i); }
    std::int64_t columnInt(int i) const { return sqlite3_column_int64(st_.get(), i); }
    double columnDouble(int i) const { return sqlite3_column_double(st_.get(), i); }
    std::string columnText(int i) const;
    std::vector<char> columnBlob(int i) const;
    int columnCount() const { return sqlite3_column_count(st_.get()); }

   private:
    std::unique_ptr<sqlite3_stmt, Deleter> st_;
  };

  // Opens (and with create, creates) the database file.
  static std::unique_ptr<SqliteDatabase> open(const std::string& path, bool create, std::string* error);

  bool exec(const std::string& sql, std::string* error = nullptr);
  Statement prepare(const std::string& sql, std::string* error = nullptr);
  std::string lastError() const { return sqlite3_errmsg(db_.get()); }
  // These are extended codes, because open() enables them on every connection it makes.
  int lastErrorCode() const { return sqlite3_extended_errcode(db_.get()); }
  sqlite3* handle() const { return db_.get(); }

 private:
  // Private, so connections come only from open().
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Deleter> db_;
};

// Quotes an identifier for SQL ("index" is a keyword).
std::string quoteIdentifier(const std::string& name);

}  // namespace model
