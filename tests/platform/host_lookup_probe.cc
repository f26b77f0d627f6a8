// Run by host_lookup_test.cc inside a private mount and network namespace
// whose /etc/resolv.conf names 127.0.0.1, where a socket takes every query
// and never answers; /etc/hosts knows only localhost. Never run on its own:
// outside that namespace its lookups would reach the machine's resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/host_lookup.h"
#include "platform/http_transport.h"
#include "tests/support/fixture_server.h"

namespace lirabel::platform {
namespace {

using std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

constexpr int kNameServerPort = 53;
// In no hosts file; only the dead name server could answer for it.
constexpr char kDeadName[] = "never-answers.invalid-test";
constexpr char kDeadUrl[] = "http://never-answers.invalid-test:8080/";

// A name server that reads nothing and answers nothing: the queries wait in
// its socket's buffer. Bound once, for the whole probe.
bool deadNameServerReady() {
  static const bool ready = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kNameServerPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 &&
           bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }();
  return ready;
}

// Runs before any lookup is left behind: once the limit of live lookups is
// reached, no name resolves for the resolver's time-out.
TEST(DeadNameServerTest, HostsFileNamesStillResolve) {
  ASSERT_TRUE(deadNameServerReady());
  lirabel::testing::FixtureServer server;
  server.route("/x", lirabel::testing::okResponse("x"));
  HttpTransportRequest request;
  request.url = "http://localhost:" + std::to_string(server.port()) + "/x";
  const HttpTransportResult result = performHttpTransport(request);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.status, 200);
}

TEST(DeadNameServerTest, CancelAndConnectLimitCutTheLookupShort) {
  ASSERT_TRUE(deadNameServerReady());
  struct Case {
    const char* name;
    milliseconds cancelAfter;  // zero: never
    milliseconds connectTimeout;
    double withinSeconds;  // of the start
  };
  const Case cases[] = {
      // The resolver would wait 30 s; the flag ends the fetch at once.
      {"cancel at 1 s", milliseconds(1000), milliseconds(0), 2.0},
      // The connect limit counts the lookup.
      {"connect limit 2 s", milliseconds(0), milliseconds(2000), 3.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel = false;
    HttpTransportRequest request;
    request.url = kDeadUrl;
    request.connectTimeout = c.connectTimeout;
    request.control.cancel = &cancel;
    const Clock::time_point start = Clock::now();
    std::thread canceller([&] {
      if (c.cancelAfter.count() == 0) return;
      std::this_thread::sleep_for(c.cancelAfter);
      cancel = true;
    });
    const HttpTransportResult result = performHttpTransport(request);
    const double seconds = Seconds(Clock::now() - start).count();
    canceller.join();
    EXPECT_EQ(result.failedPhase, TransferPhase::kConnect);
    EXPECT_EQ(result.report.cancelled, c.cancelAfter.count() > 0);
    EXPECT_LT(seconds, c.withinSeconds);
  }
}

// Lookups left behind are bounded: past the limit a lookup fails at once
// instead of starting one more thread.
TEST(DeadNameServerTest, LookupsLeftBehindAreBounded) {
  ASSERT_TRUE(deadNameServerReady());
  bool busy = false;
  for (int i = 0; i <= kMaxLookupThreads && !busy; ++i) {
    const Clock::time_point start = Clock::now();
    const HostLookup found =
        lookUpHost(kDeadName, start + milliseconds(100), nullptr);
    busy = found.outcome == LookupOutcome::kBusy;
    if (!busy) {
      EXPECT_EQ(found.outcome, LookupOutcome::kTimedOut) << "lookup " << i;
    }
  }
  EXPECT_TRUE(busy);
}

}  // namespace
}  // namespace lirabel::platform
