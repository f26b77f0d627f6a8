/*
 * Wraps the SQLite C API. DbStatus reads result codes, DbStatement owns one prepared statement and
 * binds its parameters in order, and SqliteDb owns the connection. prepare makes each DbStatement,
 * and SqliteDb's run, readInteger and readText bind, step and read it. open turns on extended
 * result codes, which is why DbStatus compares primary codes.
 */
#include "platform/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace lirabel::platform {
namespace {

// An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517 (0x205),
// gives 5, SQLITE_BUSY.
int primary(int code) { return code & 0xFF; }

}  // namespace

// SQLITE_DONE counts as success, so a statement stepped to its end reads as ok().
bool DbStatus::ok() const { return code == SQLITE_OK || code == SQLITE_DONE; }

bool DbStatus::row() const { return code == SQLITE_ROW; }

bool DbStatus::busy() const {
  return primary(code) == SQLITE_BUSY || primary(code) == SQLITE_LOCKED;
}

// The generic SQLITE_ERROR and SQLITE_SCHEMA count too, so a statement the file's schema cannot
// serve reads as damaged.
bool DbStatus::damaged() const {
  const int kind = primary(code);
  return kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT ||
         kind == SQLITE_FORMAT || kind == SQLITE_SCHEMA ||
         kind == SQLITE_ERROR || kind == SQLITE_MISMATCH;
}

std::string DbStatus::text() const { return sqlite3_errstr(code); }

DbStatus misuse() { return {SQLITE_MISUSE}; }

DbStatus corrupt() { return {SQLITE_CORRUPT}; }

void DbStatement::Finalize::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

DbStatement& DbStatement::bind(std::string_view bytes) {
  // bound_ stays false after the first failed bind, and later binds skip the library, yet
  // nextIndex_ still moves on. SQLITE_TRANSIENT has SQLite copy the bytes, so the view need not
  // outlive the call.
  bound_ = bound_ && statement_ &&
           sqlite3_bind_blob64(statement_.get(), nextIndex_, bytes.data(),
                               bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
  ++nextIndex_;
  return *this;
}

DbStatement& DbStatement::bind(std::int64_t value) {
  bound_ = bound_ && statement_ &&
           sqlite3_bind_int64(statement_.get(), nextIndex_, value) == SQLITE_OK;
  ++nextIndex_;
  return *this;
}

DbStatement& DbStatement::bind(std::optional<std::int64_t> value) {
  if (value) return bind(*value);
  // An empty optional binds NULL at the same index a number would take.
  bound_ = bound_ && statement_ &&
           sqlite3_bind_null(statement_.get(), nextIndex_) == SQLITE_OK;
  ++nextIndex_;
  return *this;
}

DbStatus DbStatement::step() {
  if (!statement_) return misuse();
  return {sqlite3_step(statement_.get())};
}

DbStatus DbStatement::run() {
  // Steps until no row comes; the status returned is SQLITE_DONE or the error that stopped it.
  DbStatus status;
  while ((status = step()).row()) {
  }
  return status;
}

std::string DbStatement::bytes(int column) const {
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  // A NULL column or an empty blob both give an empty string.
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data),
                     static_cast<std::size_t>(size));
}

std::int64_t DbStatement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::int64_t> DbStatement::optionalInteger(int column) const {
  if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return integer(column);
}

void SqliteDb::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

DbStatus SqliteDb::open(const std::string& path, Mode mode) {
  db_.reset();
  const int flags =
      SQLITE_OPEN_NOFOLLOW |
      (mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails; owning it closes that handle on
  // every path.
  db_.reset(raw);  // owned even when the open failed
  if (code != SQLITE_OK) return {code};
  return {sqlite3_extended_result_codes(raw, 1)};
}

void SqliteDb::close() { db_.reset(); }

DbStatus SqliteDb::setBusyTimeout(std::chrono::milliseconds limit) {
  if (!db_) return misuse();
  // Negative limits become 0, and anything past INT_MAX milliseconds is capped at INT_MAX.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 0, std::numeric_limits<int>::max());
  return {sqlite3_busy_timeout(db_.get(), static_cast<int>(ms))};
}

DbStatus SqliteDb::execute(const std::string& sql) {
  if (!db_) return misuse();
  return {sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr)};
}

DbStatement SqliteDb::prepare(const std::string& sql, DbStatus* status) {
  if (!db_) {
    *status = misuse();
    return {};
  }
  sqlite3_stmt* statement = nullptr;
  status->code =
      sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &statement, nullptr);
  if (status->code != SQLITE_OK) {
    // A failed prepare may still leave a statement; finalizing null does nothing.
    sqlite3_finalize(statement);
    return {};
  }
  return DbStatement(statement);
}

DbStatus SqliteDb::readInteger(const std::string& sql, std::int64_t* value) {
  DbStatus status;
  DbStatement statement = prepare(sql, &status);
  if (!statement) return status;
  status = statement.step();
  // A statement with no row ends at SQLITE_DONE, which is ok(); it becomes misuse so the caller
  // never takes *value as read.
  if (!status.row()) return status.ok() ? misuse() : status;
  *value = statement.integer(0);
  return {SQLITE_OK};
}

DbStatus SqliteDb::readText(const std::string& sql, std::string* value) {
  DbStatus status;
  DbStatement statement = prepare(sql, &status);
  if (!statement) return status;
  status = statement.step();
  if (!status.row()) return status.ok() ? misuse() : status;
  *value = statement.bytes(0);
  return {SQLITE_OK};
}

}  // namespace lirabel::platform
