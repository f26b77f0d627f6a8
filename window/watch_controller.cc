#include "window/watch_controller.h"

#include <QDateTime>
#include <cstdio>
#include <utility>

#include "watch/records.h"
#include "window/qt_text.h"

namespace lirabel {
namespace {

constexpr char kProgramName[] = "lirabel-monitor";

}  // namespace

QString summaryText(std::int32_t downloadCount) {
  return QStringLiteral("本次一共下载了") + QString::number(downloadCount) +
         QStringLiteral("首作品");
}

QString gapText(const QString& address, std::int64_t lastSeenTime) {
  QString published = QString::number(lastSeenTime);
  if (workTimePoint(lastSeenTime)) {
    published = QDateTime::fromSecsSinceEpoch(lastSeenTime)
                    .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  }
  return QStringLiteral(
             "可能有作品漏下了：主页 %1 现在列出的作品都比上次见到"
             "的最后一首作品（发布于 %2）新，在这之间发布的作品已"
             "不在主页上，无法下载。主页上列出的新作品照常下载。")
      .arg(address, published);
}

WatchController::WatchController(WatchWindow& window, Options options,
                                 QObject* parent)
    : QObject(parent), window_(window), options_(std::move(options)) {
  timer_.setObjectName(QStringLiteral("时钟1"));
  // A coarse timer may fire up to 5% early; the first check is due one full
  // period after Start.
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(0);
  connect(&timer_, &QTimer::timeout, this, &WatchController::onTimerElapsed);
  // The timer is a child so that it can be found by its name.
  timer_.setParent(this);

  // The worker's reports come back to this thread as queued calls; they are
  // dropped with this object if it goes first.
  WatchWorker::Callbacks callbacks;
  callbacks.status = [this](Status status) {
    QMetaObject::invokeMethod(
        this, [this, status] { onWorkerStatus(status); }, Qt::QueuedConnection);
  };
  callbacks.event = [this](const WatchEvent& event) {
    // Only works that may be missing are told in the window.
    if (event.kind != WatchEventKind::kGap) return;
    QMetaObject::invokeMethod(
        this, [this, event] { onWorkerEvent(event); }, Qt::QueuedConnection);
  };
  callbacks.done = [this](WatchStep step, std::int32_t count) {
    QMetaObject::invokeMethod(
        this, [this, step, count] { onStepDone(step, count); },
        Qt::QueuedConnection);
  };
  worker_ = std::make_unique<WatchWorker>(options_.env, options_.steps,
                                          std::move(callbacks),
                                          options_.stopMediaLimit);
}

WatchController::~WatchController() {
  // Joined first, so that no report is posted to an object on its way out.
  worker_.reset();
}

void WatchController::startWatch() {
  if (phase_ != Phase::kIdle) return;
  // The texts are read now; the baseline runs on the worker, and the rest of
  // Start follows when it has been taken.
  Text address = toLocalText(window_.homepageAddressText());
  if (!worker_->takeBaseline(address)) return;
  watchedAddress_ = std::move(address);
  phase_ = Phase::kStarting;
  window_.setStartStopEnabled(false, true);
}

void WatchController::stopWatch() {
  if (phase_ != Phase::kStarting && phase_ != Phase::kWatching) return;
  setTimerPeriod(0);
  window_.switchControlsToIdle();
  emit statusChanged(Status::kStopped);
  worker_->stop();
  if (worker_->busy()) {
    // The summary waits for the worker, so that it counts the work whose
    // media was on its way; Start waits with it.
    phase_ = Phase::kStopping;
    window_.setStartStopEnabled(false, false);
    return;
  }
  finishStop(worker_->state().downloadCount);
}

bool WatchController::shutdown() {
  setTimerPeriod(0);
  phase_ = Phase::kIdle;
  return worker_->shutdown(kShutdownLimit);
}

void WatchController::setTimerPeriod(int periodMs) {
  if (periodMs < 0) periodMs = 0;
  if (periodMs == period_) return;
  period_ = periodMs;
  timer_.stop();
  timer_.setInterval(periodMs);
  if (periodMs > 0) timer_.start();
}

int WatchController::timerPeriod() const { return period_; }

bool WatchController::isWatching() const {
  return period_ > 0 && period_ == options_.watchPeriodMs;
}

bool WatchController::workerBusy() const { return worker_->busy(); }

void WatchController::onTimerElapsed() {
  if (phase_ != Phase::kWatching) return;
  // One tick at a time: an elapse while the last one still runs is skipped,
  // and the next comes a period later. The note is read before the address.
  const Text singerNote = toLocalText(window_.singerNoteText());
  const Text address = toLocalText(window_.homepageAddressText());
  worker_->checkForNewWorks(singerNote, address);
}

void WatchController::onWorkerEvent(const WatchEvent& event) {
  if (event.kind != WatchEventKind::kGap) return;
  const Text address = watchedAddress_;
  const QString text = gapText(toQString(address), event.time);
  std::fprintf(stderr, "%s: %s\n", kProgramName, text.toUtf8().constData());
  std::fflush(stderr);
  if (options_.gapBox) options_.gapBox(text);
  gapTold(options_.env, address);
}

void WatchController::onStepDone(WatchStep step, std::int32_t downloadCount) {
  if (phase_ == Phase::kStopping) {
    if (!worker_->busy()) finishStop(downloadCount);
    return;
  }
  if (phase_ == Phase::kStarting && step == WatchStep::kBaseline) {
    setTimerPeriod(options_.watchPeriodMs);
    window_.switchControlsToWatching();
    emit statusChanged(Status::kStarted);
    phase_ = Phase::kWatching;
  }
}

void WatchController::onWorkerStatus(Status status) {
  // After Stop the label keeps "已停止", whatever the last step still says.
  if (phase_ == Phase::kWatching) emit statusChanged(status);
}

void WatchController::finishStop(std::int32_t downloadCount) {
  phase_ = Phase::kIdle;
  window_.setStartStopEnabled(true, false);
  if (options_.summaryBox) options_.summaryBox(summaryText(downloadCount));
}

}  // namespace lirabel
