#include "watch/archive.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/byte_locks.h"
#include "platform/program_files.h"
#include "platform/sqlite_db.h"

namespace lirabel {
namespace {

using platform::DbStatement;
using platform::DbStatus;
using platform::SqliteDb;

// Another program writing the archive holds its lock for a few
// milliseconds; past this, the call gives up rather than hold the watch.
constexpr std::chrono::milliseconds kBusyTimeout{2000};
constexpr std::string_view kDamagedInfix = ".damaged-";
// SQLite's companions of a database file in WAL mode.
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm"};
constexpr const char* kLazyCommits = "PRAGMA synchronous = NORMAL";
constexpr const char* kDurableCommits = "PRAGMA synchronous = FULL";
// Claims are one-byte locks at an offset taken from the link; offsets stay
// below this so that every file system takes them.
constexpr std::uint64_t kClaimOffsetSpan = std::uint64_t{1} << 40;

// What the user is told, once, when the watch runs from memory.
constexpr const char* kProblemDamaged =
    "作品记录文件已损坏，已改名为 %s 保留。本次运行只在内存中记录已下载的"
    "作品，下次启动时将新建记录文件。";
constexpr const char* kProblemNewer =
    "作品记录文件 %s 由更新版本的程序写成，本程序不会改动它。本次运行只在"
    "内存中记录已下载的作品。";
constexpr const char* kProblemUnwritable =
    "无法写入作品记录文件 %s（%s）。本次运行只在内存中记录已下载的作品，"
    "退出后不会记得本次的进度。";

// The schema of version 1. Links and addresses are the watch's own text
// bytes, kept as blobs so that no byte is reinterpreted.
constexpr const char* kSchemaV1 =
    "CREATE TABLE homepages("
    "  address BLOB PRIMARY KEY,"
    "  last_seen_time INTEGER NOT NULL);"
    "CREATE TABLE saved_works("
    "  link BLOB PRIMARY KEY,"
    "  address BLOB NOT NULL,"
    "  file_name TEXT NOT NULL,"
    "  saved_at_ms INTEGER NOT NULL);"
    "CREATE TABLE retries("
    "  address BLOB NOT NULL,"
    "  link BLOB NOT NULL,"
    "  failures INTEGER NOT NULL,"
    "  first_failure_ms INTEGER NOT NULL,"
    "  next_try_ms INTEGER NOT NULL,"
    "  given_up INTEGER NOT NULL,"
    "  PRIMARY KEY(address, link));"
    "CREATE TABLE untried("
    "  address BLOB NOT NULL,"
    "  link BLOB NOT NULL,"
    "  PRIMARY KEY(address, link));"
    "CREATE TABLE placing("
    "  link BLOB PRIMARY KEY,"
    "  address BLOB NOT NULL,"
    "  device INTEGER NOT NULL,"
    "  inode INTEGER NOT NULL);";

// Version 2: a saved work's publication time (NULL for the works saved
// before), the checks in a row that missed it and when the singer was found
// to have removed it; gaps the user has not been told of.
constexpr const char* kSchemaV2 =
    "ALTER TABLE saved_works ADD COLUMN time INTEGER;"
    "ALTER TABLE saved_works ADD COLUMN removed_at_ms INTEGER;"
    "ALTER TABLE saved_works ADD COLUMN missed_checks INTEGER NOT NULL "
    "  DEFAULT 0;"
    "ALTER TABLE placing ADD COLUMN time INTEGER;"
    "CREATE INDEX saved_works_by_address ON saved_works(address);"
    "CREATE TABLE gaps("
    "  address BLOB PRIMARY KEY,"
    "  last_seen_time INTEGER NOT NULL,"
    "  found_at_ms INTEGER NOT NULL);";

std::int64_t wallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pattern with its first "%s" replaced by a and its second by b.
std::string format(std::string_view pattern, const std::string& a,
                   const std::string& b = {}) {
  std::string out;
  int filled = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 2) == "%s") {
      out += filled++ == 0 ? a : b;
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// FNV-1a: a stable spread of links over the claim offsets.
std::uint64_t claimOffset(std::string_view link) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : link) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash % kClaimOffsetSpan;
}

// A name the watch gives a work: never hidden, unlike its temporary names
// and the archive's own files.
bool isWorkName(std::string_view name) {
  return !name.empty() && name.front() != '.';
}

std::string damagedName(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string name = path + std::string(kDamagedInfix) + stamp;
  std::string candidate = name;
  std::error_code error;
  for (int n = 2; std::filesystem::exists(
           std::filesystem::symlink_status(candidate, error));
       ++n) {
    candidate = name + "-" + std::to_string(n);
  }
  return candidate;
}

// Moves a damaged database and its companions aside, keeping every byte.
// Returns the new name of the database, or "" when it could not be moved.
std::string moveAside(const std::string& path) {
  const std::string aside = damagedName(path);
  std::error_code error;
  std::filesystem::rename(path, aside, error);
  if (error) return {};
  for (std::string_view suffix : kCompanionSuffixes) {
    // A companion that is not there stays not there.
    std::filesystem::rename(path + std::string(suffix),
                            aside + std::string(suffix), error);
  }
  return aside;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct WatchArchive::Impl {
  std::mutex mutex;
  std::string folder;
  // Declared before what uses it, so that statements never outlive it.
  SqliteDb db;
  platform::ByteLockFile claims;
  std::set<std::string> claimed;  // by the watches of this program
  bool usable = true;
  bool told = false;
  std::function<void(const std::string&)> onProblem;

  // A write failed: unless another program merely held the lock, the
  // archive is off for the rest of the run, and the user hears of it once.
  void writeFailed(DbStatus status) {
    if (status.busy()) return;
    usable = false;
    if (told) return;
    told = true;
    const std::string problem = format(
        kProblemUnwritable, std::string(kArchiveFileName), status.text());
    if (onProblem) onProblem(problem);
  }
};

namespace {

DbStatus readUserVersion(SqliteDb& db, int* version) {
  std::int64_t value = 0;
  const DbStatus status = db.readInteger("PRAGMA user_version", &value);
  if (status.ok()) *version = static_cast<int>(value);
  return status;
}

// Whether SQLite finds the whole file sound; a file cut short is not.
DbStatus checkIntegrity(SqliteDb& db) {
  std::string verdict;
  DbStatus status = db.readText("PRAGMA quick_check", &verdict);
  if (status.ok() && verdict != "ok") status = platform::corrupt();
  return status;
}

// The one place an older schema is brought up to date, inside the caller's
// write transaction. Each step takes one version to the next.
DbStatus upgradeSchema(SqliteDb& db, int from) {
  for (int version = from; version < kArchiveSchemaVersion; ++version) {
    DbStatus status;
    switch (version) {
      case 0:
        status = db.execute(kSchemaV1);
        break;
      case 1:
        status = db.execute(kSchemaV2);
        break;
      default:
        status = platform::corrupt();
        break;
    }
    if (!status.ok()) return status;
  }
  return db.execute("PRAGMA user_version = " +
                    std::to_string(kArchiveSchemaVersion));
}

struct Placing {
  std::string link;
  std::string address;
  platform::FileIdentity file;
  std::optional<std::int64_t> time;
};

}  // namespace

WorkClaim::WorkClaim(WatchArchive* archive, std::string link)
    : archive_(archive), link_(std::move(link)) {}

WorkClaim::~WorkClaim() { release(); }

WorkClaim::WorkClaim(WorkClaim&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)),
      link_(std::move(other.link_)) {}

WorkClaim& WorkClaim::operator=(WorkClaim&& other) noexcept {
  if (this != &other) {
    release();
    archive_ = std::exchange(other.archive_, nullptr);
    link_ = std::move(other.link_);
  }
  return *this;
}

void WorkClaim::release() {
  if (archive_ != nullptr)
    std::exchange(archive_, nullptr)->releaseClaim(link_);
}

WatchArchive::WatchArchive(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

WatchArchive::~WatchArchive() = default;

WatchArchive::Opened WatchArchive::open(const std::string& folder) {
  Opened opened;
  const std::string path = platform::joinPath(folder, kArchiveFileName);
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;
  SqliteDb& db = impl->db;

  const auto unwritable = [&](DbStatus status) {
    opened.problem = format(kProblemUnwritable, path, status.text());
    return std::move(opened);
  };
  const auto damaged = [&]() {
    db.close();  // closed before the file moves
    const std::string aside = moveAside(path);
    if (aside.empty()) return unwritable(platform::corrupt());
    opened.problem = format(kProblemDamaged, baseName(aside));
    return std::move(opened);
  };

  DbStatus status = db.open(path, SqliteDb::Mode::kReadWrite);
  if (!status.ok()) return unwritable(status);
  if (!(status = db.setBusyTimeout(kBusyTimeout)).ok()) {
    return unwritable(status);
  }

  int version = 0;
  status = readUserVersion(db, &version);
  if (!status.ok()) return status.damaged() ? damaged() : unwritable(status);
  if (version > kArchiveSchemaVersion) {
    opened.problem = format(kProblemNewer, path);
    return opened;
  }
  status = checkIntegrity(db);
  if (!status.ok()) return status.damaged() ? damaged() : unwritable(status);
  // Commits reach the disk with the next checkpoint or durable commit; a
  // kill loses none of them, a power cut at most the latest, which the
  // durable placing record (notePlacing) makes up for.
  if (!(status = db.execute("PRAGMA journal_mode = WAL")).ok() ||
      !(status = db.execute(kLazyCommits)).ok()) {
    return status.damaged() ? damaged() : unwritable(status);
  }
  if (version < kArchiveSchemaVersion) {
    // Two programs may make the archive at once: the second finds the
    // first's schema inside its own write transaction.
    if (!(status = db.execute("BEGIN IMMEDIATE")).ok()) {
      return unwritable(status);
    }
    status = readUserVersion(db, &version);
    if (status.ok() && version < kArchiveSchemaVersion) {
      status = upgradeSchema(db, version);
    }
    if (status.ok()) status = db.execute("COMMIT");
    if (!status.ok()) {
      db.execute("ROLLBACK");
      return status.damaged() ? damaged() : unwritable(status);
    }
  }

  if (!impl->claims.open(platform::joinPath(folder, kClaimFileName))) {
    return unwritable(platform::misuse());
  }

  opened.archive.reset(new WatchArchive(std::move(impl)));
  opened.archive->mendPlacing();
  return opened;
}

void WatchArchive::mendPlacing() {
  std::vector<Placing> rows;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    DbStatus status;
    DbStatement statement = impl_->db.prepare(
        "SELECT link, address, device, inode, time FROM placing", &status);
    if (!statement) return;
    while (statement.step().row()) {
      Placing row;
      row.link = statement.bytes(0);
      row.address = statement.bytes(1);
      row.file.device = static_cast<std::uint64_t>(statement.integer(2));
      row.file.inode = static_cast<std::uint64_t>(statement.integer(3));
      row.time = statement.optionalInteger(4);
      rows.push_back(std::move(row));
    }
  }
  for (const Placing& row : rows) {
    // A program that is placing the work right now holds its claim.
    WorkClaim claim = claimWork(row.link);
    if (!claim) continue;
    const std::string name =
        platform::findFileWithIdentity(impl_->folder, row.file, isWorkName);
    if (!name.empty()) {
      recordSaved(row.address, row.link, name, row.time);
      continue;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const DbStatus status = impl_->db.run("DELETE FROM placing WHERE link = ?",
                                          std::string_view(row.link));
    if (!status.ok()) impl_->writeFailed(status);
  }
}

void WatchArchive::setProblemHandler(
    std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->onProblem = std::move(handler);
}

bool WatchArchive::usable() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->usable;
}

ArchivedHomepage WatchArchive::loadHomepage(std::string_view address) {
  ArchivedHomepage homepage;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return homepage;
  SqliteDb& db = impl_->db;
  DbStatus status;
  // One read transaction, so that the reads agree.
  if (!db.execute("BEGIN").ok()) return homepage;
  if (DbStatement statement = db.prepare(
          "SELECT last_seen_time FROM homepages WHERE address = ?", &status);
      statement && statement.bind(address).bound() && statement.step().row()) {
    homepage.known = true;
    homepage.lastSeenTime = statement.integer(0);
  }
  if (DbStatement statement = db.prepare(
          "SELECT link, failures, first_failure_ms, next_try_ms, given_up "
          "FROM retries WHERE address = ?",
          &status);
      statement && statement.bind(address).bound()) {
    while (statement.step().row()) {
      ArchivedRetry retry;
      retry.link = statement.bytes(0);
      retry.failures = static_cast<int>(statement.integer(1));
      retry.firstFailureMs = statement.integer(2);
      retry.nextTryMs = statement.integer(3);
      retry.givenUp = statement.integer(4) != 0;
      homepage.retries.push_back(std::move(retry));
    }
  }
  if (DbStatement statement =
          db.prepare("SELECT link FROM untried WHERE address = ?", &status);
      statement && statement.bind(address).bound()) {
    while (statement.step().row()) {
      homepage.untriedLinks.push_back(statement.bytes(0));
    }
  }
  if (DbStatement statement =
          db.prepare("SELECT link, file_name, time, removed_at_ms IS NOT NULL, "
                     "missed_checks FROM saved_works WHERE address = ?",
                     &status);
      statement && statement.bind(address).bound()) {
    while (statement.step().row()) {
      ArchivedSavedWork work;
      work.link = statement.bytes(0);
      work.fileName = statement.bytes(1);
      work.time = statement.optionalInteger(2);
      work.removed = statement.integer(3) != 0;
      work.missedChecks = static_cast<int>(statement.integer(4));
      homepage.saved.push_back(std::move(work));
    }
  }
  if (DbStatement statement = db.prepare(
          "SELECT last_seen_time FROM gaps WHERE address = ?", &status);
      statement && statement.bind(address).bound() && statement.step().row()) {
    homepage.untoldGap = statement.integer(0);
  }
  db.execute("COMMIT");
  return homepage;
}

bool WatchArchive::isSaved(std::string_view link) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return false;
  DbStatus status;
  DbStatement statement =
      impl_->db.prepare("SELECT 1 FROM saved_works WHERE link = ?", &status);
  return statement && statement.bind(link).bound() && statement.step().row();
}

namespace {

// Runs a write under the lock; a failure that is not a busy lock turns the
// archive off.
template <typename... Args>
bool write(WatchArchive::Impl& impl, const char* sql, const Args&... args) {
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (!impl.usable) return false;
  const DbStatus status = impl.db.run(sql, args...);
  if (status.ok()) return true;
  impl.writeFailed(status);
  return false;
}

}  // namespace

bool WatchArchive::setLastSeenTime(std::string_view address,
                                   std::int64_t time) {
  return write(*impl_,
               "INSERT INTO homepages(address, last_seen_time) VALUES(?, ?) "
               "ON CONFLICT(address) DO UPDATE SET "
               "last_seen_time = excluded.last_seen_time",
               address, time);
}

bool WatchArchive::recordRetry(std::string_view address,
                               const ArchivedRetry& retry) {
  return write(*impl_,
               "INSERT OR REPLACE INTO retries(address, link, failures, "
               "first_failure_ms, next_try_ms, given_up) "
               "VALUES(?, ?, ?, ?, ?, ?)",
               address, std::string_view(retry.link),
               std::int64_t{retry.failures}, retry.firstFailureMs,
               retry.nextTryMs, std::int64_t{retry.givenUp ? 1 : 0});
}

bool WatchArchive::forgetRetry(std::string_view address,
                               std::string_view link) {
  return write(*impl_, "DELETE FROM retries WHERE address = ? AND link = ?",
               address, link);
}

bool WatchArchive::setUntried(std::string_view address, std::string_view link,
                              bool untried) {
  return untried ? write(*impl_,
                         "INSERT OR IGNORE INTO untried(address, link) "
                         "VALUES(?, ?)",
                         address, link)
                 : write(*impl_,
                         "DELETE FROM untried WHERE address = ? AND link = ?",
                         address, link);
}

WorkClaim WatchArchive::claimWork(std::string_view link) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->claims) return {};
  std::string key(link);
  if (impl_->claimed.contains(key)) return {};
  if (!impl_->claims.tryLock(claimOffset(link))) return {};
  impl_->claimed.insert(key);
  return WorkClaim(this, std::move(key));
}

void WatchArchive::releaseClaim(const std::string& link) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->claimed.erase(link) == 0) return;
  // Another link of this program may share the byte; it keeps it locked.
  const std::uint64_t offset = claimOffset(link);
  for (const std::string& other : impl_->claimed) {
    if (claimOffset(other) == offset) return;
  }
  impl_->claims.unlock(offset);
}

bool WatchArchive::notePlacing(std::string_view address, std::string_view link,
                               platform::FileIdentity file,
                               std::optional<std::int64_t> time) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return false;
  SqliteDb& db = impl_->db;
  // The one record that must be on disk before the file gets its name: with
  // it, the next start can tell a placed work from one that was not.
  DbStatus status = db.execute(kDurableCommits);
  if (status.ok()) {
    status = db.run(
        "INSERT OR REPLACE INTO placing(link, address, device, inode, "
        "time) VALUES(?, ?, ?, ?, ?)",
        link, address, static_cast<std::int64_t>(file.device),
        static_cast<std::int64_t>(file.inode), time);
  }
  const DbStatus lazy = db.execute(kLazyCommits);
  if (status.ok()) status = lazy;
  if (status.ok()) return true;
  impl_->writeFailed(status);
  return false;
}

bool WatchArchive::forgetPlacing(std::string_view link) {
  return write(*impl_, "DELETE FROM placing WHERE link = ?", link);
}

bool WatchArchive::recordSaved(std::string_view address, std::string_view link,
                               std::string_view fileName,
                               std::optional<std::int64_t> time) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return false;
  SqliteDb& db = impl_->db;
  DbStatus status = db.execute("BEGIN IMMEDIATE");
  if (status.ok()) {
    status = db.run(
        "INSERT OR IGNORE INTO saved_works(link, address, file_name, "
        "saved_at_ms, time) VALUES(?, ?, ?, ?, ?)",
        link, address, fileName, wallNowMs(), time);
  }
  // The work is owed nothing more under any address.
  if (status.ok()) {
    status = db.run("DELETE FROM retries WHERE link = ?", link);
  }
  if (status.ok()) status = db.run("DELETE FROM untried WHERE link = ?", link);
  if (status.ok()) status = db.run("DELETE FROM placing WHERE link = ?", link);
  if (status.ok()) status = db.execute("COMMIT");
  if (status.ok()) return true;
  db.execute("ROLLBACK");
  impl_->writeFailed(status);
  return false;
}

bool WatchArchive::setMissedChecks(std::string_view link, int checks) {
  return write(*impl_,
               "UPDATE saved_works SET missed_checks = ? WHERE link = ?",
               std::int64_t{checks}, link);
}

bool WatchArchive::setRemoved(std::string_view link, bool removed) {
  return removed ? write(*impl_,
                         "UPDATE saved_works SET removed_at_ms = ? "
                         "WHERE link = ? AND removed_at_ms IS NULL",
                         wallNowMs(), link)
                 : write(*impl_,
                         "UPDATE saved_works SET removed_at_ms = NULL, "
                         "missed_checks = 0 WHERE link = ?",
                         link);
}

bool WatchArchive::recordGap(std::string_view address,
                             std::int64_t lastSeenTime) {
  // A gap not told yet stays as it was found: the earliest time is the one
  // the user must hear of.
  return write(*impl_,
               "INSERT OR IGNORE INTO gaps(address, last_seen_time, "
               "found_at_ms) VALUES(?, ?, ?)",
               address, lastSeenTime, wallNowMs());
}

bool WatchArchive::gapTold(std::string_view address) {
  return write(*impl_, "DELETE FROM gaps WHERE address = ?", address);
}

}  // namespace lirabel
