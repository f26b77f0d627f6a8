// The program runner against real programs: small shell scripts written
// into a scratch folder, each run as a hook would be. What a script saw (its
// arguments, environment, input, descriptors, its own pid and its
// children's) it writes into files of the folder for the test to read.
#include "platform/program_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace lirabel::platform {
namespace {

using lirabel::testing::ScratchFolder;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Ending = ProgramResult::Ending;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under a sanitizer; a run that takes it
// has hung.
constexpr milliseconds kPatience{20000};

// Writes an executable shell script and returns its path.
std::string script(const ScratchFolder& folder, const std::string& name,
                   const std::string& body) {
  folder.write(name, "#!/bin/sh\n" + body + "\n");
  const std::string path = folder.path() + "/" + name;
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits for a file a script writes and returns its content (without a
// final newline); empty when it does not come.
std::string awaitFile(const std::string& path, milliseconds limit = kPatience) {
  const Clock::time_point until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::string text = lirabel::testing::readFile(path);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      return text;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return {};
}

// A process that still runs: it exists and is not a zombie waiting for a
// parent (or for an init that does not reap).
bool running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat =
      lirabel::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t afterName = stat.rfind(')');
  return afterName == std::string::npos || afterName + 2 >= stat.size() ||
         stat[afterName + 2] != 'Z';
}

// Whether pid is waiting to be reaped by this process: a zombie of ours.
bool ourUnreapedChild(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | WNOWAIT) == 0 ||
         errno != ECHILD;
}

// Waits until pid no longer runs.
bool endsWithin(pid_t pid, milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (running(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Whether a process of the group pgid still runs. A group member that is
// only a zombie has ended; an init that is slow to reap it (or does not
// reap) keeps kill(-pgid, 0) true, so /proc is asked instead.
bool groupRunning(pid_t pgid) {
  if (::kill(-pgid, 0) != 0) return false;
  for (const std::string& name : lirabel::testing::namesIn("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat =
        lirabel::testing::readFile("/proc/" + name + "/stat");
    const std::size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos) continue;
    std::istringstream fields(stat.substr(afterName + 1));
    std::string state;
    long parent = 0, group = 0;
    if (fields >> state >> parent >> group && group == pgid && state != "Z") {
      return true;
    }
  }
  return false;
}

bool groupEndsWithin(pid_t pgid, milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (groupRunning(pgid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

pid_t pidIn(const std::string& path) {
  const std::string text = awaitFile(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Collects the completions, by a tag per run, in the order they came.
class Completions {
 public:
  ProgramCompletion of(const std::string& tag) {
    return [this, tag](const ProgramResult& result) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_[tag] = result;
      threads_[tag] = std::this_thread::get_id();
      order_.push_back(tag);
      changed_.notify_all();
    };
  }

  std::optional<ProgramResult> await(const std::string& tag,
                                     milliseconds limit = kPatience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, limit,
                           [&] { return results_.count(tag) > 0; })) {
      return std::nullopt;
    }
    return results_.at(tag);
  }

  bool has(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_.count(tag) > 0;
  }

  std::string order() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const std::string& tag : order_) joined += tag;
    return joined;
  }

  std::thread::id threadOf(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.at(tag);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ProgramResult> results_;
  std::map<std::string, std::thread::id> threads_;
  std::vector<std::string> order_;
};

std::string describe(const ProgramResult& result) {
  std::ostringstream text;
  switch (result.ending) {
    case Ending::kExited:
      text << "exited " << result.exitCode;
      break;
    case Ending::kSignalled:
      text << "signal " << result.signal;
      break;
    case Ending::kCannotStart:
      text << "cannot start, errno " << result.startError;
      break;
    case Ending::kDropped:
      text << "dropped";
      break;
    case Ending::kLost:
      text << "lost";
      break;
  }
  if (result.killedForTime) text << ", killed for time";
  if (result.killedAtShutdown) text << ", killed at shutdown";
  text << ", first error line \"" << result.firstErrorLine << "\"";
  return text.str();
}

std::string exited(int code, const std::string& line = "") {
  ProgramResult result;
  result.ending = Ending::kExited;
  result.exitCode = code;
  result.firstErrorLine = line;
  return describe(result);
}

std::string signalled(int signal, bool forTime = false,
                      bool atShutdown = false) {
  ProgramResult result;
  result.ending = Ending::kSignalled;
  result.signal = signal;
  result.killedForTime = forTime;
  result.killedAtShutdown = atShutdown;
  return describe(result);
}

std::string cannotStart(int error) {
  ProgramResult result;
  result.ending = Ending::kCannotStart;
  result.startError = error;
  return describe(result);
}

ProgramRun runOf(const std::string& program) {
  ProgramRun run;
  run.program = program;
  return run;
}

// Most behaviours hold both with pidfds and where the runner must look in
// on its programs instead.
class ProgramRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  ProgramRunnerOptions options() const {
    ProgramRunnerOptions options;
    options.withoutPidfd = GetParam();
    return options;
  }
  ScratchFolder folder_;
};

INSTANTIATE_TEST_SUITE_P(Waiting, ProgramRunnerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LookingIn" : "Pidfd";
                         });

TEST_P(ProgramRunnerTest, ReportsHowEachProgramEnded) {
  const std::string longLine(2 * kMaxErrorLineBytes, 'x');
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"success", "exit 0", exited(0)},
      {"failure", "exit 3", exited(3)},
      {"highest", "exit 255", exited(255)},
      // Killed by a signal, its own or another's.
      {"terminated", "kill -TERM $$", signalled(SIGTERM)},
      {"killed", "kill -KILL $$", signalled(SIGKILL)},
      // Only the first line of standard error is kept...
      {"two-lines", "echo 'cannot reach host' >&2; echo second >&2; exit 1",
       exited(1, "cannot reach host")},
      // ...with no line break of either kind...
      {"crlf", "printf 'windows line\\r\\nnext\\r\\n' >&2",
       exited(0, "windows line")},
      // ...whole when it has none...
      {"unended", "printf 'no line break' >&2; exit 2",
       exited(2, "no line break")},
      // ...bounded when it is long...
      {"long", "echo " + longLine + " >&2",
       exited(0, longLine.substr(0, kMaxErrorLineBytes))},
      // ...and empty when the first line is.
      {"empty-first", "echo >&2; echo second >&2", exited(0)},
      // Standard output is not read: it goes nowhere.
      {"talkative", "echo on standard output; exit 4", exited(4)},
  };
  Completions completions;
  ProgramRunnerOptions settings = options();
  settings.maxWaiting = std::size(cases);
  ProgramRunner runner(settings);
  ASSERT_TRUE(runner.usable());
  for (const Case& c : cases) {
    runner.run(runOf(script(folder_, c.name, c.body)), completions.of(c.name));
  }
  for (const Case& c : cases) {
    const std::optional<ProgramResult> result = completions.await(c.name);
    ASSERT_TRUE(result) << c.name << " never completed";
    EXPECT_EQ(describe(*result), c.expected) << c.name << ": " << c.body;
    EXPECT_GT(result->ran.count(), 0) << c.name;
    // On the runner's own thread.
    EXPECT_NE(completions.threadOf(c.name), std::this_thread::get_id());
  }
}

TEST_P(ProgramRunnerTest, AProgramThatCannotRunSaysWhy) {
  folder_.write("plain-file", "#!/bin/sh\nexit 0\n");  // not executable
  folder_.write("no-interpreter-line", "exit 0\n");
  ::chmod((folder_.path() + "/no-interpreter-line").c_str(), 0755);
  ::mkdir((folder_.path() + "/folder").c_str(), 0755);
  const std::string fine = script(folder_, "fine", "exit 0");
  struct Case {
    const char* name;
    ProgramRun run;
    int error;
  };
  ProgramRun badName = runOf(fine);
  badName.environment = {{"A=B", "x"}};
  ProgramRun emptyName = runOf(fine);
  emptyName.environment = {{"", "x"}};
  ProgramRun zeroInValue = runOf(fine);
  zeroInValue.environment = {{"A", std::string("x\0y", 3)}};
  const Case cases[] = {
      {"missing", runOf(folder_.path() + "/missing"), ENOENT},
      {"not-executable", runOf(folder_.path() + "/plain-file"), EACCES},
      {"a-folder", runOf(folder_.path() + "/folder"), EACCES},
      // Never handed to a shell in its stead.
      {"no-interpreter", runOf(folder_.path() + "/no-interpreter-line"),
       ENOEXEC},
      {"empty-path", runOf(""), EINVAL},
      {"zero-in-path", runOf(fine + std::string("\0x", 2)), EINVAL},
      {"name-with-equals", badName, EINVAL},
      {"empty-name", emptyName, EINVAL},
      {"zero-in-value", zeroInValue, EINVAL},
  };
  Completions completions;
  // One at a time: a program that could not start gives its place back.
  ProgramRunnerOptions settings = options();
  settings.maxRunning = 1;
  settings.maxWaiting = std::size(cases) + 1;
  ProgramRunner runner(settings);
  for (const Case& c : cases) {
    runner.run(c.run, completions.of(c.name));
  }
  runner.run(runOf(fine), completions.of("fine"));
  for (const Case& c : cases) {
    const std::optional<ProgramResult> result = completions.await(c.name);
    ASSERT_TRUE(result) << c.name << " never completed";
    EXPECT_EQ(describe(*result), cannotStart(c.error)) << c.name;
    EXPECT_EQ(result->ran.count(), 0) << c.name;
  }
  const std::optional<ProgramResult> after = completions.await("fine");
  ASSERT_TRUE(after);
  EXPECT_EQ(describe(*after), exited(0));
}

TEST_P(ProgramRunnerTest, AHangingProgramIsKilledAtTheLimitWithItsChildren) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Each starts a child that would outlive it, then waits for ever.
  const std::string hang =
      "sleep 1000 & echo $! > \"$0.child\"; echo $$ > \"$0.pid\"; wait";
  const Case cases[] = {
      // SIGTERM ends it.
      {"hangs", hang, signalled(SIGTERM, true)},
      // It ignores SIGTERM (and so does its child): SIGKILL after the
      // grace.
      {"ignores-term", "trap '' TERM; " + hang, signalled(SIGKILL, true)},
      // SIGTERM ends it but not its child, which is not left behind.
      {"child-ignores-term",
       "(trap '' TERM; exec sleep 1000) & echo $! > \"$0.child\";"
       " echo $$ > \"$0.pid\"; wait",
       signalled(SIGTERM, true)},
  };
  const milliseconds limit(300);
  const milliseconds grace(300);
  Completions completions;
  ProgramRunnerOptions settings = options();
  settings.timeLimit = limit;
  settings.killGrace = grace;
  ProgramRunner runner(settings);
  for (const Case& c : cases) {
    runner.run(runOf(script(folder_, c.name, c.body)), completions.of(c.name));
  }
  for (const Case& c : cases) {
    const std::string path = folder_.path() + "/" + c.name;
    const pid_t pid = pidIn(path + ".pid");
    const pid_t child = pidIn(path + ".child");
    const std::optional<ProgramResult> result = completions.await(c.name);
    ASSERT_TRUE(result) << c.name << " never completed";
    EXPECT_EQ(describe(*result), c.expected) << c.name;
    EXPECT_GE(result->ran, limit) << c.name;
    EXPECT_LT(result->ran, limit + grace + seconds(5)) << c.name;
    EXPECT_FALSE(ourUnreapedChild(pid)) << c.name;
    // The child is gone with it: the whole group was signalled.
    EXPECT_TRUE(endsWithin(child, seconds(5))) << c.name << "'s child";
    EXPECT_TRUE(groupEndsWithin(pid, seconds(5))) << c.name << "'s group";
  }
}

TEST_P(ProgramRunnerTest, DestructionEndsEveryProgramWithinASecond) {
  const std::string hang =
      "sleep 1000 & echo $! > \"$0.child\"; echo $$ > \"$0.pid\"; wait";
  Completions completions;
  std::vector<pid_t> pids;
  ProgramRunnerOptions settings = options();
  settings.maxRunning = 2;
  settings.maxWaiting = 2;
  std::optional<ProgramRunner> runner(std::in_place, settings);
  runner->run(runOf(script(folder_, "hangs", hang)), completions.of("hangs"));
  runner->run(runOf(script(folder_, "ignores-term", "trap '' TERM; " + hang)),
              completions.of("ignores-term"));
  runner->run(runOf(script(folder_, "queued", "exit 0")),
              completions.of("queued"));
  runner->run(runOf(script(folder_, "queued-too", "exit 0")),
              completions.of("queued-too"));
  for (const char* name : {"hangs", "ignores-term"}) {
    const std::string path = folder_.path() + "/" + name;
    pids.push_back(pidIn(path + ".pid"));
    pids.push_back(pidIn(path + ".child"));
  }
  const Clock::time_point destroying = Clock::now();
  runner.reset();
  const Clock::duration took = Clock::now() - destroying;

  EXPECT_LT(took, seconds(1));
  for (const char* name : {"hangs", "ignores-term", "queued", "queued-too"}) {
    EXPECT_TRUE(completions.has(name)) << name << " was not told";
  }
  EXPECT_EQ(describe(*completions.await("hangs")),
            signalled(SIGTERM, false, true));
  EXPECT_EQ(describe(*completions.await("ignores-term")),
            signalled(SIGKILL, false, true));
  EXPECT_EQ(completions.await("queued")->ending, Ending::kDropped);
  EXPECT_EQ(completions.await("queued-too")->ending, Ending::kDropped);
  for (const pid_t pid : pids) {
    EXPECT_GT(pid, 0);
    EXPECT_FALSE(ourUnreapedChild(pid)) << pid;
    EXPECT_TRUE(endsWithin(pid, seconds(2))) << pid;
  }
  EXPECT_TRUE(groupEndsWithin(pids[0], seconds(2)));
  EXPECT_TRUE(groupEndsWithin(pids[2], seconds(2)));
}

TEST_P(ProgramRunnerTest, ARunnerWithNothingToDoGoesAtOnce) {
  const Clock::time_point start = Clock::now();
  { ProgramRunner runner(options()); }
  EXPECT_LT(Clock::now() - start, milliseconds(200));
}

TEST_P(ProgramRunnerTest, ProgramsThatTakeNothingOrGiveTooMuchBlockNothing) {
  const std::string megabyte(1 << 20, 'j');
  // Never reads its input, ends after a while.
  ProgramRun deaf = runOf(script(folder_, "deaf", "sleep 0.5"));
  deaf.input = megabyte;
  // Closes its input at once: writing more to it fails (SIGPIPE must not
  // end us).
  ProgramRun closing =
      runOf(script(folder_, "closing", "exec 0<&-; sleep 0.2; exit 5"));
  closing.input = megabyte;
  // Reads a little of its input and ends.
  ProgramRun sipping =
      runOf(script(folder_, "sipping", "head -c 10 >/dev/null"));
  sipping.input = megabyte;
  // Writes 10 MB to standard error after its first line.
  ProgramRun flood = runOf(script(
      folder_, "flood",
      "echo 'the first line' >&2; head -c 10000000 /dev/zero >&2; exit 7"));
  // Runs quickly while the others are at it.
  ProgramRun quick = runOf(script(folder_, "quick", "exit 0"));

  Completions completions;
  ProgramRunner runner(options());
  const Clock::time_point start = Clock::now();
  runner.run(deaf, completions.of("deaf"));
  runner.run(closing, completions.of("closing"));
  runner.run(sipping, completions.of("sipping"));
  runner.run(flood, completions.of("flood"));
  runner.run(quick, completions.of("quick"));
  const std::optional<ProgramResult> quickResult = completions.await("quick");
  ASSERT_TRUE(quickResult);
  EXPECT_EQ(describe(*quickResult), exited(0));
  const std::optional<ProgramResult> deafResult = completions.await("deaf");
  ASSERT_TRUE(deafResult);
  EXPECT_EQ(describe(*deafResult), exited(0));
  EXPECT_EQ(describe(*completions.await("closing")), exited(5));
  EXPECT_EQ(describe(*completions.await("sipping")), exited(0));
  EXPECT_EQ(describe(*completions.await("flood")), exited(7, "the first line"));
  // Nothing here waits for a time limit.
  EXPECT_LT(Clock::now() - start, seconds(10));
}

TEST_P(ProgramRunnerTest, LeavesNoZombie) {
  Completions completions;
  ProgramRunnerOptions settings = options();
  settings.maxWaiting = 10;
  ProgramRunner runner(settings);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "run" + std::to_string(i);
    names.push_back(name);
    runner.run(runOf(script(folder_, name,
                            "echo $$ > \"$0.pid\"; exit " + std::to_string(i))),
               completions.of(name));
  }
  for (const std::string& name : names) {
    ASSERT_TRUE(completions.await(name)) << name;
    const pid_t pid = pidIn(folder_.path() + "/" + name + ".pid");
    EXPECT_GT(pid, 0) << name;
    EXPECT_FALSE(ourUnreapedChild(pid)) << name;
  }
}

TEST(ProgramRunnerAloneTest, GetsItsArgumentsEnvironmentAndInput) {
  ScratchFolder folder;
  const std::string program = script(
      folder, "hook",
      "out=\"$0\"\n"
      "echo \"$#\" > \"$out.argc\"\n"
      "printf '%s\\n' \"$LIRABEL_EVENT\" > \"$out.event\"\n"
      "printf '%s\\n' \"$HOME\" > \"$out.home\"\n"
      "printf '%s\\n' \"$TWICE\" > \"$out.twice\"\n"
      "printf '%s\\n' \"$INHERITED\" > \"$out.inherited\"\n"
      "printf '%s\\n' \"${NOTIFY_SOCKET-unset}\" > \"$out.notify\"\n"
      "cat > \"$out.input\"\n"
      "cut -d')' -f2 /proc/$$/stat | cut -d' ' -f5,6 > \"$out.session\"\n"
      "echo $$ > \"$out.pid\"\n"
      // The shell blocks every signal for a moment each time it starts a
      // command; what the program itself was given is seen after an exec.
      "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$out.signals\"\n");
  // The runner's environment is the process's as the runner is made...
  ASSERT_EQ(::setenv("INHERITED", "from the process", 1), 0);
  const char* home = ::getenv("HOME");
  const std::optional<std::string> previousHome =
      home != nullptr ? std::optional<std::string>(home) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", "/home/nobody", 1), 0);
  // ...but for the service manager's word to the process itself.
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/run/user/0/systemd/notify", 1), 0);
  // ...and what the process ignores or blocks is not passed on.
  const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

  Completions completions;
  {
    ProgramRunner runner;
    ProgramRun run = runOf(program);
    run.environment = {{"LIRABEL_EVENT", "saved"},
                       {"HOME", "/home/hook"},
                       {"TWICE", "first"},
                       {"TWICE", "second"}};
    run.input =
        "{\"event\":\"saved\",\"file\":\"演示歌手 - 新歌.m4a\"}\n\x01\xff";
    EXPECT_EQ(runner.run(run, completions.of("hook")),
              ProgramRunner::Admission::kStarting);
    const std::optional<ProgramResult> result = completions.await("hook");
    ASSERT_TRUE(result);
    EXPECT_EQ(describe(*result), exited(0));
    const std::string out = program;
    EXPECT_EQ(awaitFile(out + ".argc"), "0");
    EXPECT_EQ(awaitFile(out + ".event"), "saved");
    EXPECT_EQ(awaitFile(out + ".home"), "/home/hook");
    EXPECT_EQ(awaitFile(out + ".twice"), "second");
    EXPECT_EQ(awaitFile(out + ".inherited"), "from the process");
    EXPECT_EQ(awaitFile(out + ".notify"), "unset");
    EXPECT_EQ(lirabel::testing::readFile(out + ".input"), run.input);
    // No signal blocked, no standard signal ignored. (glibc's posix_spawn
    // leaves its own two, 32 and 33, ignored in every child it starts; a
    // glibc program takes them back at start.)
    std::istringstream signals(awaitFile(out + ".signals"));
    std::string blockedLabel, blockedMask, ignoredLabel, ignoredMask;
    signals >> blockedLabel >> blockedMask >> ignoredLabel >> ignoredMask;
    EXPECT_EQ(blockedLabel + blockedMask, "SigBlk:0000000000000000");
    ASSERT_EQ(ignoredLabel, "SigIgn:");
    const unsigned long long standardSignals = (1ull << 31) - 1;
    EXPECT_EQ(std::stoull(ignoredMask, nullptr, 16) & standardSignals, 0u)
        << "ignored: " << ignoredMask;
    // A session of its own, so no controlling terminal: its session is
    // itself, its terminal none.
    EXPECT_EQ(awaitFile(out + ".session"), awaitFile(out + ".pid") + " 0");
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::signal(SIGPIPE, previousPipe);
  ::unsetenv("INHERITED");
  ::unsetenv("NOTIFY_SOCKET");
  if (previousHome) ::setenv("HOME", previousHome->c_str(), 1);
}

TEST(ProgramRunnerAloneTest, InheritsNoDescriptorOfOurs) {
  ScratchFolder folder;
  folder.write("secret", "ours");
  // As a library that forgot O_CLOEXEC would leave them.
  const int file = ::open((folder.path() + "/secret").c_str(), O_RDONLY);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_GE(file, 0);
  const std::string program =
      script(folder, "list", "exec ls -l /proc/self/fd > \"$0.fds\"");
  Completions completions;
  {
    ProgramRunner runner;
    runner.run(runOf(program), completions.of("list"));
    ASSERT_TRUE(completions.await("list"));
  }
  ::close(file);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);

  std::istringstream listing(lirabel::testing::readFile(program + ".fds"));
  std::map<int, std::string> open;
  std::string line;
  while (std::getline(listing, line)) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t number = line.rfind(' ', arrow - 1) + 1;
    open[std::stoi(line.substr(number, arrow - number))] =
        line.substr(arrow + 4);
  }
  ASSERT_EQ(open.count(0), 1u) << listing.str();
  EXPECT_EQ(open[0].rfind("pipe:", 0), 0u) << "standard input: " << open[0];
  EXPECT_EQ(open[1], program + ".fds");
  EXPECT_EQ(open[2].rfind("pipe:", 0), 0u) << "standard error: " << open[2];
  for (const auto& [fd, target] : open) {
    // ls's own reading of the folder.
    if (fd <= 2 || target.rfind("/proc/", 0) == 0) continue;
    ADD_FAILURE() << "descriptor " << fd << " (" << target << ") inherited";
  }
}

TEST(ProgramRunnerAloneTest, RunsFourAtOnceQueuesTwoAndRefusesTheRest) {
  ScratchFolder folder;
  const std::string gate = folder.path() + "/open";
  Completions completions;
  ProgramRunnerOptions settings;
  settings.maxRunning = 4;
  settings.maxWaiting = 2;
  ProgramRunner runner(settings);
  using Admission = ProgramRunner::Admission;
  const Admission expected[] = {
      Admission::kStarting, Admission::kStarting, Admission::kStarting,
      Admission::kStarting, Admission::kQueued,   Admission::kQueued,
      Admission::kRefused,
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const std::string name = std::to_string(i);
    // Each says it started, then waits for the gate to open.
    const std::string program = script(folder, name,
                                       "echo started > \"$0.started\"; "
                                       "while [ ! -e '" +
                                           gate + "' ]; do sleep 0.02; done");
    EXPECT_EQ(runner.run(runOf(program), completions.of(name)), expected[i])
        << "run " << i;
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(awaitFile(folder.path() + "/" + std::to_string(i) + ".started"),
              "started")
        << "run " << i;
  }
  // The fifth and sixth wait while the four run.
  std::this_thread::sleep_for(milliseconds(300));
  for (int i = 4; i < 7; ++i) {
    EXPECT_TRUE(lirabel::testing::readFile(folder.path() + "/" +
                                           std::to_string(i) + ".started")
                    .empty())
        << "run " << i << " started while four ran";
  }
  folder.write("open", "");
  for (int i = 0; i < 6; ++i) {
    const std::optional<ProgramResult> result =
        completions.await(std::to_string(i));
    ASSERT_TRUE(result) << "run " << i;
    EXPECT_EQ(describe(*result), exited(0)) << "run " << i;
  }
  // The refused one never runs and is never told.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(completions.has("6"));
  EXPECT_TRUE(lirabel::testing::readFile(folder.path() + "/6.started").empty());
}

TEST(ProgramRunnerAloneTest, TheQueueRunsFirstComeFirstRun) {
  ScratchFolder folder;
  const std::string gate = folder.path() + "/open";
  const std::string log = folder.path() + "/log";
  Completions completions;
  ProgramRunnerOptions settings;
  settings.maxRunning = 1;
  settings.maxWaiting = 3;
  ProgramRunner runner(settings);
  runner.run(runOf(script(folder, "first",
                          "while [ ! -e '" + gate +
                              "' ]; do sleep 0.02; done;"
                              " printf A >> '" +
                              log + "'")),
             completions.of("A"));
  for (const char* name : {"B", "C", "D"}) {
    runner.run(
        runOf(script(folder, name,
                     std::string("printf ") + name + " >> '" + log + "'")),
        completions.of(name));
  }
  ASSERT_EQ(runner.run(runOf(script(folder, "refused", "exit 0")),
                       completions.of("refused")),
            ProgramRunner::Admission::kRefused);
  folder.write("open", "");
  ASSERT_TRUE(completions.await("D"));
  EXPECT_EQ(lirabel::testing::readFile(log), "ABCD");
  EXPECT_EQ(completions.order(), "ABCD");
}

TEST(ProgramRunnerAloneTest, ACompletionMayRunTheNextProgram) {
  ScratchFolder folder;
  const std::string program = script(folder, "hook", "exit 0");
  Completions completions;
  ProgramRunner runner;
  const ProgramCompletion second = completions.of("second");
  runner.run(runOf(program), [&](const ProgramResult& result) {
    completions.of("first")(result);
    runner.run(runOf(program), second);
  });
  EXPECT_TRUE(completions.await("second"));
}

}  // namespace
}  // namespace lirabel::platform
