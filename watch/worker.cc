#include "watch/worker.h"

#include <utility>

namespace lirabel {
namespace {

// The window's texts as they were when the step was asked for, and the
// status texts on to the callback.
class StepView final : public WatchView {
 public:
  StepView(const Text& singerNote, const Text& address,
           const WatchWorker::Callbacks& callbacks)
      : singerNote_(singerNote), address_(address), callbacks_(callbacks) {}
  Text homepageAddress() override { return address_; }
  Text singerNote() override { return singerNote_; }
  void showStatus(Status status) override {
    if (callbacks_.status) callbacks_.status(status);
  }
  void report(const WatchEvent& event) override {
    if (callbacks_.event) callbacks_.event(event);
  }
  void mediaProgress(std::uint64_t bytes) override {
    if (callbacks_.mediaProgress) callbacks_.mediaProgress(bytes);
  }

 private:
  const Text& singerNote_;
  const Text& address_;
  const WatchWorker::Callbacks& callbacks_;
};

}  // namespace

WatchWorker::WatchWorker(WatchEnv env, Steps steps, Callbacks callbacks,
                         std::chrono::milliseconds stopMediaLimit)
    : steps_(std::move(steps)),
      callbacks_(std::move(callbacks)),
      stopMediaLimit_(stopMediaLimit) {
  state_.env = std::move(env);
  thread_ = std::thread([this] { run(); });
  stopLimitThread_ = std::thread([this] { watchStopLimit(); });
}

WatchWorker::~WatchWorker() {
  if (thread_.joinable()) {
    state_.stopping = true;
    state_.exiting = true;
    state_.abandonMedia = true;
    quit();
    thread_.join();
  }
  if (stopLimitThread_.joinable()) {
    quit();
    stopLimitThread_.join();
  }
}

void WatchWorker::quit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  stopWake_.notify_one();
}

bool WatchWorker::takeBaseline(Text address) {
  return post({WatchStep::kBaseline, Text(), std::move(address)});
}

bool WatchWorker::checkForNewWorks(Text singerNote, Text address) {
  return post({WatchStep::kTick, std::move(singerNote), std::move(address)});
}

bool WatchWorker::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ || job_.has_value();
}

void WatchWorker::stop() {
  state_.stopping = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ && !job_.has_value()) return;
    // A second Stop keeps the first one's deadline.
    if (stopDeadline_.has_value()) return;
    stopDeadline_ = std::chrono::steady_clock::now() + stopMediaLimit_;
  }
  stopWake_.notify_one();
}

void WatchWorker::watchStopLimit() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    stopWake_.wait(lock, [this] { return quit_ || stopDeadline_.has_value(); });
    if (quit_) return;
    const SteadyTime deadline = *stopDeadline_;
    // The step's end clears the deadline; a step after it may already have
    // set its own.
    const bool changed = stopWake_.wait_until(
        lock, deadline, [&] { return quit_ || stopDeadline_ != deadline; });
    if (changed) continue;
    state_.abandonMedia = true;
    stopDeadline_.reset();
  }
}

void WatchWorker::abandon() {
  state_.stopping = true;
  state_.exiting = true;
  state_.abandonMedia = true;
}

bool WatchWorker::shutdown(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  state_.stopping = true;
  state_.exiting = true;
  state_.abandonMedia = true;
  quit();
  if (stopLimitThread_.joinable()) stopLimitThread_.join();
  if (endedFuture_.wait_for(limit) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

bool WatchWorker::post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_ || running_ || job_.has_value()) return false;
    // A new step starts with the cancel flags of the one before cleared;
    // none runs, so no one reads them now.
    state_.stopping = false;
    state_.abandonMedia = false;
    job_ = std::move(job);
  }
  wake_.notify_one();
  return true;
}

void WatchWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || job_.has_value(); });
      if (quit_) break;
      job = std::move(*job_);
      job_.reset();
      running_ = true;
    }
    StepView view(job.singerNote, job.address, callbacks_);
    if (job.step == WatchStep::kBaseline) {
      // Nothing is saved before the baseline is taken, so the count of the
      // new watch may begin here rather than at the end of Start.
      state_.downloadCount = 0;
      if (steps_.baseline) steps_.baseline(state_, view);
    } else if (steps_.tick) {
      steps_.tick(state_, view);
    }
    const std::int32_t count = state_.downloadCount;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      stopDeadline_.reset();
    }
    stopWake_.notify_one();
    if (callbacks_.done) callbacks_.done(job.step, count);
  }
  ended_.set_value();
}

}  // namespace lirabel
