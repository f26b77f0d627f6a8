#include "platform/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

namespace lirabel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr const char* kNullDevice = "/dev/null";
// What the service manager tells our process alone. The program keeps them
// for its own notifications; a hook that inherited them would speak for
// the service, or be told to keep a watchdog it knows nothing of.
constexpr std::string_view kServiceManagerVariables[] = {
    "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
// One read from a program's standard error.
constexpr std::size_t kReadChunkBytes = 65536;
// Reads of one standard error per wake-up while it runs, so that a program
// that writes without end cannot keep the loop from the others.
constexpr int kReadsPerWake = 4;
// Reads of what is left in the pipe once a program has ended, for its
// first line; its children may still be writing, so this is bounded too.
constexpr int kReadsAfterEnd = 16;

// The one owner of a set of spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() : error_(posix_spawnattr_init(&attributes_)) {}
  ~SpawnAttributes() {
    if (error_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int initError() const { return error_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  int error_;
};

// The one owner of a list of spawn file actions.
class SpawnFileActions {
 public:
  SpawnFileActions() : error_(posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  int initError() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

// A session of its own (no controlling terminal, a process group to signal
// as a whole), every signal at its default and none blocked: the program
// must not inherit our ignored SIGPIPE nor the signals our threads block.
int describeProcess(SpawnAttributes& attributes) {
  if (attributes.initError() != 0) return attributes.initError();
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  const auto flags = static_cast<short>(
      POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (int error = posix_spawnattr_setflags(attributes.get(), flags)) {
    return error;
  }
  if (int error = posix_spawnattr_setsigmask(attributes.get(), &none)) {
    return error;
  }
  return posix_spawnattr_setsigdefault(attributes.get(), &all);
}

// Standard input and error from the pipes, standard output to the null
// device, and nothing else: descriptors another library opened without
// O_CLOEXEC are closed in the child too.
int describeDescriptors(SpawnFileActions& actions, int input, int errors) {
  if (actions.initError() != 0) return actions.initError();
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), input,
                                                   STDIN_FILENO)) {
    return error;
  }
  if (int error = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO,
                                                   kNullDevice, O_WRONLY, 0)) {
    return error;
  }
  if (int error = posix_spawn_file_actions_adddup2(actions.get(), errors,
                                                   STDERR_FILENO)) {
    return error;
  }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
  return posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                                  STDERR_FILENO + 1);
#else
  return 0;  // O_CLOEXEC on every descriptor of ours has to do
#endif
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// 0 or the errno value.
int makePipe(Pipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  pipe.read = UniqueFd(ends[0]);
  pipe.write = UniqueFd(ends[1]);
  return 0;
}

int setNonBlocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return errno;
  }
  return 0;
}

// An end meant for the child's 0, 1 or 2 that is itself one of them (our
// process was started with one closed) could be overwritten by another
// end's dup2 before its own; it is moved above them.
int keepAboveStandardStreams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return 0;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved.valid()) return errno;
  fd = std::move(moved);
  return 0;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Signals the program's whole group. Only while the program is not reaped:
// until then its id, which is its group's, cannot be given to another.
void signalGroup(pid_t pid, int signal) {
  (void)::kill(-pid, signal);
  // A stopped program acts on SIGTERM only once it goes on.
  if (signal == SIGTERM) (void)::kill(-pid, SIGCONT);
}

bool validName(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool validRequest(const ProgramRun& run) {
  if (run.program.empty() || run.program.find('\0') != std::string::npos) {
    return false;
  }
  return std::all_of(run.environment.begin(), run.environment.end(),
                     [](const auto& variable) {
                       return validName(variable.first) &&
                              variable.second.find('\0') == std::string::npos;
                     });
}

std::string_view nameOf(std::string_view variable) {
  return variable.substr(0, variable.find('='));
}

// poll()'s time-out for a wait of duration, rounded up so that a deadline
// has passed when it returns; an int holds a day, and nothing is due later.
int pollTimeoutMs(SteadyClock::duration duration) {
  constexpr long long kLongestMs = 24LL * 3600 * 1000;
  const auto ms =
      std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, kLongestMs));
}

std::vector<std::string> environmentNow() {
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (std::find(std::begin(kServiceManagerVariables),
                  std::end(kServiceManagerVariables),
                  nameOf(variable)) != std::end(kServiceManagerVariables)) {
      continue;
    }
    variables.emplace_back(variable);
  }
  return variables;
}

ProgramRunnerOptions normalised(ProgramRunnerOptions options) {
  options.maxRunning = std::max<std::size_t>(options.maxRunning, 1);
  options.timeLimit =
      std::max(options.timeLimit, decltype(options.timeLimit){});
  options.killGrace =
      std::max(options.killGrace, decltype(options.killGrace){});
  return options;
}

}  // namespace

class ProgramRunner::Loop {
 public:
  explicit Loop(ProgramRunnerOptions options);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool usable() const { return thread_.joinable(); }
  Admission submit(ProgramRun run, ProgramCompletion done);

 private:
  struct Request {
    ProgramRun run;
    ProgramCompletion done;
  };

  // A program started (or that failed to start) and not yet reported.
  struct Child {
    Request request;
    pid_t pid = -1;
    UniqueFd pidfd;  // invalid: looked in on every kReapPollInterval
    UniqueFd input;  // invalid once all is written or dropped
    std::size_t inputSent = 0;
    UniqueFd errors;  // invalid once it has ended
    bool firstLineComplete = false;
    TimePoint started;
    std::optional<TimePoint> termAt;  // its time limit
    std::optional<TimePoint> killAt;  // SIGKILL due
    bool killing = false;             // being killed: its group goes with it
    bool ended = false;               // result is final
    ProgramResult result;
  };

  enum class Watch { kWake, kPidfd, kInput, kErrors };

  void main();
  void start(Request request);
  void serve(std::optional<TimePoint> until);
  void feed(Child& child);
  void readErrors(Child& child, int reads);
  void reapIfEnded(Child& child);
  void applyDeadlines(TimePoint now);
  void completeEnded();
  void releaseSlot();
  void shutdown(std::vector<Request> notStarted);
  void wake();
  std::vector<std::string> environmentFor(const ProgramRun& run) const;

  const ProgramRunnerOptions options_;
  const std::vector<std::string> baseEnvironment_;
  UniqueFd wake_;

  std::mutex mutex_;
  bool stopping_ = false;          // guarded by mutex_
  std::size_t slotsTaken_ = 0;     // guarded: running or in starting_
  std::vector<Request> starting_;  // guarded
  std::deque<Request> waiting_;    // guarded

  // The runner's thread only.
  std::vector<std::unique_ptr<Child>> children_;
  bool pidfdWorks_;
  std::vector<char> readBuffer_;

  std::thread thread_;  // last: started once everything above exists
};

ProgramRunner::Loop::Loop(ProgramRunnerOptions options)
    : options_(normalised(options)),
      baseEnvironment_(environmentNow()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pidfdWorks_(!options.withoutPidfd),
      readBuffer_(kReadChunkBytes) {
  if (!wake_.valid()) return;
  // The thread blocks every signal: the process's own (SIGINT, SIGTERM,
  // SIGHUP) go to the threads that take them, and a SIGPIPE from a program
  // that closed its input only fails the write.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_SETMASK, &all, &previous) != 0) return;
  try {
    thread_ = std::thread([this] { main(); });
  } catch (const std::system_error&) {
    // usable() says so.
  }
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ProgramRunner::Loop::~Loop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

ProgramRunner::Admission ProgramRunner::Loop::submit(ProgramRun run,
                                                     ProgramCompletion done) {
  if (!usable()) return Admission::kUnavailable;
  Admission admission;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return Admission::kRefused;
    if (slotsTaken_ < options_.maxRunning) {
      ++slotsTaken_;
      starting_.push_back({std::move(run), std::move(done)});
      admission = Admission::kStarting;
    } else if (waiting_.size() < options_.maxWaiting) {
      waiting_.push_back({std::move(run), std::move(done)});
      return Admission::kQueued;  // the thread has nothing new to do
    } else {
      return Admission::kRefused;
    }
  }
  wake();
  return admission;
}

void ProgramRunner::Loop::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is already far from zero: awake anyway.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void ProgramRunner::Loop::main() {
  for (;;) {
    std::vector<Request> toStart;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      toStart.swap(starting_);
      stop = stopping_;
    }
    if (stop) {
      shutdown(std::move(toStart));
      return;
    }
    for (Request& request : toStart) start(std::move(request));
    completeEnded();
    serve(std::nullopt);
    completeEnded();
  }
}

std::vector<std::string> ProgramRunner::Loop::environmentFor(
    const ProgramRun& run) const {
  const auto givenLater = [&](std::string_view name, std::size_t after) {
    for (std::size_t i = after; i < run.environment.size(); ++i) {
      if (run.environment[i].first == name) return true;
    }
    return false;
  };
  std::vector<std::string> variables;
  for (const std::string& variable : baseEnvironment_) {
    if (!givenLater(nameOf(variable), 0)) variables.push_back(variable);
  }
  for (std::size_t i = 0; i < run.environment.size(); ++i) {
    const auto& [name, value] = run.environment[i];
    if (!givenLater(name, i + 1)) variables.push_back(name + "=" + value);
  }
  return variables;
}

void ProgramRunner::Loop::start(Request request) {
  auto child = std::make_unique<Child>();
  child->request = std::move(request);
  Child& c = *child;
  children_.push_back(std::move(child));
  const auto cannotStart = [&c](int error) {
    c.result.ending = ProgramResult::Ending::kCannotStart;
    c.result.startError = error;
    c.ended = true;
  };
  const ProgramRun& run = c.request.run;
  if (!validRequest(run)) return cannotStart(EINVAL);

  Pipe input;
  Pipe errors;
  if (int error = makePipe(input)) return cannotStart(error);
  if (int error = makePipe(errors)) return cannotStart(error);
  if (int error = keepAboveStandardStreams(input.read)) {
    return cannotStart(error);
  }
  if (int error = keepAboveStandardStreams(errors.write)) {
    return cannotStart(error);
  }
  // Our ends never block the loop; the program's are as usual.
  if (int error = setNonBlocking(input.write)) return cannotStart(error);
  if (int error = setNonBlocking(errors.read)) return cannotStart(error);

  SpawnAttributes attributes;
  SpawnFileActions actions;
  if (int error = describeProcess(attributes)) return cannotStart(error);
  if (int error =
          describeDescriptors(actions, input.read.get(), errors.write.get())) {
    return cannotStart(error);
  }
  std::string program = run.program;
  char* argv[] = {program.data(), nullptr};
  std::vector<std::string> environment = environmentFor(run);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // posix_spawn (not posix_spawnp): no PATH search, no shell; a program
  // that cannot be executed is told here by its errno.
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), actions.get(),
                                    attributes.get(), argv, envp.data());
  if (spawned != 0) return cannotStart(spawned);

  c.pid = pid;
  c.started = SteadyClock::now();
  c.input = std::move(input.write);
  c.errors = std::move(errors.read);
  // The program's ends are its own now; ours go, so that its end of input
  // and our end of its errors are seen.
  input.read.reset();
  errors.write.reset();
  if (options_.timeLimit.count() > 0) {
    c.termAt = c.started + options_.timeLimit;
  }
  if (pidfdWorks_) {
    const int pidfd = openPidfd(pid);
    const int error = errno;
    c.pidfd = UniqueFd(pidfd);
    // A kernel without the call (or a filter that forbids it): look in on
    // the programs instead, from now on. Out of descriptors: this one only.
    if (pidfd < 0 && (error == ENOSYS || error == EPERM)) pidfdWorks_ = false;
  }
  if (run.input.empty()) {
    c.input.reset();
  } else {
    feed(c);
  }
}

void ProgramRunner::Loop::feed(Child& child) {
  const std::string& input = child.request.run.input;
  while (child.inputSent < input.size()) {
    const ssize_t written =
        ::write(child.input.get(), input.data() + child.inputSent,
                input.size() - child.inputSent);
    if (written > 0) {
      child.inputSent += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) return;  // when it reads on
    // It closed its input or ended (EPIPE; the SIGPIPE that comes with it
    // stays blocked and pending on this thread): the rest is dropped.
    break;
  }
  child.input.reset();
}

void ProgramRunner::Loop::readErrors(Child& child, int reads) {
  for (int i = 0; i < reads && child.errors.valid(); ++i) {
    const ssize_t n =
        ::read(child.errors.get(), readBuffer_.data(), readBuffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      child.errors.reset();  // everyone holding it has closed it
      return;
    }
    if (child.firstLineComplete) continue;  // read only to keep it moving
    std::string& line = child.result.firstErrorLine;
    const std::string_view chunk(readBuffer_.data(),
                                 static_cast<std::size_t>(n));
    const std::size_t lineEnd = chunk.find('\n');
    const std::size_t room = kMaxErrorLineBytes - line.size();
    line.append(chunk.substr(0, std::min(lineEnd, room)));
    if (lineEnd != std::string_view::npos ||
        line.size() == kMaxErrorLineBytes) {
      child.firstLineComplete = true;
    }
  }
}

void ProgramRunner::Loop::reapIfEnded(Child& child) {
  siginfo_t peek{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &peek,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return;
    // Something else in the process reaped it: its end is unknown.
    child.result.ending = ProgramResult::Ending::kLost;
  } else {
    if (peek.si_pid != child.pid) return;  // still running
    // It has ended but is not reaped, so its group id is still its own:
    // the children of a program being killed go with it now.
    if (child.killing) signalGroup(child.pid, SIGKILL);
    siginfo_t reaped{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid), &reaped,
                 WEXITED | WNOHANG) != 0 ||
        reaped.si_pid != child.pid) {
      child.result.ending = ProgramResult::Ending::kLost;
    } else if (reaped.si_code == CLD_EXITED) {
      child.result.ending = ProgramResult::Ending::kExited;
      child.result.exitCode = reaped.si_status;
    } else {
      child.result.ending = ProgramResult::Ending::kSignalled;
      child.result.signal = reaped.si_status;
    }
  }
  child.result.ran = SteadyClock::now() - child.started;
  // What it wrote before it ended is in the pipe; its children may write
  // on, but its first line is all we want.
  if (!child.firstLineComplete) readErrors(child, kReadsAfterEnd);
  std::string& line = child.result.firstErrorLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  child.errors.reset();
  child.input.reset();
  child.pidfd.reset();
  child.ended = true;
}

void ProgramRunner::Loop::applyDeadlines(TimePoint now) {
  for (const auto& child : children_) {
    if (child->ended) continue;
    if (!child->killing && child->termAt && now >= *child->termAt) {
      child->killing = true;
      child->result.killedForTime = true;
      child->killAt = now + options_.killGrace;
      signalGroup(child->pid, SIGTERM);
    }
    if (child->killAt && now >= *child->killAt) {
      child->killAt.reset();
      signalGroup(child->pid, SIGKILL);
    }
  }
}

void ProgramRunner::Loop::serve(std::optional<TimePoint> until) {
  std::vector<pollfd> polled;
  std::vector<std::pair<Child*, Watch>> owners;
  polled.push_back({wake_.get(), POLLIN, 0});
  owners.emplace_back(nullptr, Watch::kWake);
  std::optional<TimePoint> due = until;
  const auto dueBy = [&due](TimePoint at) {
    if (!due || at < *due) due = at;
  };
  const TimePoint now = SteadyClock::now();
  for (const auto& child : children_) {
    if (child->ended) continue;
    if (child->pidfd.valid()) {
      polled.push_back({child->pidfd.get(), POLLIN, 0});
      owners.emplace_back(child.get(), Watch::kPidfd);
    } else {
      dueBy(now + kReapPollInterval);
    }
    if (child->input.valid()) {
      polled.push_back({child->input.get(), POLLOUT, 0});
      owners.emplace_back(child.get(), Watch::kInput);
    }
    if (child->errors.valid()) {
      polled.push_back({child->errors.get(), POLLIN, 0});
      owners.emplace_back(child.get(), Watch::kErrors);
    }
    if (!child->killing && child->termAt) dueBy(*child->termAt);
    if (child->killAt) dueBy(*child->killAt);
  }
  const int timeout = due ? pollTimeoutMs(*due - now) : -1;
  if (::poll(polled.data(), polled.size(), timeout) > 0) {
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      auto [child, watch] = owners[i];
      switch (watch) {
        case Watch::kWake: {
          std::uint64_t count;
          (void)!::read(wake_.get(), &count, sizeof count);
          break;
        }
        case Watch::kInput:
          if (child->input.valid()) feed(*child);
          break;
        case Watch::kErrors:
          readErrors(*child, kReadsPerWake);
          break;
        case Watch::kPidfd:
          break;  // below, once its pipes are read
      }
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (owners[i].second == Watch::kPidfd && polled[i].revents != 0 &&
          !owners[i].first->ended) {
        reapIfEnded(*owners[i].first);
      }
    }
  }
  for (const auto& child : children_) {
    if (!child->ended && !child->pidfd.valid()) reapIfEnded(*child);
  }
  applyDeadlines(SteadyClock::now());
}

void ProgramRunner::Loop::completeEnded() {
  for (;;) {
    const auto ended =
        std::find_if(children_.begin(), children_.end(),
                     [](const auto& child) { return child->ended; });
    if (ended == children_.end()) return;
    const std::unique_ptr<Child> child = std::move(*ended);
    children_.erase(ended);
    releaseSlot();
    if (child->request.done) child->request.done(child->result);
  }
}

void ProgramRunner::Loop::releaseSlot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopping_ && !waiting_.empty()) {
    // The slot passes to the first in the queue.
    starting_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    wake();
  } else {
    --slotsTaken_;
  }
}

void ProgramRunner::Loop::shutdown(std::vector<Request> notStarted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Request& request : waiting_) notStarted.push_back(std::move(request));
    waiting_.clear();
  }
  for (Request& request : notStarted) {
    ProgramResult dropped;
    dropped.ending = ProgramResult::Ending::kDropped;
    if (request.done) request.done(dropped);
  }

  const TimePoint now = SteadyClock::now();
  const TimePoint killAt = now + kShutdownGrace;
  const TimePoint giveUpAt = killAt + kShutdownKillWait;
  for (const auto& child : children_) {
    if (child->ended) continue;
    child->result.killedAtShutdown = true;
    child->killing = true;
    child->input.reset();
    if (!child->killAt || *child->killAt > killAt) child->killAt = killAt;
    signalGroup(child->pid, SIGTERM);
  }
  const auto running = [this] {
    return std::any_of(children_.begin(), children_.end(),
                       [](const auto& child) { return !child->ended; });
  };
  while (running() && SteadyClock::now() < giveUpAt) {
    serve(giveUpAt);
    completeEnded();
  }
  // Stuck in the kernel past SIGKILL: not waited for any longer.
  for (const auto& child : children_) {
    if (child->ended) continue;
    child->result.ending = ProgramResult::Ending::kLost;
    child->result.ran = SteadyClock::now() - child->started;
    child->ended = true;
  }
  completeEnded();
}

ProgramRunner::ProgramRunner(ProgramRunnerOptions options)
    : loop_(std::make_unique<Loop>(options)) {}

ProgramRunner::~ProgramRunner() = default;

bool ProgramRunner::usable() const { return loop_->usable(); }

ProgramRunner::Admission ProgramRunner::run(ProgramRun run,
                                            ProgramCompletion done) {
  return loop_->submit(std::move(run), std::move(done));
}

}  // namespace lirabel::platform
