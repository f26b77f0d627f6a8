#include "service/watches.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "text/codepage.h"
#include "watch/records.h"

namespace lirabel {
namespace {

using SteadyClock = std::chrono::steady_clock;

Text localText(const std::string& utf8) {
  return utf8ToLocal(reinterpret_cast<const std::uint8_t*>(utf8.data()),
                     utf8.size());
}

}  // namespace

struct WatchService::Watch {
  std::uint64_t id = 0;
  WatchEntry entry;
  Text address;  // local text, as the window holds 编辑框1
  Text note;     // 编辑框2
  SteadyClock::time_point nextTick;
  // The main thread's.
  bool baselineDone = false;
  bool onceDone = false;
  // The worker's thread's, but for baselineRead, which the main thread reads
  // once it has learned that the baseline ended.
  bool inBaseline = true;
  bool homepageFailing = false;
  bool baselineRead = false;
  bool caughtUp = false;  // the archive knew the address
  // Last, so that it goes first: its callbacks use the members above.
  std::unique_ptr<WatchWorker> worker;
};

WatchService::WatchService(WatchServiceOptions options, WatchLog& log)
    : options_(std::move(options)), log_(log) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

WatchService::~WatchService() {
  // The workers first: their callbacks use everything else.
  watches_.clear();
  leaving_.clear();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int WatchService::run(int signalFd) {
  if (wakeFd_ < 0) {
    log_.error(std::string("cannot make an event descriptor: ") +
               std::strerror(errno));
    return kExitSomethingFailed;
  }
  // The first checks spread evenly over the first period, the last one a
  // full period after start, as the window's first check comes.
  const SteadyClock::time_point start = SteadyClock::now();
  const auto count = static_cast<std::int64_t>(options_.entries.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const auto offset =
        std::chrono::duration_cast<SteadyClock::duration>(options_.period) *
        (i + 1) / count;
    startWatch(options_.entries[static_cast<std::size_t>(i)], start + offset);
  }

  for (;;) {
    handleFinished();
    if (stopping_ && allIdle()) {
      log_.summary(savedCount_);
      return kExitDone;
    }
    if (options_.once && !stopping_ &&
        std::all_of(watches_.begin(), watches_.end(),
                    [](const auto& watch) { return watch->onceDone; })) {
      log_.summary(savedCount_);
      return somethingFailed_ ? kExitSomethingFailed : kExitDone;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    if (!stopping_ && !options_.once) postDueTicks(now);

    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, waitMs(SteadyClock::now()));
    if (ready < 0 && errno != EINTR) {
      log_.error(std::string("waiting failed: ") + std::strerror(errno));
      stopAll();
      continue;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t ignored = 0;
      if (::read(wakeFd_, &ignored, sizeof ignored) < 0 && errno != EAGAIN) {
        log_.error(std::string("reading the wake-up failed: ") +
                   std::strerror(errno));
      }
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) !=
          static_cast<ssize_t>(sizeof info)) {
        continue;
      }
      const int signal = static_cast<int>(info.ssi_signo);
      if (signal == SIGHUP) {
        if (!stopping_ && !options_.once) reloadList();
      } else if (!stopping_) {
        stopAll();
      } else {
        return abandonAll(signal);
      }
    }
  }
}

void WatchService::startWatch(const WatchEntry& entry,
                              SteadyClock::time_point firstTick) {
  auto watch = std::make_unique<Watch>();
  Watch& w = *watch;
  w.id = ++lastWatchId_;
  w.entry = entry;
  w.address = localText(entry.address);
  w.note = localText(entry.note);
  w.nextTick = firstTick;
  WatchWorker::Callbacks callbacks;
  callbacks.event = [this, &w](const WatchEvent& event) { onEvent(w, event); };
  callbacks.mediaProgress = [this, &w](std::uint64_t bytes) {
    log_.progress(w.entry.address, bytes);
  };
  callbacks.done = [this, &w](WatchStep step, std::int32_t) {
    onStepDone(w, step);
  };
  w.worker = std::make_unique<WatchWorker>(options_.env, WatchWorker::Steps{},
                                           std::move(callbacks));
  w.worker->takeBaseline(w.address);
  watches_.push_back(std::move(watch));
}

void WatchService::onEvent(Watch& watch, const WatchEvent& event) {
  const std::string& address = watch.entry.address;
  switch (event.kind) {
    case WatchEventKind::kHomepageRead:
      // Said only to end a run of failures.
      if (watch.homepageFailing) log_.event(event, address, false);
      watch.homepageFailing = false;
      return;
    case WatchEventKind::kHomepageUnreadable:
      somethingFailed_ = true;
      // Once per run of failures, not at every check.
      if (watch.inBaseline || !watch.homepageFailing) {
        log_.event(event, address, watch.inBaseline);
      }
      watch.homepageFailing = true;
      return;
    case WatchEventKind::kBaselineTaken:
      watch.baselineRead = true;
      watch.caughtUp = event.caughtUp;
      break;
    case WatchEventKind::kSaved:
      ++savedCount_;
      break;
    case WatchEventKind::kFailed:
    case WatchEventKind::kGivenUp:
      somethingFailed_ = true;
      break;
    case WatchEventKind::kGap:
      // Works may be lost: --once does not say that all went well.
      somethingFailed_ = true;
      log_.event(event, address, watch.inBaseline);
      gapTold(options_.env, watch.address);
      return;
    case WatchEventKind::kNewWork:
    case WatchEventKind::kRemoved:
    case WatchEventKind::kListedAgain:
      break;
  }
  log_.event(event, address, watch.inBaseline);
}

void WatchService::onStepDone(Watch& watch, WatchStep step) {
  if (step == WatchStep::kBaseline) watch.inBaseline = false;
  {
    std::lock_guard<std::mutex> lock(finishedMutex_);
    finished_.push_back({watch.id, step});
  }
  const std::uint64_t one = 1;
  // A full counter only means a wake-up is pending already.
  (void)!::write(wakeFd_, &one, sizeof one);
}

void WatchService::handleFinished() {
  std::vector<Finished> finished;
  {
    std::lock_guard<std::mutex> lock(finishedMutex_);
    finished.swap(finished_);
  }
  for (const Finished& done : finished) {
    // A watch that SIGHUP removed may be gone already.
    auto found = std::find_if(
        watches_.begin(), watches_.end(),
        [&](const auto& watch) { return watch->id == done.watchId; });
    if (found == watches_.end()) continue;
    Watch& watch = **found;
    if (done.step == WatchStep::kBaseline) {
      watch.baselineDone = true;
      // --once checks an address that the archive knew, catching up on what
      // was published since the last run; one never seen only takes its
      // baseline, and one whose page was not read is a failure already.
      if (options_.once && !stopping_ &&
          !(watch.baselineRead && watch.caughtUp &&
            watch.worker->checkForNewWorks(watch.note, watch.address))) {
        watch.onceDone = true;
      }
    } else if (options_.once) {
      watch.onceDone = true;
    }
  }
  // Removed watches go once their last step has ended.
  std::erase_if(leaving_,
                [](const auto& watch) { return !watch->worker->busy(); });
}

void WatchService::postDueTicks(SteadyClock::time_point now) {
  for (const auto& watch : watches_) {
    if (now < watch->nextTick) continue;
    // A check due while the last step still runs is skipped, as the
    // window skips it; the next comes a period later.
    if (watch->baselineDone) {
      watch->worker->checkForNewWorks(watch->note, watch->address);
    }
    while (watch->nextTick <= now) watch->nextTick += options_.period;
  }
}

void WatchService::reloadList() {
  if (options_.listFile.empty()) {
    log_.note("SIGHUP: there is no --list to read again");
    return;
  }
  const WatchList list = readWatchList(options_.listFile);
  if (!list.error.empty()) {
    log_.error(list.error + "; the watches go on as they were");
    return;
  }
  const std::vector<WatchEntry> entries =
      mergeEntries(options_.commandLine, list.entries);
  const auto listed = [&](const std::string& address) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.address == address; });
  };
  for (auto it = watches_.begin(); it != watches_.end();) {
    Watch& watch = **it;
    const auto entry = listed(watch.entry.address);
    if (entry == entries.end()) {
      watch.worker->stop();
      log_.note("stopped watching " + watch.entry.address +
                " (no longer in the list)");
      leaving_.push_back(std::move(*it));
      it = watches_.erase(it);
      continue;
    }
    // The note is read at every check, as the window reads 编辑框2.
    watch.entry.note = entry->note;
    watch.note = localText(entry->note);
    ++it;
  }
  const SteadyClock::time_point firstTick =
      SteadyClock::now() + options_.period;
  for (const WatchEntry& entry : entries) {
    const bool watched =
        std::any_of(watches_.begin(), watches_.end(), [&](const auto& watch) {
          return watch->entry.address == entry.address;
        });
    if (!watched) startWatch(entry, firstTick);
  }
  log_.note("read the list " + options_.listFile + " again: " +
            std::to_string(watches_.size()) + " addresses watched");
}

void WatchService::stopAll() {
  stopping_ = true;
  for (const auto& watch : watches_) watch->worker->stop();
  for (const auto& watch : leaving_) watch->worker->stop();
  log_.note(
      "stopping: page fetches are abandoned, downloads on their way are "
      "finished (a second signal abandons them)");
}

int WatchService::abandonAll(int signal) {
  for (const auto& watch : watches_) watch->worker->abandon();
  for (const auto& watch : leaving_) watch->worker->abandon();
  const SteadyClock::time_point deadline =
      SteadyClock::now() + kServiceShutdownLimit;
  bool allEnded = true;
  const auto shutDown = [&](const std::unique_ptr<Watch>& watch) {
    const auto left =
        std::max(std::chrono::milliseconds::zero(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - SteadyClock::now()));
    if (!watch->worker->shutdown(left)) allEnded = false;
  };
  std::for_each(watches_.begin(), watches_.end(), shutDown);
  std::for_each(leaving_.begin(), leaving_.end(), shutDown);
  log_.summary(savedCount_);
  const int code = kExitSignalBase + signal;
  // A worker still inside a transfer cannot be joined in time; the process
  // ends under it, and the next start removes its temporary file.
  if (!allEnded) std::_Exit(code);
  return code;
}

bool WatchService::allIdle() const {
  const auto idle = [](const auto& watch) { return !watch->worker->busy(); };
  return std::all_of(watches_.begin(), watches_.end(), idle) &&
         std::all_of(leaving_.begin(), leaving_.end(), idle);
}

int WatchService::waitMs(SteadyClock::time_point now) const {
  if (stopping_ || options_.once) return -1;
  SteadyClock::time_point next = SteadyClock::time_point::max();
  for (const auto& watch : watches_) next = std::min(next, watch->nextTick);
  if (next == SteadyClock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wake-up never comes before the tick is due.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void openArchiveFor(WatchEnv& env, WatchLog& log) {
  WatchArchive::Opened opened = WatchArchive::open(env.outputFolder);
  if (!opened.problem.empty()) log.error(opened.problem);
  env.archive = std::move(opened.archive);
  if (env.archive) {
    // Told from whichever watch's thread the write failed on; the log
    // serialises its lines. The log outlives every watch.
    env.archive->setProblemHandler(
        [&log](const std::string& problem) { log.error(problem); });
  }
}

}  // namespace lirabel
