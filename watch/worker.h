// WatchWorker runs the watch on a thread of its own, so that the window never
// waits on the network or the disk: the window's thread asks for a step (the
// baseline, a tick) and goes on; the worker runs it and reports through
// callbacks.
//
// One step at a time: asking while a step runs does nothing. The worker owns
// the run's WatchState; while a step runs only the worker's thread touches it
// (but for its cancel flags, which stop(), shutdown() and the worker's watch
// over Stop's limit set), and the caller may read it between steps. Every
// method is for one caller thread (the window's); the callbacks run on the
// worker's thread.
#ifndef LIRABEL_WATCH_WORKER_H_
#define LIRABEL_WATCH_WORKER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "watch/core.h"
#include "watch/status_texts.h"

namespace lirabel {

enum class WatchStep { kBaseline, kTick };

// How long Stop lets a media in flight go on; past that it is abandoned, so
// that a media that never ends cannot hold Stop.
inline constexpr std::chrono::milliseconds kStopMediaLimit =
    std::chrono::seconds(60);

class WatchWorker {
 public:
  // What the steps run; tests put in their own.
  using StepFunction = std::function<void(WatchState&, WatchView&)>;
  struct Steps {
    StepFunction baseline = &lirabel::takeBaseline;
    StepFunction tick = &lirabel::checkForNewWorks;
  };

  struct Callbacks {
    // A status text for 标签2.
    std::function<void(Status status)> status;
    // What happened (watch/events.h), and the bytes of the media in
    // flight so far.
    std::function<void(const WatchEvent& event)> event;
    std::function<void(std::uint64_t bytes)> mediaProgress;
    // The step has ended; downloadCount as it stands now.
    std::function<void(WatchStep step, std::int32_t downloadCount)> done;
  };

  // The steps run over a state made with env; the callbacks must stay valid
  // until the worker is destroyed or shut down. stopMediaLimit: other values
  // only in tests.
  WatchWorker(WatchEnv env, Steps steps, Callbacks callbacks,
              std::chrono::milliseconds stopMediaLimit = kStopMediaLimit);
  // Abandons whatever runs and joins the thread.
  ~WatchWorker();
  WatchWorker(const WatchWorker&) = delete;
  WatchWorker& operator=(const WatchWorker&) = delete;

  // Start's baseline for the homepage at address; the count of the new watch
  // begins at 0. False when a step is still running.
  bool takeBaseline(Text address);
  // One tick with the texts of 编辑框2 and 编辑框1 as they are now. False when
  // a step is still running, which skips this tick.
  bool checkForNewWorks(Text singerNote, Text address);
  bool busy() const;

  // Stop: the page fetch in flight is abandoned and no further work starts;
  // a media transfer in flight is finished and its work saved and counted if
  // it ends within stopMediaLimit; otherwise it is abandoned, its temporary
  // file removed, and its work left for the next tick.
  void stop();

  // The first half of shutdown(): everything in flight is abandoned, at
  // once and without waiting, so that many workers can be told before any
  // is waited for.
  void abandon();

  // Exit: everything in flight is abandoned, its temporary file removed, and
  // the thread joined. True when that took no longer than limit; otherwise
  // the thread is left running and the caller must end the process at once.
  bool shutdown(std::chrono::milliseconds limit);

  // The run's state; only between steps.
  WatchState& state() { return state_; }

 private:
  struct Job {
    WatchStep step;
    Text singerNote;
    Text address;
  };

  using SteadyTime = std::chrono::steady_clock::time_point;

  bool post(Job job);
  void run();
  // The watch over Stop's limit: waits for a deadline and abandons the media
  // once it passes with the step still running. On a thread of its own, as
  // the worker's thread is inside the transfer then.
  void watchStopLimit();
  void quit();

  WatchState state_;
  Steps steps_;
  Callbacks callbacks_;
  const std::chrono::milliseconds stopMediaLimit_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable stopWake_;  // for watchStopLimit()
  std::optional<Job> job_;            // asked for, not yet taken
  bool running_ = false;              // a step runs
  bool quit_ = false;
  // Set by stop() while a step runs, cleared when it ends.
  std::optional<SteadyTime> stopDeadline_;

  std::promise<void> ended_;
  std::future<void> endedFuture_ = ended_.get_future();
  std::thread thread_;  // last: started once everything above exists
  std::thread stopLimitThread_;
};

}  // namespace lirabel

#endif  // LIRABEL_WATCH_WORKER_H_
