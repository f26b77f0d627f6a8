#include "app/watch_worker.h"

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

WatchWorker::WatchWorker(WatchEnv env, Steps steps, Callbacks callbacks)
    : steps_(std::move(steps)), callbacks_(std::move(callbacks)) {
  state_.env = std::move(env);
  thread_ = std::thread([this] { run(); });
}

WatchWorker::~WatchWorker() {
  if (thread_.joinable()) {
    state_.stopping = true;
    state_.exiting = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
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

void WatchWorker::stop() { state_.stopping = true; }

void WatchWorker::abandon() {
  state_.stopping = true;
  state_.exiting = true;
}

bool WatchWorker::shutdown(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  state_.stopping = true;
  state_.exiting = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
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
    }
    if (callbacks_.done) callbacks_.done(job.step, count);
  }
  ended_.set_value();
}

}  // namespace lirabel
