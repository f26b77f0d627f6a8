// ProgramRunner: runs a user's program after an event, the way a hook must
// be run by a program that may not be held up by it.
//
// A program is a path, started directly (posix_spawn, no PATH search and
// never through a shell) with argv[0] alone. Its environment is the
// process's own as it was when the runner was made, with the run's
// variables added (one of the same name replaced): a hook needs PATH, HOME
// and the locale as much as the event's variables. The service manager's
// variables for our process (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID)
// are not passed on. Its standard input is a
// pipe that gets the run's input and is then closed; a program that does
// not read it is never waited for, and what it does not take is dropped
// when it ends. Its standard output goes to /dev/null; its standard error
// is read as it comes, its first line kept (kMaxErrorLineBytes at most) and
// the rest thrown away, so a program that writes without end is never
// blocked by us nor fills our memory. It runs in a session of its own (no
// terminal, no signal from our terminal), with every signal at its default
// and none blocked, and with no descriptor of ours but the three.
//
// At most maxRunning programs run at once; later runs wait, first come
// first run, in a queue of maxWaiting; past that run() refuses at once. A
// program that runs past timeLimit gets SIGTERM, and SIGKILL killGrace
// later; both go to its whole process group, since a hook may start
// children of its own. Once it has ended, whatever is left of the group of
// a program killed this way gets SIGKILL too; the children of a program
// that ended by itself are left alone.
//
// The runner has one thread of its own, made with the object, that starts
// the programs, feeds and reads their pipes, watches the time limits and
// reaps every program it started. It waits on the programs' pidfds (or, on
// a kernel without pidfd_open, looks in on them every kReapPollInterval)
// and never on SIGCHLD, which it leaves alone; the process must not reap
// children it did not start itself (no waitpid(-1), SIGCHLD not ignored).
//
// Destroying the runner drops the waiting runs, sends SIGTERM to the group
// of every program still running, and SIGKILL after kShutdownGrace; it
// returns within kShutdownGrace + kShutdownKillWait (and the time the
// completions take) whatever the programs do, with every program it
// started reaped, bar one stuck in the kernel past SIGKILL, which is
// reported kLost and left to the system.
//
// Thread safety: run() may be called from any thread. The completion of
// every accepted run is called exactly once, on the runner's thread, one at
// a time, without any lock of the runner held; it must not throw nor
// destroy the runner, and may call run(). The destructor must not be called
// from a completion.
#ifndef LIRABEL_PLATFORM_PROGRAM_RUNNER_H_
#define LIRABEL_PLATFORM_PROGRAM_RUNNER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lirabel::platform {

// The first line of standard error is kept to this many bytes.
inline constexpr std::size_t kMaxErrorLineBytes = 512;
// Between SIGTERM and SIGKILL for a program past its time limit.
inline constexpr std::chrono::milliseconds kKillGrace{5000};
// At destruction: between SIGTERM and SIGKILL, then the longest wait for
// the killed programs to be reaped.
inline constexpr std::chrono::milliseconds kShutdownGrace{300};
inline constexpr std::chrono::milliseconds kShutdownKillWait{300};
// How often programs are looked in on where the kernel has no pidfd_open.
inline constexpr std::chrono::milliseconds kReapPollInterval{20};

struct ProgramRunnerOptions {
  std::size_t maxRunning = 4;   // at least 1
  std::size_t maxWaiting = 16;  // 0: no queue, refuse when all run
  // Zero: no limit.
  std::chrono::milliseconds timeLimit{60000};
  std::chrono::milliseconds killGrace = kKillGrace;
  // Look in on the programs every kReapPollInterval, as on a kernel without
  // pidfd_open, so that the tests can run that way too.
  bool withoutPidfd = false;
};

struct ProgramRun {
  // Run as the path says: a relative path is taken from the current folder
  // of the process.
  std::string program;
  // Added to the environment; a name is not empty and holds no '=' nor a
  // zero byte, a value holds no zero byte.
  std::vector<std::pair<std::string, std::string>> environment;
  // Written to the program's standard input, which is closed after it.
  std::string input;
};

struct ProgramResult {
  enum class Ending {
    kExited,       // exitCode says how
    kSignalled,    // signal ended it
    kCannotStart,  // never ran: startError (an errno value) says why
    kDropped,      // still waiting when the runner was destroyed; never ran
    kLost,         // its end is unknown: it outlived SIGKILL at destruction,
                   // or something else in the process reaped it
  };
  Ending ending = Ending::kCannotStart;
  int exitCode = 0;
  int signal = 0;
  int startError = 0;
  bool killedForTime = false;     // past the time limit: SIGTERM came
  bool killedAtShutdown = false;  // the runner was destroyed while it ran
  // Without the line break; bytes as the program wrote them (not
  // necessarily UTF-8).
  std::string firstErrorLine;
  // From its start to its end; zero for a program that never ran.
  std::chrono::steady_clock::duration ran{};
};

using ProgramCompletion = std::function<void(const ProgramResult&)>;

class ProgramRunner {
 public:
  enum class Admission {
    kStarting,     // a slot was free: the program starts now
    kQueued,       // it starts when one of those running has ended
    kRefused,      // the queue is full or the runner is going: never runs,
                   // and its completion is not called
    kUnavailable,  // the runner got no thread of its own (no memory, no
                   // descriptor left): nothing runs, no completion
  };

  explicit ProgramRunner(ProgramRunnerOptions options = {});
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // False when the runner got no thread of its own; every run() then says
  // kUnavailable.
  bool usable() const;

  // Starts run or queues it; done hears how it ended. A program that
  // cannot be started (missing, not executable, a bad request) is accepted
  // and its completion says kCannotStart.
  Admission run(ProgramRun run, ProgramCompletion done);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_PROGRAM_RUNNER_H_
