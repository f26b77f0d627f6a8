// How long the real main window's event loop goes without handling an event
// while the watch waits on a slow site: the window must stay responsive
// however slowly the network moves, since the watch runs on a thread of its
// own.
//
// A 10 ms timer on the window's thread measures its own lateness: each
// firing notes the time since the one before, and the worst gap less the
// period is the figure. It runs from the click on Start (按钮1) to the end of
// the situation, in each of two situations, each with a fresh MainWindow (the
// offscreen platform unless QT_QPA_PLATFORM says otherwise) whose watch
// period is kWatchPeriodMs and whose works go into a scratch folder:
//   media  the baseline is taken from a small homepage; then a new work
//          appears on it, and the next tick saves it: a kSlowMediaBytes
//          media that nginx sends at kSlowMediaRate. It ends when the status
//          says the work was saved (or failed).
//   drip   the homepage itself drips at kDripRate, through the baseline and
//          then through the first tick. It ends when that tick is over.
// Over the same span a bare thread of the same process sleeps 10 ms at a
// time and measures its own lateness the same way: the peer figure, which
// shows what the machine alone costs (a shared virtual machine may not run
// this process at all for tens of milliseconds). For the worst gap of
// each, the thread's own CPU time and run-queue wait in that gap are shown,
// to tell a busy or blocked loop from a machine that did not run it, and so
// is the most each thread ran between two firings: for the window, the
// longest it was kept busy by its own work (as the machine charges it).
//
// A private nginx on 127.0.0.1 serves everything; the slow parts sit in
// locations of their own with nginx's limit_rate.
//   latency_bench
// The last line ("figures ...") is for bench/run.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "watch/status_texts.h"
#include "window/main_window.h"
#include "window/qt_event_pump.h"

namespace {

namespace fs = std::filesystem;
using namespace lirabel::bench;

// The timer that measures the window's lateness.
constexpr int kProbePeriodMs = 10;
constexpr double kLatenessGoalMs = 50;
constexpr long long kProbePeriodNs = kProbePeriodMs * 1000000LL;
// Firings later than this are counted, to tell one stall from many.
constexpr long long kNotedLatenessNs = 20 * 1000000LL;
// Short, so that the first tick follows the baseline at once.
constexpr int kWatchPeriodMs = 1000;
// Each situation gives up after this long.
constexpr int kSituationLimitMs = 120000;
// The calling thread's time on a CPU and waiting on a run queue, in ns.
constexpr char kThreadSchedStat[] = "/proc/thread-self/schedstat";
// Three numbers; room to spare.
constexpr std::size_t kSchedStatBytes = 128;

// 2.2 MB at 100 KB/s (in KiB, as nginx counts): about 22 s of transfer.
constexpr std::size_t kSlowMediaBytes = 2200 * 1024;
constexpr int kSlowMediaRate = 100 * 1024;  // bytes per second
// Bytes per second, headers included: the homepage and nginx's headers,
// some 650 bytes, then take about 16 s, inside the low-speed floor's 30 s
// window, so that the baseline is taken and the tick completes.
constexpr int kDripRate = 40;

constexpr char kSlowLocation[] = "/slow/";
constexpr char kDripLocation[] = "/drip/";
constexpr char kMediaHomepage[] = "media/home.html";
constexpr char kDripHomepage[] = "drip/home.html";
constexpr char kWorkPages[] = "work/";
constexpr char kNewWorkPage[] = "work/new.html";
constexpr char kSlowMedia[] = "slow/media.m4a";
// The work page's nickname and song name, and so the saved file's name.
constexpr char kSinger[] = "bench";
constexpr char kSong[] = "slow";
constexpr char kSavedName[] = "bench - slow.m4a";
// The times of the works on the first homepage; the new work is later.
constexpr int kFirstWorkTime = 1700000001;
constexpr int kWorksOnPage = 4;

// nginx's directive for a location served at this many bytes per second.
std::string limitRate(int bytesPerSecond) {
  return "limit_rate " + std::to_string(bytesPerSecond) + ";";
}

struct Work {
  std::string link;
  std::int64_t time;
};

// A homepage as the watch reads it: a time of the page's own first, then
// each work's cover link and time, newest first. Bare, so that it drips
// through in seconds rather than minutes.
std::string homepage(const std::vector<Work>& works) {
  std::string page = "{\"time\":1,}\n";
  for (const Work& work : works) {
    page += "<a href=\"" + work.link +
            "\" class=\"mod_playlist__cover\">{\"time\":" +
            std::to_string(work.time) + ",}\n";
  }
  return page;
}

std::vector<Work> olderWorks(const Site& site) {
  std::vector<Work> works;
  for (int k = kWorksOnPage; k >= 1; --k) {
    works.push_back({site.url(kWorkPages + std::to_string(k) + ".html"),
                     kFirstWorkTime + k - 1});
  }
  return works;
}

std::string workPage(const std::string& media) {
  return "<html><head><meta charset=\"utf-8\"></head><script>{\"playurl\":\"" +
         media + "\",\"song_name\":\"" + kSong + "\",\"nick\":\"" + kSinger +
         "\"}</script></html>";
}

// Not markup and not MP4, so the media check takes it as it comes.
std::string slowMedia() {
  std::string media(kSlowMediaBytes, '\0');
  std::uint32_t state = 0x9e3779b9;
  for (char& c : media) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  media[0] = 'm';
  return media;
}

// A thread's time on a CPU and waiting for one, from the scheduler's own
// count: it tells a loop that was busy or blocked from a machine that had
// no CPU to give.
struct ThreadTimes {
  long long cpuNs = 0;
  long long waitNs = 0;
};

// Reads the calling thread's ThreadTimes through a file kept open, so that
// a reading every 10 ms costs the thread next to nothing.
class ThreadTimesReader {
 public:
  ThreadTimesReader() = default;
  ~ThreadTimesReader() {
    if (fd_ >= 0) close(fd_);
  }
  ThreadTimesReader(const ThreadTimesReader&) = delete;
  ThreadTimesReader& operator=(const ThreadTimesReader&) = delete;

  // The first call names the thread: the file is opened on it.
  ThreadTimes read() {
    if (fd_ < 0) fd_ = open(kThreadSchedStat, O_RDONLY | O_CLOEXEC);
    char text[kSchedStatBytes] = {};
    ThreadTimes times;
    if (fd_ >= 0 && pread(fd_, text, sizeof text - 1, 0) > 0) {
      std::sscanf(text, "%lld %lld", &times.cpuNs, &times.waitNs);
    }
    return times;
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

// The gaps between the firings of a periodic wake-up, less the period,
// counted from a start that the window's timer and the bare thread share.
class Lateness {
 public:
  explicit Lateness(Clock::time_point start)
      : start_(start), reader_(std::make_shared<ThreadTimesReader>()) {}

  // On the thread that will fire, before its first firing.
  void begin() { last_ = reader_->read(); }

  // A firing now, on the calling thread.
  void fire() {
    const long long nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() -
                                                             start_)
            .count();
    const ThreadTimes times = reader_->read();
    const long long late = nowNs - lastNs_ - kProbePeriodNs;
    if (times.cpuNs - last_.cpuNs > busiest_.cpuNs) {
      busiest_.cpuNs = times.cpuNs - last_.cpuNs;
      busiest_.atNs = nowNs;
    }
    ++firings_;
    if (late > kNotedLatenessNs) ++noted_;
    if (late > worst_.lateNs) {
      worst_.lateNs = late;
      worst_.atNs = nowNs;
      worst_.cpuNs = times.cpuNs - last_.cpuNs;
      worst_.waitNs = times.waitNs - last_.waitNs;
    }
    lastNs_ = nowNs;
    last_ = times;
  }

  double worstMs() const { return worst_.lateNs / 1e6; }
  double worstAtSeconds() const { return worst_.atNs / 1e9; }
  // What the thread did in the gap before the worst firing: ran, or waited
  // for a CPU (run-queue delay); the rest of the gap it slept.
  double worstCpuMs() const { return worst_.cpuNs / 1e6; }
  double worstWaitMs() const { return worst_.waitNs / 1e6; }
  int noted() const { return noted_; }
  // The most the thread ran between two firings: its own work, as the
  // machine charges it, that kept it from the next one.
  double busiestMs() const { return busiest_.cpuNs / 1e6; }
  double busiestAtSeconds() const { return busiest_.atNs / 1e9; }
  int firings() const { return firings_; }

 private:
  Clock::time_point start_;
  std::shared_ptr<ThreadTimesReader> reader_;
  long long lastNs_ = 0;
  ThreadTimes last_;
  // The firing that came latest: how late, when, and what the thread did in
  // the gap before it (ran, or waited for a CPU).
  struct Stall {
    long long lateNs = 0, atNs = 0, cpuNs = 0, waitNs = 0;
  } worst_;
  // The most the thread ran between two firings, and when.
  struct Busy {
    long long cpuNs = 0, atNs = 0;
  } busiest_;
  int noted_ = 0;
  int firings_ = 0;
};

// The 10 ms timer on the window's thread; check() runs after each firing,
// and the situation ends when it returns true.
class WindowProbe {
 public:
  WindowProbe(Clock::time_point start, std::function<bool()> check)
      : start_(start), check_(std::move(check)), lateness_(start) {
    lateness_.begin();
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kProbePeriodMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      lateness_.fire();
      if (check_()) loop_.exit(0);
    });
  }

  // Runs the window's event loop until check() holds or the limit passes;
  // false on the limit.
  bool run() {
    QTimer::singleShot(kSituationLimitMs, &loop_, [this] { loop_.exit(1); });
    timer_.start();
    const int code = loop_.exec();
    timer_.stop();
    return code == 0;
  }

  const Lateness& lateness() const { return lateness_; }
  double elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  Clock::time_point start_;
  std::function<bool()> check_;
  QTimer timer_;
  QEventLoop loop_;
  Lateness lateness_;
};

// The peer: a bare thread of the same process that sleeps 10 ms at a time
// over the same span. What it suffers is the machine's own share (other
// processes, the virtual CPU), which no event loop can beat.
class BareSleeper {
 public:
  explicit BareSleeper(Clock::time_point start)
      : lateness_(start), thread_([this] {
          const timespec period = {0, kProbePeriodNs};
          lateness_.begin();
          while (!stop_.load()) {
            clock_nanosleep(CLOCK_MONOTONIC, 0, &period, nullptr);
            lateness_.fire();
          }
        }) {}
  ~BareSleeper() { stop(); }
  BareSleeper(const BareSleeper&) = delete;
  BareSleeper& operator=(const BareSleeper&) = delete;

  // Ends the thread; lateness() is complete after this.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const Lateness& lateness() const { return lateness_; }

 private:
  std::atomic<bool> stop_{false};
  Lateness lateness_;
  std::thread thread_;  // last: started once everything above exists
};

struct Outcome {
  bool completed = false;  // the situation ran to its end within the limit
  bool succeeded = false;  // and the watch did what it should
  double seconds = 0;
  Lateness window{Clock::time_point()};
  Lateness bare{Clock::time_point()};
};

std::unique_ptr<lirabel::MainWindow> openWindow(const fs::path& folder) {
  lirabel::WatchController::Options options =
      lirabel::MainWindow::defaultWatchOptions();
  options.watchPeriodMs = kWatchPeriodMs;
  options.env.outputFolder = folder.string();
  auto window = std::make_unique<lirabel::MainWindow>(std::move(options));
  window->show();
  QApplication::processEvents();
  return window;
}

void clickStart(lirabel::MainWindow& window, const std::string& address) {
  window.findChild<QLineEdit*>(QStringLiteral("编辑框1"))
      ->setText(QString::fromStdString(address));
  window.findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
}

Outcome finish(const WindowProbe& probe, BareSleeper& bare, bool completed,
               bool succeeded) {
  bare.stop();
  Outcome outcome;
  outcome.completed = completed;
  outcome.succeeded = completed && succeeded;
  outcome.seconds = probe.elapsedSeconds();
  outcome.window = probe.lateness();
  outcome.bare = bare.lateness();
  return outcome;
}

Outcome slowMediaSituation(Site& site, const fs::path& folder) {
  std::unique_ptr<lirabel::MainWindow> window = openWindow(folder);
  std::vector<Work> works = olderWorks(site);
  works.insert(works.begin(),
               {site.url(kNewWorkPage), kFirstWorkTime + kWorksOnPage});
  const std::string withNewWork = homepage(works);

  bool published = false;
  lirabel::Status last = lirabel::Status::kReady;
  std::vector<std::pair<double, lirabel::Status>> statuses;
  const Clock::time_point start = Clock::now();
  WindowProbe probe(start, [&] {
    // Published once the baseline has been taken, before the first tick.
    if (!published && window->controller().isWatching()) {
      published = site.put(kMediaHomepage, withNewWork);
    }
    return last == lirabel::Status::kDownloaded ||
           last == lirabel::Status::kDownloadFailed;
  });
  QObject::connect(&window->controller(),
                   &lirabel::WatchController::statusChanged, window.get(),
                   [&](lirabel::Status status) {
                     last = status;
                     statuses.push_back({probe.elapsedSeconds(), status});
                   });
  BareSleeper bare(start);
  clickStart(*window, site.url(kMediaHomepage));
  const bool completed = probe.run();
  std::error_code error;
  const bool saved =
      last == lirabel::Status::kDownloaded &&
      fs::file_size(folder / kSavedName, error) == kSlowMediaBytes && !error;
  std::printf("media: statuses at");
  for (const auto& [at, status] : statuses) {
    std::printf(" %.2f s %s;", at,
                std::string(lirabel::statusText(status)).c_str());
  }
  std::printf(" work %s\n", saved ? "saved whole" : "NOT saved");
  return finish(probe, bare, completed, saved);
}

Outcome dripSituation(Site& site, const fs::path& folder) {
  std::unique_ptr<lirabel::MainWindow> window = openWindow(folder);
  lirabel::WatchController& controller = window->controller();
  double baselineEnd = 0, tickStart = 0, tickEnd = 0;
  const Clock::time_point start = Clock::now();
  WindowProbe probe(start, [&] {
    if (baselineEnd == 0 && controller.isWatching()) {
      baselineEnd = probe.elapsedSeconds();
    }
    if (tickStart > 0 && !controller.workerBusy()) {
      tickEnd = probe.elapsedSeconds();
      return true;
    }
    return false;
  });
  QObject::connect(&controller.timer(), &QTimer::timeout, window.get(), [&] {
    if (tickStart == 0) tickStart = probe.elapsedSeconds();
  });
  BareSleeper bare(start);
  clickStart(*window, site.url(kDripHomepage));
  const bool completed = probe.run();
  const bool baselineTaken = completed && controller.state().lastSeenTime > 0;
  std::printf("drip: baseline %s at %.2f s, first tick from %.2f s to %.2f s\n",
              baselineTaken ? "taken" : "NOT taken", baselineEnd, tickStart,
              tickEnd);
  return finish(probe, bare, completed, baselineTaken);
}

void report(const char* name, const Outcome& outcome) {
  for (const auto& [who, lateness] : {std::pair<const char*, const Lateness&>{
                                          "window's timer", outcome.window},
                                      {"bare thread", outcome.bare}}) {
    std::printf(
        "%s: %s worst %.1f ms late (at %.2f s; in that gap the thread ran "
        "%.1f ms and waited %.1f ms for a CPU), %d of %d firings more than "
        "%lld ms late; it ran at most %.1f ms between two firings (at %.2f "
        "s)\n",
        name, who, lateness.worstMs(), lateness.worstAtSeconds(),
        lateness.worstCpuMs(), lateness.worstWaitMs(), lateness.noted(),
        lateness.firings(), kNotedLatenessNs / 1000000, lateness.busiestMs(),
        lateness.busiestAtSeconds());
  }
  std::printf("%s: over %.2f s%s; goal for the window <= %.0f ms\n", name,
              outcome.seconds, outcome.completed ? "" : ", DID NOT END in time",
              kLatenessGoalMs);
}

}  // namespace

int main(int, char** argv) {
  Site site("lirabel-latency-bench");
  site.addLocation(kSlowLocation, limitRate(kSlowMediaRate));
  site.addLocation(kDripLocation, limitRate(kDripRate));
  if (!site.start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // Pages name the site's own address, so they go in once it has its port.
  const std::vector<Work> works = olderWorks(site);
  if (!site.put(kMediaHomepage, homepage(works)) ||
      !site.put(kDripHomepage, homepage(works)) ||
      !site.put(kNewWorkPage, workPage(site.url(kSlowMedia))) ||
      !site.put(kSlowMedia, slowMedia())) {
    std::fprintf(stderr, "cannot write the pages into %s\n",
                 site.folder().c_str());
    return 1;
  }
  const fs::path mediaFolder = site.folder() / "saved-media";
  const fs::path dripFolder = site.folder() / "saved-drip";
  fs::create_directories(mediaFolder);
  fs::create_directories(dripFolder);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // As the program's own main() does.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  QApplication::setFont(lirabel::windowFont());
  lirabel::installQtEventPump();

  std::printf("homepages: %s (%zu bytes at %d B/s), %s\n",
              site.url(kDripHomepage).c_str(), homepage(works).size(),
              kDripRate, site.url(kMediaHomepage).c_str());
  const Outcome media = slowMediaSituation(site, mediaFolder);
  report("media", media);
  const Outcome drip = dripSituation(site, dripFolder);
  report("drip", drip);
  std::printf(
      "figures media_worst_ms=%.2f media_bare_ms=%.2f media_busiest_ms=%.2f "
      "media_bare_busiest_ms=%.2f media_s=%.2f media_saved=%d "
      "drip_worst_ms=%.2f drip_bare_ms=%.2f drip_busiest_ms=%.2f "
      "drip_bare_busiest_ms=%.2f drip_s=%.2f "
      "drip_baseline=%d media_bytes=%zu media_rate=%d drip_rate=%d\n",
      media.window.worstMs(), media.bare.worstMs(), media.window.busiestMs(),
      media.bare.busiestMs(), media.seconds, media.succeeded ? 1 : 0,
      drip.window.worstMs(), drip.bare.worstMs(), drip.window.busiestMs(),
      drip.bare.busiestMs(), drip.seconds, drip.succeeded ? 1 : 0,
      kSlowMediaBytes, kSlowMediaRate, kDripRate);
  const bool met = media.succeeded && drip.succeeded &&
                   media.window.worstMs() <= kLatenessGoalMs &&
                   drip.window.worstMs() <= kLatenessGoalMs;
  return met ? 0 : 1;
}
