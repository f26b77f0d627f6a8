// WatchArchive: what the watch knows, kept on disk in the folder where the
// works are saved, so that a restart neither fetches a saved work again nor
// misses the works published while the program was not running.
//
// One SQLite database, kArchiveFileName, holds per homepage address (exactly
// as typed) its lastSeenTime, the works Stop left untried, the retry
// records of works that failed and a gap (works that may be missing) the
// user has not been told of yet; and for the whole folder the works saved in
// it, whichever address listed them, with their publication time and
// whether the singer has removed them since. Records change only when
// the watch's state changes, each change in a transaction of its own, so a
// kill at any moment leaves the database as it was before or after the
// change. Several programs may share one folder: SQLite runs in WAL mode with
// a short busy time-out, and a work is claimed (claimWork) by the one program
// that saves it.
//
// A save is recorded in two steps around the moment the work gets its name:
// notePlacing before (the file's identity), recordSaved after. A kill in
// between is mended when the archive is next opened: a file of that identity
// in the folder means the work was placed, and it is recorded as saved.
//
// When the database cannot be read (not a database, cut short, a newer
// schema) or written, open() says why in words for the user and the watch
// runs from memory; a damaged file is renamed aside, never deleted. A write
// that fails later turns the archive off for the rest of the run (usable()
// false, every call a no-op) and the problem handler hears of it once.
//
// Thread safety: every method may be called from any thread; calls are
// serialised inside. The object owns its connection and the claim file.
#ifndef LIRABEL_WATCH_ARCHIVE_H_
#define LIRABEL_WATCH_ARCHIVE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_files.h"

namespace lirabel {

inline constexpr std::string_view kArchiveFileName = ".lirabel-archive.sqlite3";
// Beside the database: the byte-range locks by which programs claim works.
inline constexpr std::string_view kClaimFileName = ".lirabel-archive.claims";
// The schema this program writes; a newer one is left untouched.
inline constexpr int kArchiveSchemaVersion = 2;

// A retry record, its times as wall-clock milliseconds since the epoch so
// that they mean the same after a restart.
struct ArchivedRetry {
  std::string link;
  int failures = 0;
  std::int64_t firstFailureMs = 0;
  std::int64_t nextTryMs = 0;
  bool givenUp = false;
};

// A work saved from a homepage.
struct ArchivedSavedWork {
  std::string link;
  std::string fileName;
  // Its publication time; none for works saved before times were kept.
  std::optional<std::int64_t> time;
  bool removed = false;  // found removed by the singer, and not listed since
  // Readable checks in a row that did not list it although they listed an
  // older work.
  int missedChecks = 0;
};

struct ArchivedHomepage {
  bool known = false;  // the archive has a record of the address
  std::int64_t lastSeenTime = 0;
  std::vector<ArchivedRetry> retries;
  std::vector<std::string> untriedLinks;
  // The works saved from this address.
  std::vector<ArchivedSavedWork> saved;
  // lastSeenTime before a gap the user has not been told of yet.
  std::optional<std::int64_t> untoldGap;
};

class WatchArchive;

// A work that this program alone may save now. Releasing it (destroying the
// object) lets another program take the work.
class WorkClaim {
 public:
  WorkClaim() = default;
  ~WorkClaim();
  WorkClaim(WorkClaim&& other) noexcept;
  WorkClaim& operator=(WorkClaim&& other) noexcept;
  WorkClaim(const WorkClaim&) = delete;
  WorkClaim& operator=(const WorkClaim&) = delete;

  explicit operator bool() const { return archive_ != nullptr; }

 private:
  friend class WatchArchive;
  WorkClaim(WatchArchive* archive, std::string link);
  void release();
  WatchArchive* archive_ = nullptr;
  std::string link_;
};

class WatchArchive {
 public:
  struct Opened {
    std::shared_ptr<WatchArchive> archive;  // null when it cannot be used
    // For the user, once: why the watch runs from memory, and what became
    // of the file. Empty when all is well.
    std::string problem;
  };

  // Opens the archive in folder (a UTF-8 path), making it when there is
  // none, and mends what a kill between notePlacing and recordSaved left.
  static Opened open(const std::string& folder);

  ~WatchArchive();
  WatchArchive(const WatchArchive&) = delete;
  WatchArchive& operator=(const WatchArchive&) = delete;

  // Told once, on the thread whose write failed, when the archive turns
  // itself off during the run.
  void setProblemHandler(std::function<void(const std::string&)> handler);
  bool usable() const;

  ArchivedHomepage loadHomepage(std::string_view address);
  // A work of that link was saved in the folder, by any program.
  bool isSaved(std::string_view link);

  bool setLastSeenTime(std::string_view address, std::int64_t time);
  bool recordRetry(std::string_view address, const ArchivedRetry& retry);
  bool forgetRetry(std::string_view address, std::string_view link);
  bool setUntried(std::string_view address, std::string_view link,
                  bool untried);

  // A claim on the work, or an empty one when another program (or another
  // watch of this one) is saving it right now.
  WorkClaim claimWork(std::string_view link);

  // The two steps of a save: the whole, flushed file of that identity is
  // about to be given its name; then it has it. time: the work's
  // publication time, when known.
  bool notePlacing(std::string_view address, std::string_view link,
                   platform::FileIdentity file,
                   std::optional<std::int64_t> time = std::nullopt);
  bool recordSaved(std::string_view address, std::string_view link,
                   std::string_view fileName,
                   std::optional<std::int64_t> time = std::nullopt);

  // Checks in a row that missed the saved work; then the singer removed it
  // (now), or it is listed again.
  bool setMissedChecks(std::string_view link, int checks);
  bool setRemoved(std::string_view link, bool removed);

  // Works may be missing on address after lastSeenTime; kept until
  // gapTold.
  bool recordGap(std::string_view address, std::int64_t lastSeenTime);
  bool gapTold(std::string_view address);
  // The save noted by notePlacing ended without the file getting its name.
  bool forgetPlacing(std::string_view link);

  struct Impl;

 private:
  explicit WatchArchive(std::unique_ptr<Impl> impl);
  friend class WorkClaim;
  // Records as saved the works that a kill left between notePlacing and
  // recordSaved, and forgets those that never got their name.
  void mendPlacing();
  void releaseClaim(const std::string& link);

  std::unique_ptr<Impl> impl_;
};

}  // namespace lirabel

#endif  // LIRABEL_WATCH_ARCHIVE_H_
