// lirabel-watch itself, the real program as a child process, watching
// homepages served by a private nginx on 127.0.0.1:
//
// - its resident memory (VmRSS) after start and one check, with 1 address
//   (checked every 10 s, so that the check comes soon) and with 100
//   addresses, each a 1 MB homepage of its own, at the default period;
// - its CPU time (utime + stime) over the period after the first check of
//   all 100.
//
// The homepages are the generated 1 MB page and never change, so every
// watch takes its baseline and then finds nothing new: nothing but the
// homepages is ever fetched. A check prints nothing, so nginx logs every
// request and the checks are counted there: with N addresses, N requests
// are the baselines, 2N the first check of all. At the end the program is
// stopped with SIGTERM and must exit 0.
//   watch_bench [program=the lirabel-watch built beside this] [addresses=100]
// The last line ("figures ...") is for bench/run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lirabel::bench;
using WallClock = std::chrono::steady_clock;

constexpr int kDefaultAddresses = 100;
// The single watch is checked at the shortest period the program takes, so
// that its first check comes soon; the many keep the default, which is what
// their CPU is measured at.
constexpr int kShortPeriodSeconds = 10;
constexpr int kDefaultPeriodSeconds = 30;
constexpr double kOneGoalMiB = 16;
constexpr double kManyGoalMiB = 64;
constexpr double kCpuGoalPercent = 3;
// A request is logged when its answer is sent; the page is read after that.
constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How much longer than its schedule a step may take before the run fails.
constexpr auto kSlack = std::chrono::seconds(30);
// How long SIGTERM may take to end a watch that is doing nothing.
constexpr auto kStopLimit = std::chrono::seconds(10);
// What the program prints for a baseline taken, and for things that must
// not happen here (see service/log.cc).
constexpr char kBaselineLine[] = ": baseline at work time ";
const char* const kUnwantedLines[] = {
    " new work on ", " saved \"", " download failed: ", " could not be read",
    " given up after "};
constexpr char kSummaryNothing[] =
    "\xe6\x9c\xac\xe6\xac\xa1\xe4\xb8\x80\xe5\x85\xb1\xe4\xb8\x8b\xe8\xbd\xbd"
    "\xe4\xba\x86"
    "0\xe9\xa6\x96\xe4\xbd\x9c\xe5\x93\x81";  // 本次一共下载了0首作品
constexpr double kMiB = 1 << 20;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// The number of a line of the status of process pid ("VmRSS:", in kB, or
// "Threads:"); 0 if missing.
long statusNumberOf(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return 0;
}

// utime + stime of process pid so far (all its threads), in seconds; -1 if
// unreadable.
double cpuSecondsOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the fields after it do not.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(stat.substr(nameEnd + 1));
  // After the name: state (field 3) ... utime (14), stime (15); see proc(5).
  constexpr int kFieldsBeforeUtime = 11;
  std::string skipped;
  for (int i = 0; i < kFieldsBeforeUtime; ++i) fields >> skipped;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The program as a child, its output into files, stopped (by SIGTERM, then
// SIGKILL) if still running when this goes.
class Watch {
 public:
  Watch(const std::string& program, const std::vector<std::string>& arguments,
        const fs::path& outPath, const fs::path& errPath)
      : outPath_(outPath), errPath_(errPath) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                    environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Watch() {
    if (!ended_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
    ended_ = true;
    return false;
  }
  std::string out() const { return readAll(outPath_); }
  std::string errors() const { return readAll(errPath_); }
  // SIGTERM; the exit code, or -1 if it was killed or did not end in time.
  int stop() {
    if (!running()) return exitCode();
    kill(pid_, SIGTERM);
    const auto deadline = WallClock::now() + kStopLimit;
    while (running() && WallClock::now() < deadline) {
      std::this_thread::sleep_for(kPollInterval);
    }
    if (running()) return -1;
    return exitCode();
  }

 private:
  int exitCode() const {
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  fs::path outPath_, errPath_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// Requests nginx has logged so far.
int requestsServed(const fs::path& accessLog) {
  return countOf(readAll(accessLog), "\n");
}

// Waits until nginx has logged `requests` and the program has printed
// `baselines` baseline lines, then a moment for the last page to be read;
// false if the program ended or the deadline passed first.
bool waitFor(Watch& watch, const fs::path& accessLog, int requests,
             int baselines, WallClock::time_point deadline) {
  while (requestsServed(accessLog) < requests ||
         countOf(watch.out(), kBaselineLine) < baselines) {
    if (!watch.running() || WallClock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  std::this_thread::sleep_for(kSettle);
  return watch.running();
}

struct Run {
  long rss = 0;   // after start and one check of every address
  long peak = 0;  // VmHWM then: the baselines all at once
  long anon = 0;  // RssAnon then: the program's own, not its libraries'
  long threads = 0;
  double cpu = -1;  // over the period after that check (many only)
  double window = 0;
  int exitCode = -1;
  int baselines = 0;
  bool clean = false;  // nothing unwanted printed, the summary of nothing
  bool reached = false;
};

Run watchOnce(const std::string& program, const Site& site,
              const fs::path& accessLog, int addresses, int period,
              bool measureCpu, const std::string& label) {
  Run run;
  TempFolder folder("lirabel-watch-bench-folder");
  std::vector<std::string> args = {"--folder", folder.path().string()};
  if (period != kDefaultPeriodSeconds) {
    args.insert(args.end(), {"--period", std::to_string(period)});
  }
  for (int i = 0; i < addresses; ++i) {
    args.push_back(site.url("singer-" + std::to_string(i) + ".html"));
  }
  const int before = requestsServed(accessLog);
  const auto start = WallClock::now();
  Watch watch(program, args, site.folder() / (label + ".out"),
              site.folder() / (label + ".err"));
  if (watch.pid() <= 0) {
    std::fprintf(stderr, "%s: could not start %s\n", label.c_str(),
                 program.c_str());
    return run;
  }
  const auto periodLength = std::chrono::seconds(period);
  // The baselines, then the first check of every address, the last of them
  // a period after start.
  run.reached = waitFor(watch, accessLog, before + 2 * addresses, addresses,
                        start + periodLength + kSlack);
  if (run.reached) {
    run.rss = statusNumberOf(watch.pid(), "VmRSS") * 1024;
    run.peak = statusNumberOf(watch.pid(), "VmHWM") * 1024;
    run.anon = statusNumberOf(watch.pid(), "RssAnon") * 1024;
    run.threads = statusNumberOf(watch.pid(), "Threads");
    if (measureCpu) {
      const double cpuBefore = cpuSecondsOf(watch.pid());
      const auto windowStart = WallClock::now();
      // One more check of every address: one period.
      run.reached = waitFor(watch, accessLog, before + 3 * addresses, addresses,
                            windowStart + periodLength + kSlack);
      const double cpuAfter = cpuSecondsOf(watch.pid());
      run.window =
          std::chrono::duration<double>(WallClock::now() - windowStart).count();
      if (run.reached && cpuBefore >= 0 && cpuAfter >= 0) {
        run.cpu = cpuAfter - cpuBefore;
      }
    }
  }
  run.exitCode = watch.stop();
  const std::string out = watch.out();
  run.baselines = countOf(out, kBaselineLine);
  run.clean = out.find(kSummaryNothing) != std::string::npos;
  for (const char* unwanted : kUnwantedLines) {
    if (out.find(unwanted) != std::string::npos) run.clean = false;
  }
  const std::string errors = watch.errors();
  if (!run.reached || !run.clean || run.exitCode != 0 || !errors.empty()) {
    std::fprintf(stderr, "%s: %s\nits output:\n%s%s", label.c_str(),
                 run.reached ? "the run went wrong"
                             : "the checks did not all come in time",
                 out.c_str(), errors.c_str());
    run.clean = false;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : LIRABEL_WATCH_PROGRAM;
  const int addresses = argc > 2 ? std::atoi(argv[2]) : kDefaultAddresses;
  if (addresses <= 0 || access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "usage: watch_bench [lirabel-watch] [addresses]\n");
    return 2;
  }
  Site site("lirabel-watch-bench");
  const fs::path accessLog = site.folder() / "access.log";
  site.addLocation("/", "access_log " + accessLog.string() + ";");
  const std::string page = makeHomepageUtf8();
  for (int i = 0; i < addresses; ++i) {
    if (!site.put("singer-" + std::to_string(i) + ".html", page)) {
      std::fprintf(stderr, "could not write the homepages\n");
      return 1;
    }
  }
  if (!site.start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  const Run one =
      watchOnce(program, site, accessLog, 1, kShortPeriodSeconds, false, "one");
  const Run many = watchOnce(program, site, accessLog, addresses,
                             kDefaultPeriodSeconds, true, "many");

  const double percent =
      many.cpu >= 0 && many.window > 0 ? 100 * many.cpu / many.window : -1;
  // Valid: every check came, nothing else happened, SIGTERM ended it with 0.
  const bool oneValid =
      one.reached && one.clean && one.exitCode == 0 && one.baselines == 1;
  const bool manyValid = many.reached && many.clean && many.exitCode == 0 &&
                         many.baselines == addresses;
  const bool goalsMet = oneValid && manyValid &&
                        one.rss <= kOneGoalMiB * kMiB &&
                        many.rss <= kManyGoalMiB * kMiB && percent >= 0 &&
                        percent < kCpuGoalPercent;
  std::printf("program: %s; homepages: %zu bytes each from %s\n",
              program.c_str(), page.size(), site.url("").c_str());
  std::printf(
      "1 address, --period %d: VmRSS after start and one check %.1f MiB "
      "(goal <= %.0f), of it RssAnon %.1f MiB (the rest: pages of shared "
      "libraries), VmHWM %.1f MiB, %ld threads; exit code %d after "
      "SIGTERM%s\n",
      kShortPeriodSeconds, one.rss / kMiB, kOneGoalMiB, one.anon / kMiB,
      one.peak / kMiB, one.threads, one.exitCode,
      one.clean ? "" : " (BUT the run went wrong)");
  std::printf(
      "%d addresses, period %d s: VmRSS after start and the first check of "
      "all %.1f MiB (goal <= %.0f), of it RssAnon %.1f MiB, VmHWM %.1f MiB "
      "(the baselines at once), %ld threads; exit code %d after SIGTERM%s\n",
      addresses, kDefaultPeriodSeconds, many.rss / kMiB, kManyGoalMiB,
      many.anon / kMiB, many.peak / kMiB, many.threads, many.exitCode,
      many.clean ? "" : " (BUT the run went wrong)");
  std::printf(
      "%d addresses: CPU over the next period (%.1f s, one check of each): "
      "%.3f s, %.3f %% of one core (goal < %.0f %%)\n",
      addresses, many.window, many.cpu, percent, kCpuGoalPercent);
  std::printf(
      "figures addresses=%d one_rss_bytes=%ld one_anon_bytes=%ld "
      "one_peak_bytes=%ld one_valid=%d many_rss_bytes=%ld "
      "many_anon_bytes=%ld many_peak_bytes=%ld many_threads=%ld "
      "many_valid=%d window_s=%.3f cpu_s=%.3f cpu_percent=%.4f\n",
      addresses, one.rss, one.anon, one.peak, oneValid ? 1 : 0, many.rss,
      many.anon, many.peak, many.threads, manyValid ? 1 : 0, many.window,
      many.cpu, percent);
  return goalsMet ? 0 : 1;
}
