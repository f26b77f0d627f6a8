// The messages to the service manager, read from a real datagram socket the
// test binds where NOTIFY_SOCKET says, as the manager does.
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/support/scratch_folder.h"

namespace lirabel::platform {
namespace {

using lirabel::testing::ScratchFolder;

constexpr int kReceiveWaitMs = 2000;

// The variables the library reads; every test starts and ends without them.
const char* const kVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC",
                                  "WATCHDOG_PID"};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { clearVariables(); }
  void TearDown() override { clearVariables(); }
  static void clearVariables() {
    for (const char* name : kVariables) ::unsetenv(name);
  }
};

// A socket bound where the manager would listen: a path, or a name in the
// abstract namespace ("@name"), as NOTIFY_SOCKET spells it.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& address) : address_(address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, address.data(), address.size());
    if (address[0] == '@') where.sun_path[0] = '\0';
    const socklen_t length = static_cast<socklen_t>(
        offsetof(sockaddr_un, sun_path) + address.size());
    bound_ = fd_ >= 0 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& address() const { return address_; }

  // The next datagram, or nothing when none comes in waitMs.
  std::optional<std::string> receive(int waitMs = kReceiveWaitMs) {
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, waitMs) != 1) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServiceNotifyTest, WithoutAManagerEveryCallIsANoOp) {
  EXPECT_EQ(notifyReady(), NotifyResult::kNoServiceManager);
  EXPECT_EQ(notifyStatus("watching 3 singers"),
            NotifyResult::kNoServiceManager);
  EXPECT_EQ(notifyWatchdog(), NotifyResult::kNoServiceManager);
  EXPECT_EQ(notifyStopping(), NotifyResult::kNoServiceManager);
  EXPECT_EQ(watchdogInterval().count(), 0);
}

TEST_F(ServiceNotifyTest, EachCallSendsItsFieldToPathAndAbstractSockets) {
  ScratchFolder folder;
  const std::string addresses[] = {
      folder.path() + "/notify",
      "@lirabel-notify-test-" + std::to_string(::getpid()),
  };
  struct Call {
    NotifyResult (*send)();
    const char* expected;
  };
  const Call calls[] = {
      {notifyReady, "READY=1"},
      {notifyWatchdog, "WATCHDOG=1"},
      {notifyStopping, "STOPPING=1"},
      {[] { return notifyStatus("watching 3 singers"); },
       "STATUS=watching 3 singers"},
  };
  for (const std::string& address : addresses) {
    ManagerSocket manager(address);
    ASSERT_TRUE(manager.bound()) << address;
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", address.c_str(), 1), 0);
    // Twice over: the first message must not take NOTIFY_SOCKET away.
    for (int round = 0; round < 2; ++round) {
      for (const Call& call : calls) {
        EXPECT_EQ(call.send(), NotifyResult::kSent)
            << call.expected << " to " << address;
        EXPECT_EQ(manager.receive().value_or("(nothing)"), call.expected)
            << "to " << address << ", round " << round;
      }
    }
    EXPECT_STREQ(::getenv("NOTIFY_SOCKET"), address.c_str());
  }
}

TEST_F(ServiceNotifyTest, AStatusStaysOneFieldOfUtf8) {
  ScratchFolder folder;
  ManagerSocket manager(folder.path() + "/notify");
  ASSERT_TRUE(manager.bound());
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.address().c_str(), 1), 0);
  const std::string longest(kMaxStatusBytes, 'x');
  struct Case {
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      // Chinese text goes as it is.
      {"saved \"演示歌手 - 新歌.m4a\"", "STATUS=saved \"演示歌手 - 新歌.m4a\""},
      // A newline would make a second field; it cannot.
      {"a\nREADY=1", "STATUS=a READY=1"},
      {"a\r\nSTOPPING=1\n", "STATUS=a  STOPPING=1 "},
      // A zero byte would end the message early; other controls and DEL.
      {std::string("a\0b\tc\x7f"
                   "d",
                   7),
       "STATUS=a b c d"},
      // Bytes that are not UTF-8, a surrogate and an overlong form among
      // them, become U+FFFD, one for each byte.
      {"\xff"
       "a\xC0\xAF"
       "b\xED\xA0\x80",
       "STATUS=\uFFFDa\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD"},
      // A character cut off by the end of the text.
      {"ok\xE6\xAD", "STATUS=ok\uFFFD\uFFFD"},
      // The longest text goes whole; past it, the text is cut, never
      // inside a character.
      {longest, "STATUS=" + longest},
      {longest + "y", "STATUS=" + longest},
      {std::string(kMaxStatusBytes - 1, 'x') + "歌",
       "STATUS=" + std::string(kMaxStatusBytes - 1, 'x')},
      // An empty status clears what the manager shows.
      {"", "STATUS="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notifyStatus(c.text), NotifyResult::kSent) << c.text;
    EXPECT_EQ(manager.receive().value_or("(nothing)"), c.sent)
        << "for \"" << c.text << "\"";
  }
}

TEST_F(ServiceNotifyTest, ASocketThatCannotBeReachedFailsQuietly) {
  ScratchFolder folder;
  const char* const addresses[] = {
      // Named but not there: the manager is gone.
      "/nonexistent-folder/notify",
      // Neither a path nor an abstract name.
      "notify",
  };
  for (const char* address : addresses) {
    ASSERT_EQ(::setenv("NOTIFY_SOCKET", address, 1), 0);
    EXPECT_EQ(notifyReady(), NotifyResult::kFailed) << address;
    EXPECT_EQ(notifyStatus("x"), NotifyResult::kFailed) << address;
  }
  // A socket file nobody reads any more.
  const std::string stale = folder.path() + "/stale";
  { ManagerSocket gone(stale); }
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", stale.c_str(), 1), 0);
  EXPECT_EQ(notifyWatchdog(), NotifyResult::kFailed);
}

TEST_F(ServiceNotifyTest, TheWatchdogIntervalIsTheManagersForThisProcess) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* usec;  // nullptr: unset
    std::string pid;   // empty: unset
    long long expected;
  };
  const Case cases[] = {
      // Asked of this process.
      {"2000000", self, 2000000},
      // WATCHDOG_PID is optional.
      {"30000000", "", 30000000},
      // Asked of another process (a parent that kept its variables).
      {"2000000", other, 0},
      // No watchdog.
      {nullptr, "", 0},
      {nullptr, self, 0},
      // Figures the manager never writes.
      {"0", self, 0},
      {"two seconds", self, 0},
      {"-5", self, 0},
      {"2000000", "not a pid", 0},
  };
  for (const Case& c : cases) {
    if (c.usec != nullptr) {
      ASSERT_EQ(::setenv("WATCHDOG_USEC", c.usec, 1), 0);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (!c.pid.empty()) {
      ASSERT_EQ(::setenv("WATCHDOG_PID", c.pid.c_str(), 1), 0);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(watchdogInterval().count(), c.expected)
        << "WATCHDOG_USEC=" << (c.usec ? c.usec : "(unset)")
        << " WATCHDOG_PID=" << (c.pid.empty() ? "(unset)" : c.pid);
    // Asking leaves the variables for the next time.
    if (c.usec != nullptr) {
      EXPECT_STREQ(::getenv("WATCHDOG_USEC"), c.usec);
    }
  }
}

}  // namespace
}  // namespace lirabel::platform
