// The watch as the main window drives it, without any widget: Start, Stop,
// the timer 时钟1 whose elapses ask for a tick, and the summary.
//
// WatchController lives on the window's thread and never waits there: the
// baseline and every tick run on the WatchWorker it owns, whose reports come
// back as queued calls. The window it reads from and switches (a WatchWindow)
// belongs to the caller and must outlive the controller. The watch is on
// exactly while the timer's period is the watch period.
#ifndef LIRABEL_WINDOW_WATCH_CONTROLLER_H_
#define LIRABEL_WINDOW_WATCH_CONTROLLER_H_

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "watch/core.h"
#include "watch/status_texts.h"
#include "watch/worker.h"

namespace lirabel {

// The timer's period while watching, in milliseconds.
inline constexpr int kWatchPeriodMs = 30000;
// How long Exit and closing the window wait for the worker to give up what
// it is doing before the process ends regardless.
inline constexpr std::chrono::milliseconds kShutdownLimit{800};

// The summary that Stop shows: "本次一共下载了" + count + "首作品".
QString summaryText(std::int32_t downloadCount);

// What the user is told when works may be missing on the homepage at
// address: every work it lists is newer than the last one seen, published
// at lastSeenTime.
QString gapText(const QString& address, std::int64_t lastSeenTime);

// What the controller needs of the main window.
class WatchWindow {
 public:
  virtual ~WatchWindow() = default;
  virtual QString homepageAddressText() const = 0;  // 编辑框1
  virtual QString singerNoteText() const = 0;       // 编辑框2
  // The control switching of Start and of Stop, each in its own fixed order.
  virtual void switchControlsToWatching() = 0;
  virtual void switchControlsToIdle() = 0;
  // Start (按钮1) and Stop (按钮2) alone: between pressing Start and the
  // baseline's end, and between Stop and the worker's end.
  virtual void setStartStopEnabled(bool start, bool stop) = 0;
};

class WatchController : public QObject {
  Q_OBJECT

 public:
  // Shows the summary text and returns when the box is closed.
  using SummaryBox = std::function<void(const QString& text)>;
  // Shows that works may be missing and returns when the box is closed.
  using GapBox = std::function<void(const QString& text)>;

  struct Options {
    WatchWorker::Steps steps;
    WatchEnv env;
    SummaryBox summaryBox;  // no box when empty
    // Works that may be missing are told on standard error, and here; the
    // archive keeps a gap until the box has been closed.
    GapBox gapBox;
    int watchPeriodMs = kWatchPeriodMs;  // other values only in tests
    // How long Stop lets a media in flight go on; others only in tests.
    std::chrono::milliseconds stopMediaLimit = kStopMediaLimit;
  };

  WatchController(WatchWindow& window, Options options,
                  QObject* parent = nullptr);
  ~WatchController() override;

  void startWatch();
  void stopWatch();
  // Exit and closing the window: abandons what the worker does and waits for
  // it, at most kShutdownLimit. False when it did not end in time; the
  // process must then end at once.
  bool shutdown();

  // Sets the period of 时钟1: the value it already has changes nothing; any
  // other value stops it, and a value above 0 starts it afresh, so the first
  // elapse comes one full period later.
  void setTimerPeriod(int periodMs);
  int timerPeriod() const;
  bool isWatching() const;
  // A baseline or tick runs on the worker.
  bool workerBusy() const;

  // The run's state; only while the worker is idle.
  WatchState& state() { return worker_->state(); }
  const QTimer& timer() const { return timer_; }

 signals:
  // 标签2 is to show statusText(status).
  void statusChanged(lirabel::Status status);

 private:
  enum class Phase {
    kIdle,
    kStarting,  // the baseline runs
    kWatching,
    kStopping,  // Stop was pressed; the worker still finishes its step
  };

  void onTimerElapsed();
  void onWorkerEvent(const WatchEvent& event);
  void onStepDone(WatchStep step, std::int32_t downloadCount);
  void onWorkerStatus(Status status);
  void finishStop(std::int32_t downloadCount);

  WatchWindow& window_;
  Options options_;
  QTimer timer_;
  int period_ = 0;
  Phase phase_ = Phase::kIdle;
  // 编辑框1 as the last Start read it: the homepage the worker's events are
  // about.
  Text watchedAddress_;
  std::unique_ptr<WatchWorker> worker_;
};

}  // namespace lirabel

#endif  // LIRABEL_WINDOW_WATCH_CONTROLLER_H_
