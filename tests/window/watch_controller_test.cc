// The timer 时钟1 and its period rules, how its elapses reach the watch's
// thread, and Stop and Exit while a step runs there.
#include "window/watch_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event_pump.h"
#include "tests/support/scoped_event_pump.h"
#include "tests/window/window_test_util.h"
#include "window/qt_event_pump.h"

namespace lirabel {
namespace {

using testing::ScopedEventPump;
using testing::waitUntil;

class FakeWindow : public WatchWindow {
 public:
  QString homepageAddressText() const override { return address; }
  QString singerNoteText() const override { return note; }
  void switchControlsToWatching() override { ++toWatching; }
  void switchControlsToIdle() override { ++toIdle; }
  void setStartStopEnabled(bool start, bool stop) override {
    startEnabled = start;
    stopEnabled = stop;
  }

  QString address;
  QString note;
  int toWatching = 0;
  int toIdle = 0;
  bool startEnabled = true;
  bool stopEnabled = false;
};

// Starts a watch and waits until its baseline has been taken.
bool startAndWait(WatchController& controller) {
  controller.startWatch();
  return waitUntil([&] { return controller.isWatching(); });
}

TEST(WatchControllerTest, StartArmsTheTimerForOneFullPeriod) {
  FakeWindow window;
  std::atomic<int> ticks{0};
  WatchController::Options options;
  options.steps.baseline = nullptr;
  options.steps.tick = [&](WatchState&, WatchView&) { ++ticks; };
  WatchController controller(window, options);

  EXPECT_EQ(controller.timerPeriod(), 0);
  EXPECT_FALSE(controller.timer().isActive());
  ASSERT_TRUE(startAndWait(controller));
  EXPECT_EQ(controller.timerPeriod(), 30000);
  EXPECT_TRUE(controller.timer().isActive());
  EXPECT_EQ(controller.timer().interval(), 30000);
  // Just armed: nearly the whole period lies ahead, and nothing has elapsed.
  EXPECT_GT(controller.timer().remainingTime(), 29000);
  QCoreApplication::processEvents();
  EXPECT_EQ(ticks, 0);

  controller.stopWatch();
  EXPECT_EQ(controller.timerPeriod(), 0);
  EXPECT_FALSE(controller.timer().isActive());
}

TEST(WatchControllerTest, SettingThePeriodFollowsItsRules) {
  FakeWindow window;
  WatchController controller(window, {});

  controller.setTimerPeriod(30000);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The value it already has: the running period is not restarted.
  controller.setTimerPeriod(30000);
  EXPECT_TRUE(controller.timer().isActive());
  EXPECT_LT(controller.timer().remainingTime(), 29960);

  // Another value restarts it with a full period.
  controller.setTimerPeriod(20000);
  EXPECT_TRUE(controller.timer().isActive());
  EXPECT_GT(controller.timer().remainingTime(), 19900);
  EXPECT_FALSE(controller.isWatching());  // not the watch period

  controller.setTimerPeriod(0);
  EXPECT_FALSE(controller.timer().isActive());
  EXPECT_EQ(controller.timerPeriod(), 0);
}

TEST(WatchControllerTest, FirstElapseComesOnePeriodAfterStart) {
  FakeWindow window;
  window.address = "https://example.com/a";
  window.note = "note";
  constexpr int kPeriodMs = 100;  // stands in for the watch period
  std::atomic<int> ticks{0};
  std::mutex lock;
  Text addressSeen;
  Text noteSeen;
  QElapsedTimer sinceWatching;
  std::atomic<qint64> firstTickAfterMs{-1};
  WatchController::Options options;
  options.watchPeriodMs = kPeriodMs;
  options.steps.baseline = nullptr;
  options.steps.tick = [&](WatchState&, WatchView& view) {
    if (ticks == 0) firstTickAfterMs = sinceWatching.elapsed();
    std::lock_guard<std::mutex> hold(lock);
    addressSeen = view.homepageAddress();
    noteSeen = view.singerNote();
    ++ticks;
  };
  WatchController controller(window, options);

  ASSERT_TRUE(startAndWait(controller));
  sinceWatching.start();
  EXPECT_EQ(ticks, 0);
  ASSERT_TRUE(waitUntil([&] { return ticks >= 1; }));
  EXPECT_GE(firstTickAfterMs, kPeriodMs - 5);
  controller.stopWatch();
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(addressSeen, "https://example.com/a");
  EXPECT_EQ(noteSeen, "note");
}

TEST(WatchControllerTest, ElapseWhileATickRunsIsSkipped) {
  FakeWindow window;
  constexpr int kPeriodMs = 20;
  std::atomic<int> entered{0};
  std::atomic<int> running{0};
  std::atomic<int> overlapping{0};
  WatchController::Options options;
  options.watchPeriodMs = kPeriodMs;
  options.steps.baseline = nullptr;
  options.steps.tick = [&](WatchState&, WatchView&) {
    ++entered;
    if (++running > 1) ++overlapping;
    // A tick that outlasts several periods.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 * kPeriodMs));
    --running;
  };
  WatchController controller(window, options);
  ASSERT_TRUE(startAndWait(controller));
  QElapsedTimer watched;
  watched.start();
  ASSERT_TRUE(waitUntil([&] { return watched.elapsed() > 30 * kPeriodMs; }));
  controller.stopWatch();
  ASSERT_TRUE(waitUntil([&] { return !controller.workerBusy(); }));
  EXPECT_EQ(overlapping, 0);
  // About one tick per six periods, not one per period.
  EXPECT_GE(entered, 2);
  EXPECT_LE(entered, 8);
}

TEST(WatchControllerTest, StopDuringATickWaitsForItsCountBeforeTheSummary) {
  FakeWindow window;
  constexpr int kPeriodMs = 20;
  std::atomic<bool> inTick{false};
  std::atomic<bool> release{false};
  std::atomic<int> ticks{0};
  std::vector<QString> summaries;
  WatchController::Options options;
  options.watchPeriodMs = kPeriodMs;
  options.steps.baseline = nullptr;
  options.summaryBox = [&](const QString& text) { summaries.push_back(text); };
  options.steps.tick = [&](WatchState& state, WatchView& view) {
    ++ticks;
    inTick = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The media that was on its way when Stop came is saved and counted.
    ++state.downloadCount;
    view.showStatus(Status::kDownloaded);
  };
  std::vector<Status> shown;
  WatchController controller(window, options);
  QObject::connect(&controller, &WatchController::statusChanged,
                   [&](Status s) { shown.push_back(s); });
  ASSERT_TRUE(startAndWait(controller));
  ASSERT_TRUE(waitUntil([&] { return inTick.load(); }));

  controller.stopWatch();
  // At once: the timer stops, the controls switch, the status says so.
  EXPECT_FALSE(controller.timer().isActive());
  EXPECT_EQ(window.toIdle, 1);
  EXPECT_FALSE(window.startEnabled) << "Start waits for the worker";
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), Status::kStopped);
  EXPECT_TRUE(summaries.empty()) << "the summary waits for the count";

  release = true;
  ASSERT_TRUE(waitUntil([&] { return !summaries.empty(); }));
  EXPECT_EQ(summaries[0].toStdString(), "本次一共下载了1首作品");
  EXPECT_TRUE(window.startEnabled);
  EXPECT_EQ(shown.back(), Status::kStopped) << "nothing shown after Stop";
  QThread::msleep(3 * kPeriodMs);
  QCoreApplication::processEvents();
  EXPECT_EQ(ticks, 1) << "no tick after Stop";
}

TEST(WatchControllerTest, ShutdownAbandonsTheStepAndJoinsTheWorker) {
  FakeWindow window;
  std::atomic<bool> inTick{false};
  std::atomic<bool> sawExit{false};
  WatchController::Options options;
  options.watchPeriodMs = 20;
  options.steps.baseline = nullptr;
  options.steps.tick = [&](WatchState& state, WatchView&) {
    inTick = true;
    // A transfer that goes on until it is cancelled.
    while (!state.exiting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sawExit = true;
  };
  WatchController controller(window, options);
  ASSERT_TRUE(startAndWait(controller));
  ASSERT_TRUE(waitUntil([&] { return inTick.load(); }));
  QElapsedTimer took;
  took.start();
  EXPECT_TRUE(controller.shutdown());
  EXPECT_LT(took.elapsed(), 1000);
  EXPECT_TRUE(sawExit);
  EXPECT_FALSE(controller.workerBusy());
}

TEST(EventPumpTest, LetsEveryPendingEventThroughOnTheWindowThreadOnly) {
  ScopedEventPump pump(&dispatchPendingEvents);
  int delivered = 0;
  // Each handler queues the next, as a click may queue a repaint.
  QTimer::singleShot(0, [&] {
    ++delivered;
    QTimer::singleShot(0, [&] { ++delivered; });
  });
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [&] { ++delivered; }, Qt::QueuedConnection);
  // Off the window's thread the pump does nothing.
  std::thread([] { platform::letPendingEventsThrough(); }).join();
  EXPECT_EQ(delivered, 0);
  platform::letPendingEventsThrough();
  EXPECT_EQ(delivered, 3);

  // An event source that never runs dry still lets the pump return.
  QTimer busy;
  int busyRuns = 0;
  QObject::connect(&busy, &QTimer::timeout, [&] { ++busyRuns; });
  busy.start(0);
  platform::letPendingEventsThrough();
  busy.stop();
  EXPECT_GT(busyRuns, 0);
}

}  // namespace
}  // namespace lirabel
