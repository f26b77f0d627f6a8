#include "platform/watch_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include "platform/program_files.h"

namespace lirabel::platform {
namespace {

// Another program writing the archive holds its lock for a few
// milliseconds; past this, the call gives up rather than hold the watch.
constexpr int kBusyTimeoutMs = 2000;
constexpr std::string_view kDamagedInfix = ".damaged-";
// SQLite's companions of a database file in WAL mode.
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm"};
constexpr mode_t kNewFileMode = 0666;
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

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using UniqueDb = std::unique_ptr<sqlite3, DbClose>;

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
  }
};
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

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

bool isCorruption(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ||
         primary == SQLITE_FORMAT || primary == SQLITE_SCHEMA ||
         primary == SQLITE_ERROR || primary == SQLITE_MISMATCH;
}

bool isBusy(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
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

bool lockByte(int fd, std::uint64_t offset, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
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
  struct stat info;
  for (int n = 2; ::lstat(candidate.c_str(), &info) == 0; ++n) {
    candidate = name + "-" + std::to_string(n);
  }
  return candidate;
}

// Moves a damaged database and its companions aside, keeping every byte.
// Returns the new name of the database, or "" when it could not be moved.
std::string moveAside(const std::string& path) {
  const std::string aside = damagedName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) return {};
  for (std::string_view suffix : kCompanionSuffixes) {
    const std::string from = path + std::string(suffix);
    const std::string to = aside + std::string(suffix);
    ::rename(from.c_str(), to.c_str());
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
  UniqueDb db;
  int claimFd = -1;
  std::set<std::string> claimed;  // by the watches of this program
  bool usable = true;
  bool told = false;
  std::function<void(const std::string&)> onProblem;

  ~Impl() {
    if (claimFd >= 0) ::close(claimFd);
  }

  // One prepared statement, made for the call; finalised on every path.
  UniqueStatement prepare(const char* sql, int* code) {
    sqlite3_stmt* statement = nullptr;
    *code = sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
    if (*code != SQLITE_OK) {
      sqlite3_finalize(statement);
      return nullptr;
    }
    return UniqueStatement(statement);
  }

  // Runs statements that return no rows; the SQLite code of the first
  // failure, or SQLITE_OK.
  int execute(const char* sql) {
    return sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  }

  // A write failed: unless another program merely held the lock, the
  // archive is off for the rest of the run, and the user hears of it once.
  void writeFailed(int code) {
    if (isBusy(code)) return;
    usable = false;
    if (told) return;
    told = true;
    const std::string problem =
        format(kProblemUnwritable, std::string(kArchiveFileName),
               sqlite3_errstr(code));
    if (onProblem) onProblem(problem);
  }
};

namespace {

bool bindText(sqlite3_stmt* statement, int index, std::string_view bytes) {
  return sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string columnBytes(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data),
                     static_cast<std::size_t>(size));
}

// Binds the arguments in order: string_views as blobs, integers as such.
struct Binder {
  sqlite3_stmt* statement;
  int index = 1;
  bool ok = true;
  Binder& operator()(std::string_view bytes) {
    ok = ok && bindText(statement, index++, bytes);
    return *this;
  }
  Binder& operator()(std::int64_t value) {
    ok = ok && sqlite3_bind_int64(statement, index++, value) == SQLITE_OK;
    return *this;
  }
  // NULL when there is no value.
  Binder& operator()(std::optional<std::int64_t> value) {
    if (value) return (*this)(*value);
    ok = ok && sqlite3_bind_null(statement, index++) == SQLITE_OK;
    return *this;
  }
};

std::optional<std::int64_t> columnOptional(sqlite3_stmt* statement,
                                           int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return sqlite3_column_int64(statement, column);
}

// Runs one statement with its arguments to its end; the SQLite code.
template <typename... Args>
int run(WatchArchive::Impl& impl, const char* sql, Args... args) {
  int code = SQLITE_OK;
  UniqueStatement statement = impl.prepare(sql, &code);
  if (!statement) return code;
  Binder bind{statement.get()};
  (bind(args), ...);
  if (!bind.ok) return SQLITE_MISUSE;
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int readUserVersion(WatchArchive::Impl& impl, int* version) {
  int code = SQLITE_OK;
  UniqueStatement statement = impl.prepare("PRAGMA user_version", &code);
  if (!statement) return code;
  code = sqlite3_step(statement.get());
  if (code != SQLITE_ROW) return code;
  *version = sqlite3_column_int(statement.get(), 0);
  return SQLITE_OK;
}

// Whether SQLite finds the whole file sound; a file cut short is not.
int checkIntegrity(WatchArchive::Impl& impl) {
  int code = SQLITE_OK;
  UniqueStatement statement = impl.prepare("PRAGMA quick_check", &code);
  if (!statement) return code;
  code = sqlite3_step(statement.get());
  if (code != SQLITE_ROW) return code;
  const unsigned char* verdict = sqlite3_column_text(statement.get(), 0);
  if (verdict == nullptr ||
      std::string_view(reinterpret_cast<const char*>(verdict)) != "ok") {
    return SQLITE_CORRUPT;
  }
  return SQLITE_OK;
}

// The one place an older schema is brought up to date, inside the caller's
// write transaction. Each step takes one version to the next.
int upgradeSchema(WatchArchive::Impl& impl, int from) {
  for (int version = from; version < kArchiveSchemaVersion; ++version) {
    int code = SQLITE_OK;
    switch (version) {
      case 0:
        code = impl.execute(kSchemaV1);
        break;
      case 1:
        code = impl.execute(kSchemaV2);
        break;
      default:
        code = SQLITE_ERROR;
        break;
    }
    if (code != SQLITE_OK) return code;
  }
  return impl.execute(
      ("PRAGMA user_version = " + std::to_string(kArchiveSchemaVersion))
          .c_str());
}

struct Placing {
  std::string link;
  std::string address;
  FileIdentity file;
  std::optional<std::int64_t> time;
};

// The name in folder of the work file with that identity, or "".
std::string findWorkFile(const std::string& folder, FileIdentity file) {
  std::string found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()),
                                                &::closedir);
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != file.inode || !isWorkName(entry->d_name)) continue;
    struct stat info;
    const std::string path = joinPath(folder, entry->d_name);
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_dev) == file.device &&
        static_cast<std::uint64_t>(info.st_ino) == file.inode) {
      found = entry->d_name;
      break;
    }
  }
  return found;
}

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
  const std::string path = joinPath(folder, kArchiveFileName);
  auto impl = std::make_unique<Impl>();
  impl->folder = folder;

  const auto unwritable = [&](int code) {
    opened.problem = format(kProblemUnwritable, path, sqlite3_errstr(code));
    return std::move(opened);
  };
  const auto damaged = [&]() {
    impl->db.reset();  // closed before the file moves
    const std::string aside = moveAside(path);
    if (aside.empty()) {
      return unwritable(SQLITE_CORRUPT);
    }
    opened.problem = format(kProblemDamaged, baseName(aside));
    return std::move(opened);
  };

  sqlite3* raw = nullptr;
  int code = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  impl->db.reset(raw);  // owned even when the open failed
  if (code != SQLITE_OK) return unwritable(code);
  sqlite3_extended_result_codes(raw, 1);
  if ((code = sqlite3_busy_timeout(raw, kBusyTimeoutMs)) != SQLITE_OK) {
    return unwritable(code);
  }

  int version = 0;
  code = readUserVersion(*impl, &version);
  if (code != SQLITE_OK) {
    return isCorruption(code) ? damaged() : unwritable(code);
  }
  if (version > kArchiveSchemaVersion) {
    opened.problem = format(kProblemNewer, path);
    return opened;
  }
  code = checkIntegrity(*impl);
  if (code != SQLITE_OK) {
    return isCorruption(code) ? damaged() : unwritable(code);
  }
  // Commits reach the disk with the next checkpoint or durable commit; a
  // kill loses none of them, a power cut at most the latest, which the
  // durable placing record (notePlacing) makes up for.
  if ((code = impl->execute("PRAGMA journal_mode = WAL")) != SQLITE_OK ||
      (code = impl->execute(kLazyCommits)) != SQLITE_OK) {
    return isCorruption(code) ? damaged() : unwritable(code);
  }
  if (version < kArchiveSchemaVersion) {
    // Two programs may make the archive at once: the second finds the
    // first's schema inside its own write transaction.
    if ((code = impl->execute("BEGIN IMMEDIATE")) != SQLITE_OK) {
      return unwritable(code);
    }
    code = readUserVersion(*impl, &version);
    if (code == SQLITE_OK && version < kArchiveSchemaVersion) {
      code = upgradeSchema(*impl, version);
    }
    if (code == SQLITE_OK) code = impl->execute("COMMIT");
    if (code != SQLITE_OK) {
      impl->execute("ROLLBACK");
      return isCorruption(code) ? damaged() : unwritable(code);
    }
  }

  const std::string claimPath = joinPath(folder, kClaimFileName);
  impl->claimFd =
      ::open(claimPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
             kNewFileMode);
  if (impl->claimFd < 0) return unwritable(SQLITE_CANTOPEN);

  opened.archive.reset(new WatchArchive(std::move(impl)));
  opened.archive->mendPlacing();
  return opened;
}

void WatchArchive::mendPlacing() {
  std::vector<Placing> rows;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    int code = SQLITE_OK;
    UniqueStatement statement = impl_->prepare(
        "SELECT link, address, device, inode, time FROM placing", &code);
    if (!statement) return;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      Placing row;
      row.link = columnBytes(statement.get(), 0);
      row.address = columnBytes(statement.get(), 1);
      row.file.device =
          static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 2));
      row.file.inode =
          static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 3));
      row.time = columnOptional(statement.get(), 4);
      rows.push_back(std::move(row));
    }
  }
  for (const Placing& row : rows) {
    // A program that is placing the work right now holds its claim.
    WorkClaim claim = claimWork(row.link);
    if (!claim) continue;
    const std::string name = findWorkFile(impl_->folder, row.file);
    if (!name.empty()) {
      recordSaved(row.address, row.link, name, row.time);
      continue;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const int code = run(*impl_, "DELETE FROM placing WHERE link = ?",
                         std::string_view(row.link));
    if (code != SQLITE_OK) impl_->writeFailed(code);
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
  int code = SQLITE_OK;
  // One read transaction, so that the three reads agree.
  if (impl_->execute("BEGIN") != SQLITE_OK) return homepage;
  if (UniqueStatement statement = impl_->prepare(
          "SELECT last_seen_time FROM homepages WHERE address = ?", &code);
      statement && bindText(statement.get(), 1, address) &&
      sqlite3_step(statement.get()) == SQLITE_ROW) {
    homepage.known = true;
    homepage.lastSeenTime = sqlite3_column_int64(statement.get(), 0);
  }
  if (UniqueStatement statement = impl_->prepare(
          "SELECT link, failures, first_failure_ms, next_try_ms, given_up "
          "FROM retries WHERE address = ?",
          &code);
      statement && bindText(statement.get(), 1, address)) {
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      ArchivedRetry retry;
      retry.link = columnBytes(statement.get(), 0);
      retry.failures = sqlite3_column_int(statement.get(), 1);
      retry.firstFailureMs = sqlite3_column_int64(statement.get(), 2);
      retry.nextTryMs = sqlite3_column_int64(statement.get(), 3);
      retry.givenUp = sqlite3_column_int(statement.get(), 4) != 0;
      homepage.retries.push_back(std::move(retry));
    }
  }
  if (UniqueStatement statement =
          impl_->prepare("SELECT link FROM untried WHERE address = ?", &code);
      statement && bindText(statement.get(), 1, address)) {
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      homepage.untriedLinks.push_back(columnBytes(statement.get(), 0));
    }
  }
  if (UniqueStatement statement = impl_->prepare(
          "SELECT link, file_name, time, removed_at_ms IS NOT NULL, "
          "missed_checks FROM saved_works WHERE address = ?",
          &code);
      statement && bindText(statement.get(), 1, address)) {
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
      ArchivedSavedWork work;
      work.link = columnBytes(statement.get(), 0);
      work.fileName = columnBytes(statement.get(), 1);
      work.time = columnOptional(statement.get(), 2);
      work.removed = sqlite3_column_int(statement.get(), 3) != 0;
      work.missedChecks = sqlite3_column_int(statement.get(), 4);
      homepage.saved.push_back(std::move(work));
    }
  }
  if (UniqueStatement statement = impl_->prepare(
          "SELECT last_seen_time FROM gaps WHERE address = ?", &code);
      statement && bindText(statement.get(), 1, address) &&
      sqlite3_step(statement.get()) == SQLITE_ROW) {
    homepage.untoldGap = sqlite3_column_int64(statement.get(), 0);
  }
  impl_->execute("COMMIT");
  return homepage;
}

bool WatchArchive::isSaved(std::string_view link) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return false;
  int code = SQLITE_OK;
  UniqueStatement statement =
      impl_->prepare("SELECT 1 FROM saved_works WHERE link = ?", &code);
  return statement && bindText(statement.get(), 1, link) &&
         sqlite3_step(statement.get()) == SQLITE_ROW;
}

namespace {

// Runs a write under the lock; a failure that is not a busy lock turns the
// archive off.
template <typename... Args>
bool write(WatchArchive::Impl& impl, const char* sql, Args... args) {
  std::lock_guard<std::mutex> lock(impl.mutex);
  if (!impl.usable) return false;
  const int code = run(impl, sql, args...);
  if (code == SQLITE_OK) return true;
  impl.writeFailed(code);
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
  if (impl_->claimFd < 0) return {};
  std::string key(link);
  if (impl_->claimed.contains(key)) return {};
  // Open file description locks: released by the kernel when the program
  // ends however it ends, and never dropped by a close elsewhere in it.
  if (!lockByte(impl_->claimFd, claimOffset(link), F_WRLCK)) return {};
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
  lockByte(impl_->claimFd, offset, F_UNLCK);
}

bool WatchArchive::notePlacing(std::string_view address, std::string_view link,
                               FileIdentity file,
                               std::optional<std::int64_t> time) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->usable) return false;
  // The one record that must be on disk before the file gets its name: with
  // it, the next start can tell a placed work from one that was not.
  int code = impl_->execute(kDurableCommits);
  if (code == SQLITE_OK) {
    code = run(*impl_,
               "INSERT OR REPLACE INTO placing(link, address, device, inode, "
               "time) VALUES(?, ?, ?, ?, ?)",
               link, address, static_cast<std::int64_t>(file.device),
               static_cast<std::int64_t>(file.inode), time);
  }
  const int lazy = impl_->execute(kLazyCommits);
  if (code == SQLITE_OK) code = lazy;
  if (code == SQLITE_OK) return true;
  impl_->writeFailed(code);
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
  int code = impl_->execute("BEGIN IMMEDIATE");
  if (code == SQLITE_OK) {
    code = run(*impl_,
               "INSERT OR IGNORE INTO saved_works(link, address, file_name, "
               "saved_at_ms, time) VALUES(?, ?, ?, ?, ?)",
               link, address, fileName, wallNowMs(), time);
  }
  // The work is owed nothing more under any address.
  if (code == SQLITE_OK) {
    code = run(*impl_, "DELETE FROM retries WHERE link = ?", link);
  }
  if (code == SQLITE_OK) {
    code = run(*impl_, "DELETE FROM untried WHERE link = ?", link);
  }
  if (code == SQLITE_OK) {
    code = run(*impl_, "DELETE FROM placing WHERE link = ?", link);
  }
  if (code == SQLITE_OK) code = impl_->execute("COMMIT");
  if (code == SQLITE_OK) return true;
  impl_->execute("ROLLBACK");
  impl_->writeFailed(code);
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

}  // namespace lirabel::platform
