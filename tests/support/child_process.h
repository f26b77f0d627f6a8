// A program run as a child process with its standard output and error read
// through pipes, for tests that run a real executable end to end: wait for
// a line it prints, send it signals, wait for its exit code. No display is
// passed on. The object owns the child and its pipes; the destructor kills
// a child still running and reaps it.
#ifndef LIRABEL_TESTS_SUPPORT_CHILD_PROCESS_H_
#define LIRABEL_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace lirabel::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  ChildProcess(const std::string& program,
               const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("child process: pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // No display: the program must not need one.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable = *entry;
      if (variable.rfind("DISPLAY=", 0) == 0 ||
          variable.rfind("WAYLAND_DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                                 argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("child process: cannot start " + program);
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exitCode_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything read so far.
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // Reads until the output holds text at least count times; false when the
  // child ended or limit passed first.
  bool waitForOutput(const std::string& text, Clock::duration limit,
                     int count = 1) {
    return waitFor(outText_, text, limit, count);
  }
  // The same on standard error.
  bool waitForError(const std::string& text, Clock::duration limit) {
    return waitFor(errText_, text, limit, 1);
  }

  void signal(int number) { ::kill(pid_, number); }

  // The exit code, 128 + the signal for a child killed by one, or nothing
  // when the child did not end within limit. Reads the pipes meanwhile.
  std::optional<int> waitForExit(Clock::duration limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (!exitCode_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitCode_ =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        while (readSome(Clock::now())) {
        }
        break;
      }
      if (Clock::now() >= until) return std::nullopt;
      readSome(std::min(until, Clock::now() + std::chrono::milliseconds(5)));
    }
    return exitCode_;
  }

  static int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

 private:
  bool waitFor(const std::string& stream, const std::string& text,
               Clock::duration limit, int count) {
    const Clock::time_point until = Clock::now() + limit;
    while (occurrences(stream, text) < count) {
      if (!readSome(until)) return occurrences(stream, text) >= count;
    }
    return true;
  }

  // Reads what is there on either pipe, waiting until until at most; false
  // when both pipes have ended or nothing came in time.
  bool readSome(Clock::time_point until) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - Clock::now());
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready <= 0) return false;
    bool got = false;
    got |= drain(fds[0], out_, outText_);
    got |= drain(fds[1], err_, errText_);
    return got || out_ >= 0 || err_ >= 0;
  }

  static bool drain(const pollfd& polled, int& fd, std::string& text) {
    if (fd < 0 || !(polled.revents & (POLLIN | POLLHUP | POLLERR))) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
      return false;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outText_;
  std::string errText_;
  std::optional<int> exitCode_;
};

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_CHILD_PROCESS_H_
