// What a watch is and what it runs on: the two globals of the run and the
// watch's own records of works (WatchState), the window's side of it
// (WatchView) and the services it uses (WatchEnv). Every file of the watch
// shares these; the steps that change them are in watch/core.h.
//
// A state belongs to the thread that runs its steps (watch/worker.h); its
// cancel flags are the only members another thread may touch.
#ifndef LIRABEL_WATCH_STATE_H_
#define LIRABEL_WATCH_STATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/program_files.h"
#include "text/text.h"
#include "watch/archive.h"
#include "watch/events.h"
#include "watch/net.h"
#include "watch/status_texts.h"

namespace lirabel {

// What the watch needs of the main window. Texts are local (GBK) text, as
// the window held them when the step was asked for.
class WatchView {
 public:
  virtual ~WatchView() = default;
  virtual Text homepageAddress() = 0;          // the text of 编辑框1
  virtual Text singerNote() = 0;               // the text of 编辑框2
  virtual void showStatus(Status status) = 0;  // for 标签2
  // What happened, for a program that logs it (watch/events.h); the
  // window has its label and ignores these.
  virtual void report(const WatchEvent& /*event*/) {}
  // The bytes of the media in flight written so far, after every piece.
  virtual void mediaProgress(std::uint64_t /*bytes*/) {}
};

// The services the watch runs on, resolved once when the state is made: the
// real ones, unless a test puts in its own. None is owned; each must outlive
// the state.
struct WatchEnv {
  WatchNet* net = &realWatchNet();
  platform::FileSystem* files = &platform::realFileSystem();
  platform::Clock* clock = &platform::realClock();
  // Where works are saved, as a UTF-8 path; empty when the program folder
  // cannot be found, and then nothing can be saved.
  std::string outputFolder = platform::programFolder();
  // What the watch knows, kept in outputFolder across runs and shared with
  // other programs saving there; null: the run remembers only in memory.
  std::shared_ptr<WatchArchive> archive;
};

// A work that failed is tried again at the next tick, then after gaps that
// double from kFirstRetryGap up to kLongestRetryGap, so that a media server
// that is down for hours costs a few dozen requests, not one per tick. It is
// given up only once it has failed for kGiveUpAfter.
inline constexpr std::chrono::minutes kFirstRetryGap{1};
inline constexpr std::chrono::minutes kLongestRetryGap{60};
inline constexpr std::chrono::hours kGiveUpAfter{24};
// A site that lists ever new works that all fail cannot make the watch
// remember without end: past this many retry records, the one that failed
// first is given up and forgotten.
inline constexpr std::size_t kMaxRetryRecords = 1000;
// A real work's link is short; a longer one is no work and is skipped, as a
// page that does not fit the patterns is.
inline constexpr std::size_t kMaxLinkBytes = 4096;

// The wait before the next try of a work that has failed this many times in
// a row (1 or more): none after the first failure, then kFirstRetryGap,
// doubling up to kLongestRetryGap.
std::chrono::minutes retryGap(int failures);

// What the watch remembers of a work that failed.
struct RetryRecord {
  int failures = 0;
  platform::Clock::TimePoint firstFailure;
  platform::Clock::TimePoint nextTry;  // not tried before this
  bool givenUp = false;                // failed for kGiveUpAfter
};

// A work's publication time when the page that listed it is not at hand (a
// work owed from an earlier check that the homepage no longer lists).
inline constexpr std::int64_t kUnknownWorkTime =
    std::numeric_limits<std::int64_t>::min();

// A readable check that does not list a saved work, although it lists works
// older than it, may be an odd page; this many in a row mean the singer
// removed it.
inline constexpr int kMissesUntilRemoved = 2;

// A work saved from the watched homepage, as far as the check for works the
// singer removed needs it.
struct SavedWork {
  std::int64_t time = kUnknownWorkTime;  // publication time
  std::string fileName;                  // UTF-8, as it was saved
  // Readable checks in a row that did not list it although they listed an
  // older work.
  int misses = 0;
  bool removed = false;  // recorded as removed by the singer
};

// The two globals of the run, and what the watch itself keeps about works.
struct WatchState {
  std::int64_t lastSeenTime = 0;   // 0 at start-up; never reset by Stop
  std::int32_t downloadCount = 0;  // set to 0 by Start, shown by Stop

  // Links of the works saved in this run: none is saved twice.
  std::set<Text> savedLinks;
  // Works that failed in this run, by link; a work leaves when it is saved.
  std::map<Text, RetryRecord> retries;
  // Works that Stop or Exit kept from being tried; the next tick tries them,
  // even after a new Start's baseline.
  std::set<Text> untriedLinks;
  // The works saved from the watched homepage, by link: by this run, or as
  // the archive knew them at Start.
  std::map<Text, SavedWork> savedHere;

  // The homepage that lastSeenTime, the retries and the untried works belong
  // to: the address of the last Start.
  Text homepage;
  // Start could not read a homepage that the archive did not know either;
  // the first complete snapshot then is its baseline.
  bool baselinePending = false;
  // A gap (works that may be missing after this lastSeenTime) that the
  // archive kept because the user was not told of it; Start tells it again.
  std::optional<std::int64_t> untoldGap;
  // When the running tick began: a retry's gaps count from there.
  std::optional<platform::Clock::TimePoint> tickStart;

  // The only members another thread touches, while a step runs. Stop sets
  // stopping: the page fetch in flight is abandoned and no further work
  // starts, but a media transfer in flight is finished and its work saved
  // (within Stop's limit, see abandonMedia). Exit sets all three: the media
  // is abandoned too.
  CancelFlag stopping{false};
  CancelFlag exiting{false};
  // The flag the media transfer watches: set by Exit, and by a Stop whose
  // media has not arrived within its limit (watch/worker.h). The media
  // is then abandoned, its temporary file removed, and its work left owed.
  CancelFlag abandonMedia{false};

  WatchEnv env;
};

}  // namespace lirabel

#endif  // LIRABEL_WATCH_STATE_H_
