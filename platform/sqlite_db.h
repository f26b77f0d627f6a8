// A thin owner of one SQLite connection and its prepared statements, for the
// archive of what the watch knows (watch/archive.h), which decides what the
// tables hold and mean. Only the calls that archive makes are here; every
// SQLite result travels as a DbStatus, whose few questions are answered in
// this one place.
//
// Ownership: SqliteDb owns its connection and DbStatement its statement,
// each released on every path; a statement must go before its connection.
// Thread safety: none of their own; the caller serialises every call on one
// connection and its statements.
#ifndef LIRABEL_PLATFORM_SQLITE_DB_H_
#define LIRABEL_PLATFORM_SQLITE_DB_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace lirabel::platform {

// How a call of the database ended.
struct DbStatus {
  int code = 0;  // SQLite's extended result code

  bool ok() const;    // it worked (and a statement has run to its end)
  bool row() const;   // a statement's step gave a row
  bool busy() const;  // another connection holds a lock the call needed
  // The file is not a database, is cut short or damaged, or holds what
  // this program cannot read.
  bool damaged() const;
  // In words, for a message to the user.
  std::string text() const;
};

// A status that says a call could not be made at all (no connection, an
// argument the database refused).
DbStatus misuse();
// A status that says the file holds what this program cannot read.
DbStatus corrupt();

class DbStatement {
 public:
  DbStatement() = default;
  DbStatement(DbStatement&&) noexcept = default;
  DbStatement& operator=(DbStatement&&) noexcept = default;

  explicit operator bool() const { return statement_ != nullptr; }

  // The next parameter, in order: text and links as blobs, so that no byte
  // is reinterpreted; a missing number as NULL.
  DbStatement& bind(std::string_view bytes);
  DbStatement& bind(std::int64_t value);
  DbStatement& bind(std::optional<std::int64_t> value);
  // Every bind so far worked.
  bool bound() const { return bound_; }

  // row() while rows come, ok() at the end.
  DbStatus step();
  // Runs the statement to its end, its rows dropped.
  DbStatus run();

  // Columns of the current row, counted from 0.
  std::string bytes(int column) const;  // a blob or a text, as it is
  std::int64_t integer(int column) const;
  std::optional<std::int64_t> optionalInteger(int column) const;  // NULL: none

 private:
  friend class SqliteDb;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  explicit DbStatement(sqlite3_stmt* statement) : statement_(statement) {}

  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  int nextIndex_ = 1;
  bool bound_ = true;
};

class SqliteDb {
 public:
  enum class Mode {
    kReadWrite,  // made when there is none
    kReadOnly,   // never made, never written
  };

  SqliteDb() = default;
  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;

  // Opens the database at path (a UTF-8 path); a symbolic link there is
  // refused. Whatever the status, the object owns what was opened.
  DbStatus open(const std::string& path, Mode mode);
  // Closes the connection now; a closed object refuses every call.
  void close();
  explicit operator bool() const { return db_ != nullptr; }

  // How long a call waits for another connection's lock before it is busy.
  DbStatus setBusyTimeout(std::chrono::milliseconds limit);

  // Runs statements that return no rows.
  DbStatus execute(const std::string& sql);
  // One prepared statement; empty (and *status says why) when it cannot be.
  DbStatement prepare(const std::string& sql, DbStatus* status);

  // Runs one statement with its parameters bound in order, to its end.
  template <typename... Args>
  DbStatus run(const std::string& sql, const Args&... args) {
    DbStatus status;
    DbStatement statement = prepare(sql, &status);
    if (!statement) return status;
    (statement.bind(args), ...);
    if (!statement.bound()) return misuse();
    return statement.run();
  }

  // The first column of the first row of sql, e.g. of a PRAGMA; a
  // statement that gives no row is not ok().
  DbStatus readInteger(const std::string& sql, std::int64_t* value);
  DbStatus readText(const std::string& sql, std::string* value);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_SQLITE_DB_H_
