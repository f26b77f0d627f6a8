// The watch without a window, for many homepages: one WatchWorker per
// address (its own thread and state, so a slow homepage delays no other),
// all saving into one folder, their ticks spread evenly over the period.
//
// WatchService runs on the main thread and owns the workers. Its loop waits
// on two descriptors only: the signals (a signalfd the caller made, with
// SIGINT, SIGTERM and SIGHUP blocked in every thread) and a wake-up that the
// workers' threads write when a step ends. Events are printed from the
// workers' threads through the WatchLog.
//
// SIGINT or SIGTERM is Stop for every watch: page fetches are abandoned, a
// media transfer in flight is finished and saved, then the summary and exit
// code 0. A second one abandons everything, removes the temporary files and
// ends within a second with 128 + the signal's number. SIGHUP reads the list
// again: new addresses start, removed ones stop, the others go on.
#ifndef LIRABEL_SERVICE_WATCHES_H_
#define LIRABEL_SERVICE_WATCHES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/log.h"
#include "service/options.h"
#include "watch/core.h"
#include "watch/worker.h"

namespace lirabel {

// How long the second signal waits for every worker to give up, so that the
// process ends within a second.
inline constexpr std::chrono::milliseconds kServiceShutdownLimit{800};

// Exit codes of lirabel-watch.
inline constexpr int kExitDone = 0;
inline constexpr int kExitSomethingFailed = 1;  // --once: not all read/saved
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSignalBase = 128;

struct WatchServiceOptions {
  std::vector<WatchEntry> entries;  // the addresses at start
  // Re-read on SIGHUP, with the command line's entries kept before its own;
  // empty: SIGHUP changes nothing.
  std::string listFile;
  WatchCliOptions commandLine;
  std::chrono::seconds period = kDefaultCheckPeriod;
  bool once = false;
  // The services and the folder every watch shares.
  WatchEnv env;
};

class WatchService {
 public:
  WatchService(WatchServiceOptions options, WatchLog& log);
  ~WatchService();
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  // Starts every watch and runs until the end; returns the exit code, or
  // ends the process itself when a worker did not give up in time after a
  // second signal.
  int run(int signalFd);

 private:
  struct Watch;
  struct Finished {
    std::uint64_t watchId;
    WatchStep step;
  };

  void startWatch(const WatchEntry& entry,
                  std::chrono::steady_clock::time_point firstTick);
  void onEvent(Watch& watch, const WatchEvent& event);
  void onStepDone(Watch& watch, WatchStep step);
  void handleFinished();
  void postDueTicks(std::chrono::steady_clock::time_point now);
  void reloadList();
  void stopAll();
  int abandonAll(int signal);
  bool allIdle() const;
  int waitMs(std::chrono::steady_clock::time_point now) const;

  WatchServiceOptions options_;
  WatchLog& log_;
  int wakeFd_ = -1;  // an eventfd the workers' threads write

  std::uint64_t lastWatchId_ = 0;
  std::vector<std::unique_ptr<Watch>> watches_;
  // Watches that SIGHUP removed, kept until their step ends.
  std::vector<std::unique_ptr<Watch>> leaving_;

  std::mutex finishedMutex_;
  std::vector<Finished> finished_;

  bool stopping_ = false;
  std::atomic<std::int64_t> savedCount_{0};
  // --once: a homepage not read or a work not saved.
  std::atomic<bool> somethingFailed_{false};
};

// Opens the archive of env.outputFolder into env.archive, once, at start.
// A problem with it, then or later, is said through log, which must outlive
// every watch; the watch then goes on from memory.
void openArchiveFor(WatchEnv& env, WatchLog& log);

}  // namespace lirabel

#endif  // LIRABEL_SERVICE_WATCHES_H_
