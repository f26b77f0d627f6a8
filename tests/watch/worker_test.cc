// The watch's own thread: steps run there one at a time, their texts are the
// ones handed over, their ends are reported, and Stop and Exit reach a step
// that is running.
#include "watch/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace lirabel::testing {
namespace {

using namespace std::chrono_literals;

// Polls until done() holds or five seconds pass.
template <typename Done>
bool eventually(Done done) {
  // The deadline is fixed once before polling, so a condition that never holds ends the wait with
  // false after five seconds; polling is every millisecond.
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the callbacks reported, from the worker's thread.
struct Reports {
  // One mutex guards both vectors, because the callbacks append from the worker's thread while the
  // test thread reads them.
  std::mutex lock;
  std::vector<Status> statuses;
  std::vector<std::pair<WatchStep, std::int32_t>> done;

  // Both lambdas capture this, so these Reports must outlive any worker that holds the returned
  // callbacks.
  WatchWorker::Callbacks callbacks() {
    WatchWorker::Callbacks callbacks;
    callbacks.status = [this](Status status) {
      std::lock_guard<std::mutex> hold(lock);
      statuses.push_back(status);
    };
    callbacks.done = [this](WatchStep step, std::int32_t count) {
      std::lock_guard<std::mutex> hold(lock);
      done.emplace_back(step, count);
    };
    return callbacks;
  }
  std::size_t doneCount() {
    std::lock_guard<std::mutex> hold(lock);
    return done.size();
  }
};

TEST(WatchWorkerTest, StepsRunOnTheWorkersThreadWithTheTextsHandedOver) {
  Reports reports;
  std::mutex lock;
  std::thread::id stepThread;
  Text seenAddress, seenNote;
  WatchWorker::Steps steps;
  // The baseline runs on the worker's thread, so what it records goes under the test's own mutex;
  // the lastSeenTime it writes is read back through worker.state() once its end is reported.
  steps.baseline = [&](WatchState& state, WatchView& view) {
    std::lock_guard<std::mutex> hold(lock);
    stepThread = std::this_thread::get_id();
    seenAddress = view.homepageAddress();
    state.lastSeenTime = 42;
  };
  steps.tick = [&](WatchState& state, WatchView& view) {
    {
      std::lock_guard<std::mutex> hold(lock);
      seenNote = view.singerNote();
      seenAddress = view.homepageAddress();
    }
    // The done report below expects a count of 1 here, so the 7 left in the state must have been
    // set back to 0 by the baseline before this tick ran.
    ++state.downloadCount;
    view.showStatus(Status::kDownloaded);
  };
  WatchWorker worker(WatchEnv{}, steps, reports.callbacks());
  worker.state().downloadCount = 7;  // what the watch before left

  ASSERT_TRUE(worker.takeBaseline("http://127.0.0.1/a"));
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 1; }));
  {
    std::lock_guard<std::mutex> hold(lock);
    // A step thread that differs from the test's thread shows that takeBaseline only handed the
    // step over.
    EXPECT_NE(stepThread, std::this_thread::get_id());
    EXPECT_EQ(seenAddress, "http://127.0.0.1/a");
  }
  EXPECT_EQ(worker.state().lastSeenTime, 42);

  ASSERT_TRUE(worker.checkForNewWorks("note", "http://127.0.0.1/b"));
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 2; }));
  {
    // The done and statuses vectors are read directly, so this takes the Reports mutex rather than
    // the test's own.
    std::lock_guard<std::mutex> hold(reports.lock);
    // The new watch's count began at 0 with its baseline.
    EXPECT_EQ(reports.done[0], std::make_pair(WatchStep::kBaseline, 0));
    EXPECT_EQ(reports.done[1], std::make_pair(WatchStep::kTick, 1));
    EXPECT_EQ(reports.statuses, std::vector<Status>{Status::kDownloaded});
  }
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(seenNote, "note");
  EXPECT_EQ(seenAddress, "http://127.0.0.1/b");
}

TEST(WatchWorkerTest, OneStepAtATime) {
  Reports reports;
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  WatchWorker::Steps steps;
  // With no baseline step, only the tick matters here; it counts each entry and then spins until
  // released.
  steps.baseline = nullptr;
  steps.tick = [&](WatchState&, WatchView&) {
    ++running;
    while (!release) std::this_thread::sleep_for(1ms);
  };
  WatchWorker worker(WatchEnv{}, steps, reports.callbacks());
  ASSERT_TRUE(worker.checkForNewWorks("", "a"));
  ASSERT_TRUE(eventually([&] { return running == 1; }));
  EXPECT_TRUE(worker.busy());
  // While a step runs, both kinds of request are refused at once and return false.
  EXPECT_FALSE(worker.checkForNewWorks("", "b")) << "skipped while busy";
  EXPECT_FALSE(worker.takeBaseline("c"));
  release = true;
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  // Running is still 1 after the release, so neither refused request queued a step to run later.
  EXPECT_EQ(running, 1);
  // Once idle, the worker accepts again; the two done reports are the first tick and this one.
  EXPECT_TRUE(worker.checkForNewWorks("", "d"));
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 2; }));
}

TEST(WatchWorkerTest, StopReachesTheRunningStepAndTheNextStepStartsClear) {
  Reports reports;
  std::atomic<bool> inStep{false};
  std::atomic<bool> sawStop{false};
  std::atomic<bool> sawExit{false};
  // This starts true, so the test can pass only if the later baseline actually saw the stopping
  // flag clear.
  std::atomic<bool> stoppingAtStart{true};
  WatchWorker::Steps steps;
  steps.baseline = [&](WatchState& state, WatchView&) {
    stoppingAtStart = state.stopping.load();
  };
  steps.tick = [&](WatchState& state, WatchView&) {
    inStep = true;
    while (!state.stopping) std::this_thread::sleep_for(1ms);
    sawStop = true;
    sawExit = state.exiting.load();
  };
  WatchWorker worker(WatchEnv{}, steps, reports.callbacks());
  ASSERT_TRUE(worker.checkForNewWorks("", "a"));
  ASSERT_TRUE(eventually([&] { return inStep.load(); }));
  worker.stop();
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(sawExit) << "Stop lets a media transfer finish";

  // The baseline after a Stop reads the stopping flag at its start, and the check below expects it
  // clear again.
  ASSERT_TRUE(worker.takeBaseline("b"));
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 2; }));
  EXPECT_FALSE(stoppingAtStart) << "a new watch is not stopped";
}

TEST(WatchWorkerTest, StopAbandonsTheMediaOnlyOnceItsLimitHasPassed) {
  constexpr auto kLimit = 300ms;
  Reports reports;
  std::atomic<bool> inStep{false};
  std::atomic<bool> abandonedAtStart{true};
  std::atomic<bool> finishEarly{false};
  WatchWorker::Steps steps;
  steps.baseline = nullptr;
  steps.tick = [&](WatchState& state, WatchView&) {
    // Each tick notes the abandon flag as it starts, so a deadline left over from an earlier Stop
    // would show up here.
    abandonedAtStart = state.abandonMedia.load();
    inStep = true;
    if (finishEarly) return;
    // A media in flight: it goes on until it is abandoned.
    while (!state.abandonMedia) std::this_thread::sleep_for(1ms);
  };
  WatchWorker worker(WatchEnv{}, steps, reports.callbacks(), kLimit);

  // The step runs on past the limit: abandoned then, and not before.
  ASSERT_TRUE(worker.checkForNewWorks("", "a"));
  ASSERT_TRUE(eventually([&] { return inStep.load(); }));
  const auto stopped = std::chrono::steady_clock::now();
  worker.stop();
  // At half the limit a second Stop arrives; the bounds below, at least kLimit and under kLimit
  // plus 500 ms from the first Stop, show that the deadline kept the first Stop's start time.
  std::this_thread::sleep_for(kLimit / 2);
  worker.stop();  // a second Stop does not move the deadline
  EXPECT_TRUE(worker.busy()) << "the media had its time";
  ASSERT_TRUE(eventually([&] { return !worker.busy(); }));
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, kLimit);
  EXPECT_LT(took, kLimit + 500ms);
  EXPECT_FALSE(worker.state().exiting) << "Stop is no Exit";

  // A step that ends in time leaves the flag alone, and the next step
  // starts with it clear.
  finishEarly = true;
  inStep = false;
  ASSERT_TRUE(worker.checkForNewWorks("", "b"));
  // This tick returns at once, so Stop may come during the step or after it; either way its
  // deadline must not set the flag later.
  worker.stop();
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 2; }));
  EXPECT_FALSE(abandonedAtStart);
  // Sleeping past the limit would let a deadline armed by the Stop above fire, if it were still
  // pending once the step had ended.
  std::this_thread::sleep_for(kLimit + 100ms);
  EXPECT_FALSE(worker.state().abandonMedia) << "no deadline outlives a step";
  ASSERT_TRUE(worker.checkForNewWorks("", "c"));
  ASSERT_TRUE(eventually([&] { return reports.doneCount() == 3; }));
  EXPECT_FALSE(abandonedAtStart);
}

TEST(WatchWorkerTest, ShutdownAbandonsTheRunningStepAndJoins) {
  Reports reports;
  std::atomic<bool> inStep{false};
  WatchWorker::Steps steps;
  steps.baseline = nullptr;
  steps.tick = [&](WatchState& state, WatchView&) {
    inStep = true;
    while (!state.exiting) std::this_thread::sleep_for(1ms);
  };
  WatchWorker worker(WatchEnv{}, steps, reports.callbacks());
  ASSERT_TRUE(worker.checkForNewWorks("", "a"));
  ASSERT_TRUE(eventually([&] { return inStep.load(); }));
  const auto began = std::chrono::steady_clock::now();
  // Shutdown sets the exiting flag that ends this tick and joins the thread; it must return true
  // in well under its 1000 ms allowance.
  EXPECT_TRUE(worker.shutdown(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  // After Exit the worker takes no more steps.
  EXPECT_FALSE(worker.checkForNewWorks("", "b")) << "nothing after Exit";
}

TEST(WatchWorkerTest, DestroyingTheWorkerEndsARunningStep) {
  Reports reports;
  std::atomic<bool> inStep{false};
  std::atomic<bool> ended{false};
  {
    WatchWorker::Steps steps;
    steps.baseline = nullptr;
    steps.tick = [&](WatchState& state, WatchView&) {
      inStep = true;
      while (!state.exiting) std::this_thread::sleep_for(1ms);
      ended = true;
    };
    WatchWorker worker(WatchEnv{}, steps, reports.callbacks());
    ASSERT_TRUE(worker.checkForNewWorks("", "a"));
    ASSERT_TRUE(eventually([&] { return inStep.load(); }));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace lirabel::testing
