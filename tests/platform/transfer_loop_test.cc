// The transfer loop against fixture servers on 127.0.0.1: the same results
// as performHttpTransport, exchange by exchange; the limits on what runs at
// once and what waiting costs; cancel and destruction; shared host lookups;
// and a thread that sleeps while there is nothing to do.
#include "platform/transfer_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_transport.h"
#include "tests/support/fixture_server.h"
#include "tests/support/unused_port.h"

namespace lirabel::platform {
namespace {

using lirabel::testing::Fault;
using lirabel::testing::FixtureResponse;
using lirabel::testing::FixtureServer;
using lirabel::testing::okResponse;
using lirabel::testing::RecordedRequest;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Long enough that an exchange still waiting when it ends has not stopped.
constexpr double kServerStallSeconds = 20;
// What "at once" allows on a loaded machine, for a result that should come
// in well under a second.
constexpr auto kPrompt = std::chrono::seconds(5);
// What a batch of exchanges, each quick, may take on a loaded machine.
constexpr auto kBatch = std::chrono::seconds(30);
constexpr char kLoopThreadName[] = "transfer-loop";

// The callbacks of a batch of exchanges: what each got, how often, and on
// which thread.
class Delivered {
 public:
  explicit Delivered(std::size_t count)
      : results_(count), calls_(count, 0), at_(count) {}

  TransferDone slot(std::size_t index) {
    return [this, index](HttpTransportResult result) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      const std::lock_guard<std::mutex> lock(mutex_);
      ++calls_[index];
      results_[index] = std::move(result);
      at_[index] = Clock::now();
      onLoopThread_ = onLoopThread_ && std::string(name) == kLoopThreadName;
      ++total_;
      changed_.notify_all();
    };
  }

  // True when count callbacks have come within limit.
  bool waitFor(std::size_t count, Clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return total_ >= count; });
  }
  bool arrived(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_[index] > 0;
  }
  int calls(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_[index];
  }
  HttpTransportResult result(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return results_[index];
  }
  Clock::time_point at(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return at_[index];
  }
  bool allOnLoopThread() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return onLoopThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HttpTransportResult> results_;
  std::vector<int> calls_;
  std::vector<Clock::time_point> at_;
  std::size_t total_ = 0;
  bool onLoopThread_ = true;
};

HttpTransportRequest getOf(const std::string& url) {
  HttpTransportRequest request;
  request.url = url;
  return request;
}

FixtureResponse redirectTo(int status, const std::string& target) {
  FixtureResponse moved = okResponse("moved");
  moved.status = status;
  moved.reason = "Moved";
  moved.headers = {{"Location", target}};
  return moved;
}

// An answer held back for a while, with a length so that its connection
// stays open for the next request.
FixtureResponse heldFor(double seconds) {
  FixtureResponse held = okResponse("held");
  held.delaySeconds = seconds;
  return held;
}

std::optional<HttpTransportResult> runInLoop(TransferLoop& loop,
                                             HttpTransportRequest request,
                                             Clock::duration limit) {
  auto promise = std::make_shared<std::promise<HttpTransportResult>>();
  std::future<HttpTransportResult> future = promise->get_future();
  loop.submit(std::move(request), [promise](HttpTransportResult result) {
    promise->set_value(std::move(result));
  });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

void expectSameResult(const HttpTransportResult& loop,
                      const HttpTransportResult& alone,
                      const std::string& name) {
  EXPECT_EQ(loop.status, alone.status) << name;
  EXPECT_EQ(loop.rawHeaders, alone.rawHeaders) << name;
  EXPECT_EQ(loop.headerLines, alone.headerLines) << name;
  EXPECT_TRUE(loop.body == alone.body)
      << name << ": " << loop.body.size() << " body bytes in the loop, "
      << alone.body.size() << " alone";
  EXPECT_EQ(loop.failedPhase, alone.failedPhase) << name;
  EXPECT_EQ(loop.report.cancelled, alone.report.cancelled) << name;
  EXPECT_EQ(loop.report.tooLarge, alone.report.tooLarge) << name;
  EXPECT_EQ(loop.report.framing, alone.report.framing) << name;
}

std::vector<std::string> rawRequests(FixtureServer& server,
                                     FixtureServer& other) {
  std::vector<std::string> raw;
  for (const RecordedRequest& request : server.requests()) {
    raw.push_back(request.raw);
  }
  for (const RecordedRequest& request : other.requests()) {
    raw.push_back("(other) " + request.raw);
  }
  return raw;
}

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own
}

// The loop's thread, found by its name; 0 when there is none or more than
// one.
int loopThreadId() {
  int found = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != kLoopThreadName) continue;
    if (found != 0) {
      found = 0;
      break;
    }
    found = std::stoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Voluntary and involuntary context switches of one thread so far.
long contextSwitches(int threadId) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) +
                       "/status");
  long total = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.find("ctxt_switches:") == std::string::npos) continue;
    total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Waits until the server has at least count connections open.
bool waitForConnections(FixtureServer& server, int count) {
  const Clock::time_point until = Clock::now() + kPrompt;
  while (server.connections().open < count) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Every exchange case the transport knows, run alone through
// performHttpTransport and through the loop: the results must match field
// by field, and so must what reached the servers.
TEST(TransferLoopTest, GivesTheResultsOfPerformHttpTransport) {
  FixtureServer server;
  FixtureServer other;  // another port: another origin
  server.route("/plain", okResponse("plain body"));
  FixtureResponse empty;
  empty.status = 204;
  empty.reason = "No Content";
  server.route("/empty", empty);
  FixtureResponse chunked = okResponse(std::string(100000, 'c'));
  chunked.chunked = true;
  server.route("/chunked", chunked);
  FixtureResponse closes = okResponse(std::string(5000, 'f'));
  closes.contentLength = false;
  server.route("/closes", closes);
  FixtureResponse old;
  old.raw = "HTTP/1.0 200 OK\r\nX-Old: 1\r\n\r\nan old answer";
  server.route("/old", old);
  FixtureResponse interim;
  interim.raw =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfinal body";
  server.route("/interim", interim);
  server.route("/moved", redirectTo(302, "/plain"));
  FixtureResponse endlessRedirect = redirectTo(302, "/plain");
  endlessRedirect.body = std::string(16 * 1024, 'e');
  endlessRedirect.chunked = true;
  endlessRedirect.endless = true;
  server.route("/endless-redirect", endlessRedirect);
  FixtureResponse hugeRedirect = endlessRedirect;
  hugeRedirect.chunked = false;
  hugeRedirect.contentLength = false;
  hugeRedirect.headers.push_back({"Content-Length", "21474836480"});
  server.route("/huge-redirect", hugeRedirect);
  FixtureResponse stalledRedirect = redirectTo(302, "/plain");
  stalledRedirect.body = std::string(200 * 1024, 's');
  stalledRedirect.fault = Fault::kStallAfterHeaders;
  stalledRedirect.stallSeconds = kServerStallSeconds;
  server.route("/stalled-redirect", stalledRedirect);
  server.route("/loop", redirectTo(302, "/loop"));
  FixtureResponse big = okResponse(std::string(10000, 'a'));
  big.fault = Fault::kStallAfterHeaders;
  big.stallSeconds = kServerStallSeconds;
  server.route("/big", big);
  server.route("/see-other", redirectTo(303, "/plain"));
  server.route("/temporary", redirectTo(307, "/plain"));
  FixtureResponse setsCookie = redirectTo(302, "/plain");
  setsCookie.headers.push_back({"Set-Cookie", "sid=42; Path=/"});
  server.route("/set-cookie", setsCookie);
  server.route("/elsewhere", redirectTo(302, other.url("/plain")));
  other.route("/plain", okResponse("plain body"));
  FixtureResponse closesEarly;
  closesEarly.fault = Fault::kCloseBeforeResponse;
  server.route("/closes-early", closesEarly);
  FixtureResponse resets = okResponse(std::string(4000, 'r'));
  resets.fault = Fault::kResetAfterHeaders;
  server.route("/resets", resets);
  FixtureResponse late = okResponse("late");
  late.delaySeconds = kServerStallSeconds;
  server.route("/late", late);
  // 100 bytes a second: under the floor over any second.
  FixtureResponse drip = okResponse(std::string(10, 'd'));
  drip.bodyRepeat = 50;
  drip.repeatIntervalSeconds = 0.1;
  server.route("/drip", drip);

  const std::vector<std::uint8_t> form = {'a', '=', '1'};
  const std::atomic<bool> cancelled = true;
  const std::string refused =
      "http://127.0.0.1:" +
      std::to_string(lirabel::testing::unusedLoopbackPort()) + "/";
  using Adjust = std::function<void(HttpTransportRequest&)>;
  const auto post = [&form](HttpTransportRequest& request) {
    request.method = "POST";
    request.body = form;
  };
  struct Case {
    const char* name;
    std::string url;
    Adjust adjust;
    // Set: the body goes to a sink, which takes it (true) or refuses it.
    std::optional<bool> sinkTakes;
    // What both must give, so that two drivers failing alike cannot pass.
    int status;
    TransferPhase phase;
  };
  const std::vector<Case> cases = {
      {"200 with a length",
       server.url("/plain"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"404 with a body",
       server.url("/nowhere"),
       nullptr,
       {},
       404,
       TransferPhase::kNone},
      {"204 without a body",
       server.url("/empty"),
       nullptr,
       {},
       204,
       TransferPhase::kNone},
      {"chunked",
       server.url("/chunked"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"ended by the close",
       server.url("/closes"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"HTTP/1.0 answer",
       server.url("/old"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"interim answer first",
       server.url("/interim"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"redirect followed",
       server.url("/moved"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      // A redirect's body is cut where it passes 64 KiB.
      {"redirect body without end",
       server.url("/endless-redirect"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      // 20 GiB announced: not read at all.
      {"redirect body announced huge",
       server.url("/huge-redirect"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      // More announced than is ever read: not waited for.
      {"redirect body stalls",
       server.url("/stalled-redirect"),
       nullptr,
       {},
       200,
       TransferPhase::kNone},
      {"redirect not followed when told",
       server.url("/moved"),
       [](HttpTransportRequest& request) { request.followRedirects = false; },
       {},
       302,
       TransferPhase::kNone},
      {"redirects without end",
       server.url("/loop"),
       nullptr,
       {},
       0,
       TransferPhase::kReceive},
      {"announced beyond the body limit",
       server.url("/big"),
       [](HttpTransportRequest& request) {
         request.control.maxBodyBytes = 4000;
       },
       {},
       200,
       TransferPhase::kReceive},
      {"chunked beyond the body limit",
       server.url("/chunked"),
       [](HttpTransportRequest& request) {
         request.control.maxBodyBytes = 4000;
       },
       {},
       200,
       TransferPhase::kReceive},
      {"body into a sink", server.url("/chunked"), nullptr, true, 200,
       TransferPhase::kNone},
      {"sink that refuses", server.url("/plain"), nullptr, false, 200,
       TransferPhase::kReceive},
      {"HEAD",
       server.url("/plain"),
       [](HttpTransportRequest& request) { request.method = "HEAD"; },
       {},
       200,
       TransferPhase::kNone},
      {"POST, then GET after 303",
       server.url("/see-other"),
       post,
       {},
       200,
       TransferPhase::kNone},
      {"POST kept after 307",
       server.url("/temporary"),
       post,
       {},
       200,
       TransferPhase::kNone},
      {"cookie set by a redirect goes to the next hop",
       server.url("/set-cookie"),
       [](HttpTransportRequest& request) { request.cookieStore = true; },
       {},
       200,
       TransferPhase::kNone},
      {"credentials stay with the first origin",
       server.url("/elsewhere"),
       [](HttpTransportRequest& request) {
         request.headerLines = {"Cookie: c=1", "X-Kept: 1"};
         request.serverCredentials = BasicCredentials{"user", "secret"};
       },
       {},
       200,
       TransferPhase::kNone},
      {"connection refused", refused, nullptr, {}, 0, TransferPhase::kConnect},
      {"closed without an answer",
       server.url("/closes-early"),
       nullptr,
       {},
       0,
       TransferPhase::kReceive},
      {"reset in the body",
       server.url("/resets"),
       nullptr,
       {},
       200,
       TransferPhase::kReceive},
      {"no answer within the idle limit",
       server.url("/late"),
       [](HttpTransportRequest& request) {
         request.idleTimeout = milliseconds(1000);
       },
       {},
       0,
       TransferPhase::kReceive},
      {"drip under the low-speed floor",
       server.url("/drip"),
       [](HttpTransportRequest& request) {
         request.lowSpeedWindow = milliseconds(1000);
       },
       {},
       200,
       TransferPhase::kReceive},
      {"cancelled before the start",
       server.url("/plain"),
       [&cancelled](HttpTransportRequest& request) {
         request.control.cancel = &cancelled;
       },
       {},
       0,
       TransferPhase::kConnect},
      {"method that cannot go out",
       server.url("/plain"),
       [](HttpTransportRequest& request) { request.method = "GE T"; },
       {},
       0,
       TransferPhase::kSend},
      {"header line that cannot go out",
       server.url("/plain"),
       [](HttpTransportRequest& request) {
         request.headerLines = {"A: 1\r\nInjected: 1"};
       },
       {},
       0,
       TransferPhase::kSend},
      // Looked up through the hosts file, never a name server.
      {"a name, not an address",
       "http://localhost:" + std::to_string(server.port()) + "/plain",
       nullptr,
       {},
       200,
       TransferPhase::kNone},
  };

  // What one run of a case gives; its sink writes into it.
  struct Run {
    HttpTransportResult result;
    std::string sunk;
  };
  const auto requestOf = [](const Case& c, std::string* sunk) {
    HttpTransportRequest request = getOf(c.url);
    if (c.adjust) c.adjust(request);
    if (c.sinkTakes) {
      const bool takes = *c.sinkTakes;
      request.control.bodySink = [sunk, takes](const std::uint8_t* data,
                                               std::size_t size) {
        sunk->append(reinterpret_cast<const char*>(data), size);
        return takes;
      };
    }
    return request;
  };

  // One case at a time, each through a loop of its own, so that no
  // connection of an earlier case is reused and the servers see the same.
  std::vector<Run> alone(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    server.clearRequests();
    other.clearRequests();
    alone[i].result = performHttpTransport(requestOf(c, &alone[i].sunk));
    const std::vector<std::string> sentAlone = rawRequests(server, other);
    server.clearRequests();
    other.clearRequests();
    Run looped;
    std::optional<HttpTransportResult> result;
    {
      TransferLoop loop;
      result = runInLoop(loop, requestOf(c, &looped.sunk), kPrompt);
    }
    ASSERT_TRUE(result) << c.name << ": no result from the loop";
    looped.result = std::move(*result);
    expectSameResult(looped.result, alone[i].result, c.name);
    EXPECT_EQ(looped.sunk, alone[i].sunk) << c.name;
    EXPECT_EQ(rawRequests(server, other), sentAlone) << c.name;
    EXPECT_EQ(alone[i].result.status, c.status) << c.name;
    EXPECT_EQ(alone[i].result.failedPhase, c.phase) << c.name;
  }

  // All at once through one loop: the same results.
  std::vector<Run> together(cases.size());
  Delivered delivered(cases.size());
  {
    TransferLoop loop;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      loop.submit(requestOf(cases[i], &together[i].sunk), delivered.slot(i));
    }
    ASSERT_TRUE(delivered.waitFor(cases.size(), kBatch));
  }
  EXPECT_TRUE(delivered.allOnLoopThread());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(delivered.calls(i), 1) << cases[i].name;
    expectSameResult(delivered.result(i), alone[i].result,
                     std::string("together: ") + cases[i].name);
    EXPECT_EQ(together[i].sunk, alone[i].sunk) << cases[i].name;
  }
}

// Twenty exchanges whose answers are held back for a while: never more
// connections open at once than the limit allows, in total or to one host,
// and every exchange completes.
TEST(TransferLoopTest, LimitsWhatRunsAtOnce) {
  struct Case {
    const char* name;
    int maxInFlight;
    int maxPerHost;
    int servers;  // the exchanges are spread over them in turn
    int mostPerServer;
  };
  const std::vector<Case> cases = {
      {"4 in total, one host", 4, kMaxExchangesPerHost * 10, 1, 4},
      {"2 per host, two hosts", 20, 2, 2, 2},
  };
  constexpr int kExchanges = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FixtureServer>> servers;
    for (int i = 0; i < c.servers; ++i) {
      servers.push_back(std::make_unique<FixtureServer>());
      servers.back()->route("/held", heldFor(0.3));
    }
    Delivered delivered(kExchanges);
    {
      TransferLoop loop(
          {.maxInFlight = c.maxInFlight, .maxPerHost = c.maxPerHost});
      for (int i = 0; i < kExchanges; ++i) {
        loop.submit(getOf(servers[i % c.servers]->url("/held")),
                    delivered.slot(i));
      }
      ASSERT_TRUE(delivered.waitFor(kExchanges, kBatch));
    }
    for (int i = 0; i < kExchanges; ++i) {
      EXPECT_TRUE(delivered.result(i).ok()) << "exchange " << i;
      EXPECT_EQ(delivered.result(i).status, 200) << "exchange " << i;
    }
    for (auto& server : servers) {
      const int most = server->connections().most;
      EXPECT_LE(most, c.mostPerServer);
      // More would have been open without the limit.
      EXPECT_GE(most, 2);
    }
  }
}

// 200 exchanges behind a limit of 4, to a server that never answers: those
// waiting hold no descriptor; destroying the loop ends every one of them,
// each told once that it was cancelled, within a second, and gives back
// every connection.
TEST(TransferLoopTest, WaitingExchangesHoldNoDescriptors) {
  constexpr int kExchanges = 200;
  constexpr int kLimit = 4;
  // The loop's own: the wake-up pair and a little slack for libcurl.
  constexpr int kLoopDescriptors = 6;
  FixtureServer server;
  FixtureResponse never = okResponse("never");
  never.delaySeconds = kServerStallSeconds;
  server.route("/never", never);
  const int before = openDescriptors();
  Delivered delivered(kExchanges);
  auto loop = std::make_unique<TransferLoop>(
      TransferLoopSettings{.maxInFlight = kLimit, .maxPerHost = kLimit});
  for (int i = 0; i < kExchanges; ++i) {
    loop->submit(getOf(server.url("/never")), delivered.slot(i));
  }
  ASSERT_TRUE(waitForConnections(server, kLimit));
  std::this_thread::sleep_for(milliseconds(200));
  const int during = openDescriptors();
  EXPECT_LE(during - before, kLimit + kLoopDescriptors)
      << "descriptors open with " << kExchanges << " exchanges submitted";
  EXPECT_EQ(server.connections().most, kLimit);

  const Clock::time_point start = Clock::now();
  loop.reset();
  EXPECT_LT(Seconds(Clock::now() - start).count(), 1.0);
  ASSERT_TRUE(delivered.waitFor(kExchanges, milliseconds(0)));
  int started = 0;
  for (int i = 0; i < kExchanges; ++i) {
    const HttpTransportResult result = delivered.result(i);
    EXPECT_EQ(delivered.calls(i), 1) << "exchange " << i;
    EXPECT_TRUE(result.report.cancelled) << "exchange " << i;
    EXPECT_NE(result.failedPhase, TransferPhase::kNone) << "exchange " << i;
    if (result.failedPhase != TransferPhase::kConnect) ++started;
  }
  EXPECT_EQ(started, kLimit) << "only those in flight had gone out";
  EXPECT_TRUE(delivered.allOnLoopThread());
  EXPECT_LE(openDescriptors(), before) << "connections left open";
}

// Hosts that accept and never answer take the turns of their own host
// only: exchanges to another host complete meanwhile.
TEST(TransferLoopTest, HangingHostHoldsNoOtherHost) {
  FixtureServer hanging;
  FixtureServer working;
  FixtureResponse never = okResponse("never");
  never.delaySeconds = kServerStallSeconds;
  hanging.route("/never", never);
  working.route("/page", okResponse("page"));
  constexpr int kHanging = 8;
  constexpr int kWorking = 10;
  Delivered delivered(kHanging + kWorking);
  TransferLoop loop({.maxInFlight = 4, .maxPerHost = 2});
  for (int i = 0; i < kHanging; ++i) {
    loop.submit(getOf(hanging.url("/never")), delivered.slot(i));
  }
  ASSERT_TRUE(waitForConnections(hanging, 2));
  for (int i = 0; i < kWorking; ++i) {
    loop.submit(getOf(working.url("/page")), delivered.slot(kHanging + i));
  }
  ASSERT_TRUE(delivered.waitFor(kWorking, kPrompt));
  for (int i = 0; i < kWorking; ++i) {
    EXPECT_EQ(delivered.result(kHanging + i).status, 200) << "exchange " << i;
  }
  for (int i = 0; i < kHanging; ++i) {
    EXPECT_FALSE(delivered.arrived(i)) << "hanging exchange " << i;
  }
  EXPECT_EQ(hanging.connections().most, 2);
}

// The flag of an exchange ends it at once, whether it runs or waits; the
// next in line then goes.
TEST(TransferLoopTest, CancelEndsRunningAndWaitingExchanges) {
  FixtureServer server;
  FixtureResponse never = okResponse("never");
  never.delaySeconds = kServerStallSeconds;
  server.route("/never", never);
  constexpr int kExchanges = 4;
  std::atomic<bool> cancel[kExchanges] = {};
  Delivered delivered(kExchanges);
  TransferLoop loop({.maxInFlight = 1});
  for (int i = 0; i < kExchanges; ++i) {
    HttpTransportRequest request =
        getOf(server.url("/never?" + std::to_string(i)));
    request.control.cancel = &cancel[i];
    loop.submit(std::move(request), delivered.slot(i));
  }
  ASSERT_TRUE(waitForConnections(server, 1));

  struct Step {
    const char* name;
    int cancelled;
    TransferPhase phase;
    // The request line the server has seen last, once it has ended.
    const char* lastSent;
  };
  const std::vector<Step> steps = {
      // Waiting: it never went out.
      {"waiting", 2, TransferPhase::kConnect, "GET /never?0 HTTP/1.1"},
      // Running: it ends, and the next waiting one goes out.
      {"running", 0, TransferPhase::kReceive, "GET /never?1 HTTP/1.1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Clock::time_point cancelledAt = Clock::now();
    cancel[step.cancelled] = true;
    const Clock::time_point until = cancelledAt + kPrompt;
    while (!delivered.arrived(step.cancelled) && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(delivered.arrived(step.cancelled));
    EXPECT_LT(Seconds(delivered.at(step.cancelled) - cancelledAt).count(), 1.0);
    const HttpTransportResult result = delivered.result(step.cancelled);
    EXPECT_TRUE(result.report.cancelled);
    EXPECT_EQ(result.failedPhase, step.phase);
    EXPECT_EQ(result.status, 0);
    std::vector<RecordedRequest> sent;
    for (int tries = 0; tries < 100; ++tries) {
      sent = server.requests();
      if (!sent.empty() && sent.back().requestLine == step.lastSent) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().requestLine, step.lastSent);
  }
  for (const RecordedRequest& request : server.requests()) {
    EXPECT_NE(request.requestLine, "GET /never?2 HTTP/1.1");
  }
}

// An exchange that waited for its turn starts with its whole connect limit
// and idle limit; a redirect to a host without a turn left waits for one
// rather than failing, and still opens no second connection there.
TEST(TransferLoopTest, WaitingForATurnIsNoFailure) {
  struct Case {
    const char* name;
    bool redirected;  // it comes to the busy host by a redirect
  };
  const std::vector<Case> cases = {
      {"waiting to start", false},
      {"waiting for the redirect's host", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer busy;
    FixtureServer other;
    busy.route("/held", heldFor(1.5));
    busy.route("/page", okResponse("page"));
    other.route("/to-busy", redirectTo(302, busy.url("/page")));
    Delivered delivered(2);
    TransferLoop loop({.maxInFlight = 2, .maxPerHost = 1});
    const Clock::time_point start = Clock::now();
    loop.submit(getOf(busy.url("/held")), delivered.slot(0));
    ASSERT_TRUE(waitForConnections(busy, 1));
    HttpTransportRequest request =
        getOf(c.redirected ? other.url("/to-busy") : busy.url("/page"));
    request.connectTimeout = milliseconds(500);
    request.idleTimeout = milliseconds(500);
    request.lowSpeedWindow = milliseconds(500);
    loop.submit(std::move(request), delivered.slot(1));
    ASSERT_TRUE(delivered.waitFor(2, kPrompt));
    const HttpTransportResult result = delivered.result(1);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "page");
    EXPECT_GE(Seconds(delivered.at(1) - start).count(), 1.4)
        << "it went before its turn";
    EXPECT_EQ(busy.connections().most, 1);
  }
}

// Destroying the loop ends exchanges in every state at once: running,
// waiting for a lookup, waiting for a turn.
TEST(TransferLoopTest, DestructionEndsEverythingWithinASecond) {
  FixtureServer server;
  FixtureResponse never = okResponse("never");
  never.delaySeconds = kServerStallSeconds;
  server.route("/never", never);
  // A lookup that never answers until the test lets it, after the loop has
  // gone: the answer must then find nothing to touch.
  std::mutex mutex;
  std::vector<HostLookupDone> held;
  const auto holdLookups = [&](const std::string&, HostLookupDone done) {
    const std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(done));
    return true;
  };
  constexpr int kExchanges = 6;
  Delivered delivered(kExchanges);
  auto loop = std::make_unique<TransferLoop>(TransferLoopSettings{
      .maxInFlight = 4, .maxPerHost = 2, .startLookup = holdLookups});
  for (int i = 0; i < 4; ++i) {
    loop->submit(getOf(server.url("/never")), delivered.slot(i));
  }
  for (int i = 4; i < kExchanges; ++i) {
    loop->submit(
        getOf("http://localhost:" + std::to_string(server.port()) + "/never"),
        delivered.slot(i));
  }
  ASSERT_TRUE(waitForConnections(server, 2));
  const Clock::time_point start = Clock::now();
  loop.reset();
  EXPECT_LT(Seconds(Clock::now() - start).count(), 1.0);
  ASSERT_TRUE(delivered.waitFor(kExchanges, milliseconds(0)));
  for (int i = 0; i < kExchanges; ++i) {
    EXPECT_EQ(delivered.calls(i), 1) << "exchange " << i;
    EXPECT_TRUE(delivered.result(i).report.cancelled) << "exchange " << i;
  }
  HostLookup found;
  found.outcome = LookupOutcome::kFound;
  found.addresses = {"127.0.0.1"};
  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(held.size(), 1u) << "one lookup for both exchanges";
  for (HostLookupDone& done : held) done(found);
}

// A lookup starter that counts the names it is asked for and passes them
// on to the real lookup (which reads /etc/hosts for localhost), or holds
// them until the test lets them go.
class CountingLookups {
 public:
  explicit CountingLookups(bool hold = false) : hold_(hold) {}

  HostLookupStarter starter() {
    return [this](const std::string& host, HostLookupDone done) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        if (hold_) {
          held_.emplace_back(host, std::move(done));
          return true;
        }
      }
      return startHostLookup(host, std::move(done));
    };
  }
  int calls() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Looks the held names up now and answers.
  void release() {
    std::vector<std::pair<std::string, HostLookupDone>> held;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
      hold_ = false;
    }
    for (auto& [host, done] : held) {
      done(lookUpHost(host, Clock::now() + kPrompt, nullptr));
    }
  }

 private:
  std::mutex mutex_;
  bool hold_;
  int calls_ = 0;
  std::vector<std::pair<std::string, HostLookupDone>> held_;
};

// One lookup serves every exchange that needs the name while it runs, and
// a name found is kept for the cache time, not longer.
TEST(TransferLoopTest, LookupsOfANameAreSharedAndKept) {
  FixtureServer server;
  server.route("/page", okResponse("page"));
  const std::string url =
      "http://localhost:" + std::to_string(server.port()) + "/page";
  {
    SCOPED_TRACE("shared while it runs");
    constexpr int kExchanges = 20;
    CountingLookups lookups(/*hold=*/true);
    Delivered delivered(kExchanges);
    TransferLoop loop({.maxInFlight = kExchanges,
                       .maxPerHost = kExchanges,
                       .lookupCacheTime = milliseconds(0),
                       .startLookup = lookups.starter()});
    for (int i = 0; i < kExchanges; ++i)
      loop.submit(getOf(url), delivered.slot(i));
    std::this_thread::sleep_for(milliseconds(300));
    lookups.release();
    ASSERT_TRUE(delivered.waitFor(kExchanges, kPrompt));
    for (int i = 0; i < kExchanges; ++i) {
      EXPECT_EQ(delivered.result(i).status, 200) << "exchange " << i;
    }
    EXPECT_EQ(lookups.calls(), 1);
  }
  struct Case {
    const char* name;
    milliseconds cacheTime;
    milliseconds pause;  // between the two exchanges
    int lookups;
  };
  const std::vector<Case> cases = {
      {"kept", kLookupCacheTime, milliseconds(0), 1},
      {"forgotten after the cache time", milliseconds(200), milliseconds(500),
       2},
      {"not kept with no cache time", milliseconds(0), milliseconds(0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingLookups lookups;
    TransferLoop loop(
        {.lookupCacheTime = c.cacheTime, .startLookup = lookups.starter()});
    for (int round = 0; round < 2; ++round) {
      if (round > 0) std::this_thread::sleep_for(c.pause);
      const std::optional<HttpTransportResult> result =
          runInLoop(loop, getOf(url), kPrompt);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 200) << "round " << round;
    }
    EXPECT_EQ(lookups.calls(), c.lookups);
  }
}

// While no lookup can start, an exchange that needs one waits, not
// started: its connect limit starts only with it. A lookup that fails or
// never answers fails its exchanges as performHttpTransport would, and a
// failure is not kept.
TEST(TransferLoopTest, LookupsThatCannotStartWaitAndFailuresAreNotKept) {
  FixtureServer server;
  server.route("/page", okResponse("page"));
  const std::string url =
      "http://localhost:" + std::to_string(server.port()) + "/page";
  enum class Starter { kBusyAtFirst, kNotFound, kSilent };
  struct Case {
    const char* name;
    Starter starter;
    milliseconds connectTimeout;
    milliseconds cancelAfter;  // zero: never
    TransferPhase phase;
    double withinSeconds;  // each exchange
    int lookups;           // asked for, for the two exchanges
  };
  const std::vector<Case> cases = {
      // Busy for longer than the connect limit; then the name is kept.
      {"all lookups busy at first", Starter::kBusyAtFirst, milliseconds(300),
       milliseconds(0), TransferPhase::kNone, 5.0, -1},
      {"name not found", Starter::kNotFound, milliseconds(300), milliseconds(0),
       TransferPhase::kConnect, 1.0, 2},
      // The connect limit covers the lookup; the second exchange waits for
      // the same lookup, still running.
      {"no answer", Starter::kSilent, milliseconds(300), milliseconds(0),
       TransferPhase::kConnect, 1.5, 1},
      {"no answer, cancelled", Starter::kSilent, milliseconds(0),
       milliseconds(300), TransferPhase::kConnect, 1.5, 1},
  };
  constexpr auto kBusyFor = milliseconds(800);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    std::mutex mutex;
    std::vector<HostLookupDone> silent;
    const Clock::time_point busyUntil = Clock::now() + kBusyFor;
    const auto starter = [&](const std::string& host, HostLookupDone done) {
      ++calls;
      switch (c.starter) {
        case Starter::kBusyAtFirst:
          return Clock::now() >= busyUntil &&
                 startHostLookup(host, std::move(done));
        case Starter::kNotFound:
          done(HostLookup{});
          return true;
        case Starter::kSilent: {
          const std::lock_guard<std::mutex> lock(mutex);
          silent.push_back(std::move(done));
          return true;
        }
      }
      return false;
    };
    constexpr int kExchanges = 2;
    Delivered delivered(kExchanges);
    TransferLoop loop({.startLookup = starter});
    for (int i = 0; i < kExchanges; ++i) {
      std::atomic<bool> cancel = false;
      HttpTransportRequest request = getOf(url);
      request.connectTimeout = c.connectTimeout;
      request.control.cancel = &cancel;
      const Clock::time_point start = Clock::now();
      loop.submit(std::move(request), delivered.slot(i));
      if (c.cancelAfter.count() > 0) {
        std::this_thread::sleep_for(c.cancelAfter);
        EXPECT_FALSE(delivered.arrived(i)) << "exchange " << i;
        cancel = true;
      }
      ASSERT_TRUE(delivered.waitFor(i + 1, kPrompt)) << "exchange " << i;
      EXPECT_LT(Seconds(delivered.at(i) - start).count(), c.withinSeconds)
          << "exchange " << i;
      const HttpTransportResult result = delivered.result(i);
      EXPECT_EQ(result.failedPhase, c.phase) << "exchange " << i;
      EXPECT_EQ(result.report.cancelled, c.cancelAfter.count() > 0)
          << "exchange " << i;
    }
    if (c.lookups >= 0) {
      EXPECT_EQ(calls.load(), c.lookups);
    } else {
      // Asked again while busy, every so often; not once per wake-up.
      EXPECT_GE(calls.load(), 3);
      EXPECT_LE(calls.load(), 3 * kBusyFor / milliseconds(kPollIntervalMs));
    }
  }
}

// Nothing to do: the loop's thread sleeps, before any exchange and after
// one (its connection kept for reuse). With an exchange waiting on a
// silent server it wakes only to look at the flags and limits.
TEST(TransferLoopTest, ThreadSleepsWhileThereIsNothingToDo) {
  FixtureServer server;
  server.route("/page", okResponse("page"));
  FixtureResponse never = okResponse("never");
  never.delaySeconds = kServerStallSeconds;
  server.route("/never", never);
  Delivered delivered(1);
  TransferLoop loop;
  const int tid = loopThreadId();
  ASSERT_NE(tid, 0);
  const auto switchesOverASecond = [tid] {
    const long before = contextSwitches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return contextSwitches(tid) - before;
  };
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(switchesOverASecond(), 1) << "before any exchange";
  ASSERT_TRUE(runInLoop(loop, getOf(server.url("/page")), kPrompt));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LE(switchesOverASecond(), 1) << "after an exchange";
  std::atomic<bool> cancel = false;
  HttpTransportRequest waiting = getOf(server.url("/never"));
  waiting.control.cancel = &cancel;
  loop.submit(std::move(waiting), delivered.slot(0));
  ASSERT_TRUE(waitForConnections(server, 1));
  const long busy = switchesOverASecond();
  EXPECT_LE(busy, 2 * 1000 / kPollIntervalMs) << "with a silent exchange";
  EXPECT_GE(busy, 1000 / kPollIntervalMs / 2) << "it must look at the flag";
  cancel = true;
  ASSERT_TRUE(delivered.waitFor(1, kPrompt));
}

}  // namespace
}  // namespace lirabel::platform
