// The HTTP transport against the fixture server on 127.0.0.1: where the body
// goes, what stops a transfer, and how the result says what happened.
#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
using Seconds = std::chrono::duration<double>;

// Long enough that a transfer still running when it ends has not stopped.
constexpr double kServerStallSeconds = 20;
// What "stopped at once" allows on a loaded machine.
constexpr double kPromptSeconds = 5;

// The result of one GET and how long it took.
struct Timed {
  HttpTransportResult result;
  double seconds = 0;
};

Timed timedRun(const HttpTransportRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Timed timed;
  timed.result = performHttpTransport(request);
  timed.seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  return timed;
}

HttpTransportRequest getOf(const std::string& url) {
  HttpTransportRequest request;
  request.url = url;
  return request;
}

TEST(HttpTransportTest, BodySinkReceivesExactlyTheFinalBody) {
  FixtureServer server;
  FixtureResponse moved = okResponse("the redirect's own body");
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", "/final"}};
  server.route("/moved", moved);
  server.route("/final", okResponse("final body"));
  FixtureResponse interim;
  interim.raw =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfinal body";
  server.route("/interim", interim);
  FixtureResponse chunked = okResponse(std::string(100000, 'c'));
  chunked.chunked = true;
  server.route("/chunked", chunked);
  std::string zeros(3000, '\0');
  server.route("/zeros", okResponse(zeros));

  struct Case {
    const char* path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Only the followed redirect's target reaches the sink.
      {"/moved", "final body"},
      // An interim answer has no body of its own; the final one follows.
      {"/interim", "final body"},
      // De-chunked: the chunk sizes are not part of the body.
      {"/chunked", chunked.body},
      // Zero bytes are body bytes like any other.
      {"/zeros", zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string sunk;
    HttpTransportRequest request = getOf(server.url(c.path));
    request.control.bodySink = [&sunk](const std::uint8_t* data,
                                       std::size_t size) {
      sunk.append(reinterpret_cast<const char*>(data), size);
      return true;
    };
    const HttpTransportResult result = performHttpTransport(request);
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.status, 200);
    EXPECT_TRUE(sunk == c.expected) << "sink got " << sunk.size() << " bytes";
    EXPECT_TRUE(result.body.empty()) << "with a sink nothing is collected";
  }
}

TEST(HttpTransportTest, SinkReturningFalseStopsTheTransfer) {
  FixtureServer server;
  // Half of it arrives at once; the rest would follow only after the stall.
  FixtureResponse big = okResponse(std::string(1 << 20, 'b'));
  big.fault = Fault::kStallAfterHeaders;
  big.stallSeconds = kServerStallSeconds;
  server.route("/big", big);
  int calls = 0;
  HttpTransportRequest request = getOf(server.url("/big"));
  request.control.bodySink = [&calls](const std::uint8_t*, std::size_t) {
    ++calls;
    return false;
  };
  const Timed got = timedRun(request);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.result.failedPhase, TransferPhase::kReceive);
  EXPECT_FALSE(got.result.report.cancelled);
  EXPECT_FALSE(got.result.report.tooLarge);
  EXPECT_LT(got.seconds, kPromptSeconds);
}

TEST(HttpTransportTest, CancelFlagStopsAStalledTransferWithinASecond) {
  FixtureServer server;
  FixtureResponse late = okResponse("late");
  late.delaySeconds = kServerStallSeconds;
  FixtureResponse stalled = okResponse(std::string(10000, 's'));
  stalled.fault = Fault::kStallAfterHeaders;
  stalled.stallSeconds = kServerStallSeconds;
  server.route("/late", late);
  server.route("/stalled", stalled);
  struct Case {
    const char* path;
    int status;  // 0: the final headers never came
  };
  const std::vector<Case> cases = {
      // The request went out; no answer at all yet.
      {"/late", 0},
      // Headers and half the body, then nothing.
      {"/stalled", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> cancel = false;
    HttpTransportRequest request = getOf(server.url(c.path));
    request.control.cancel = &cancel;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(milliseconds(300));
      cancelledAt = std::chrono::steady_clock::now();
      cancel = true;
    });
    const HttpTransportResult result = performHttpTransport(request);
    const auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(result.report.cancelled);
    EXPECT_EQ(result.failedPhase, TransferPhase::kReceive);
    EXPECT_EQ(result.status, c.status);
    EXPECT_LT(Seconds(returnedAt - cancelledAt).count(), 1.0);
  }
}

TEST(HttpTransportTest, CancelledBeforeTheStartSendsNothing) {
  FixtureServer server;
  server.route("/x", okResponse("x"));
  const std::atomic<bool> cancel = true;
  HttpTransportRequest request = getOf(server.url("/x"));
  request.control.cancel = &cancel;
  const HttpTransportResult result = performHttpTransport(request);
  EXPECT_TRUE(result.report.cancelled);
  EXPECT_EQ(result.failedPhase, TransferPhase::kConnect);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransportTest, MaxBodySize) {
  constexpr std::uint64_t kLimit = 4000;
  FixtureServer server;
  // Announced too long, then a stall: only stopping right after the headers
  // returns quickly and with no body at all.
  FixtureResponse announced = okResponse(std::string(10000, 'a'));
  announced.fault = Fault::kStallAfterHeaders;
  announced.stallSeconds = kServerStallSeconds;
  FixtureResponse closeDelimited = okResponse(std::string(10000, 'd'));
  closeDelimited.contentLength = false;
  FixtureResponse chunked = okResponse(std::string(10000, 'c'));
  chunked.chunked = true;
  server.route("/announced", announced);
  server.route("/close-delimited", closeDelimited);
  server.route("/chunked", chunked);
  FixtureResponse chunkedAtLimit = okResponse(std::string(kLimit, 'k'));
  chunkedAtLimit.chunked = true;
  server.route("/at-limit", okResponse(std::string(kLimit, 'l')));
  server.route("/chunked-at-limit", chunkedAtLimit);

  struct Case {
    const char* path;
    bool tooLarge;
    std::size_t bodyBytes;
  };
  const std::vector<Case> cases = {
      {"/announced", true, 0},
      // Without a length the body is cut where it passes the limit.
      {"/close-delimited", true, kLimit},
      {"/chunked", true, kLimit},
      // Exactly the limit is allowed, announced or counted.
      {"/at-limit", false, kLimit},
      {"/chunked-at-limit", false, kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpTransportRequest request = getOf(server.url(c.path));
    request.control.maxBodyBytes = kLimit;
    const Timed got = timedRun(request);
    EXPECT_EQ(got.result.report.tooLarge, c.tooLarge);
    EXPECT_EQ(got.result.failedPhase,
              c.tooLarge ? TransferPhase::kReceive : TransferPhase::kNone);
    EXPECT_EQ(got.result.body.size(), c.bodyBytes);
    if (c.bodyBytes == 0) {
      EXPECT_EQ(got.result.body.capacity(), 0u)
          << "nothing reserved for a length beyond the limit";
    }
    EXPECT_LT(got.seconds, kPromptSeconds);
  }
}

TEST(HttpTransportTest, FramingOfTheFinalBodyIsReported) {
  FixtureServer server;
  const std::string body(5000, 'f');
  FixtureResponse length = okResponse(body);
  FixtureResponse chunked = okResponse(body);
  chunked.chunked = true;
  FixtureResponse closes = okResponse(body);
  closes.contentLength = false;
  server.route("/length", length);
  server.route("/chunked", chunked);
  server.route("/closes", closes);
  struct Case {
    const char* path;
    BodyFraming framing;
  };
  const std::vector<Case> cases = {
      {"/length", BodyFraming::kContentLength},
      {"/chunked", BodyFraming::kChunked},
      // Neither: the body ends when the server closes the connection.
      {"/closes", BodyFraming::kConnectionClose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpTransportResult result =
        performHttpTransport(getOf(server.url(c.path)));
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.report.framing, c.framing);
    EXPECT_TRUE(std::string(result.body.begin(), result.body.end()) == body);
  }
}

TEST(HttpTransportTest, BodyIsReceivedIntoABufferSizedUpFront) {
  FixtureServer server;
  // An odd size that growth by doubling would never land on exactly.
  FixtureResponse response = okResponse(std::string(1000, 'z'));
  response.bodyRepeat = 301;
  server.route("/big", response);
  const HttpTransportResult result =
      performHttpTransport(getOf(server.url("/big")));
  ASSERT_EQ(result.body.size(), 301000u);
  EXPECT_EQ(result.body.capacity(), 301000u);
}

TEST(HttpTransportTest, LowSpeedFloorEndsADripButNotASlowLine) {
  FixtureServer server;
  // 100 bytes a second for five seconds: under 1024 bytes in any second.
  FixtureResponse drip = okResponse(std::string(10, 'd'));
  drip.bodyRepeat = 50;
  drip.repeatIntervalSeconds = 0.1;
  // About 10 KB a second for two seconds: slow, but well above the floor.
  FixtureResponse slow = okResponse(std::string(1024, 's'));
  slow.bodyRepeat = 20;
  slow.repeatIntervalSeconds = 0.1;
  server.route("/drip", drip);
  server.route("/slow", slow);
  struct Case {
    const char* path;
    bool completes;
    std::size_t bodyBytes;  // when it completes
  };
  const std::vector<Case> cases = {
      {"/drip", false, 0},
      {"/slow", true, 20 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpTransportRequest request = getOf(server.url(c.path));
    request.lowSpeedWindow = milliseconds(1000);
    const Timed got = timedRun(request);
    EXPECT_EQ(got.result.ok(), c.completes);
    if (c.completes) {
      EXPECT_EQ(got.result.body.size(), c.bodyBytes);
    } else {
      EXPECT_EQ(got.result.failedPhase, TransferPhase::kReceive);
      EXPECT_EQ(got.result.status, 200) << "the headers had arrived";
      // Ended by the floor, well before the drip's five seconds are over.
      EXPECT_LT(got.seconds, 4.0);
    }
  }
}

TEST(HttpTransportTest, EachBreakIsReportedWithItsPhase) {
  FixtureServer server;
  FixtureResponse closes;
  closes.fault = Fault::kCloseBeforeResponse;
  FixtureResponse resets = okResponse(std::string(4000, 'r'));
  resets.fault = Fault::kResetAfterHeaders;
  FixtureResponse late = okResponse("late");
  late.delaySeconds = kServerStallSeconds;
  FixtureResponse refusesBody;
  refusesBody.fault = Fault::kResetBeforeBody;
  server.route("/closes", closes);
  server.route("/resets", resets);
  server.route("/late", late);
  server.route("/refuses-body", refusesBody);
  // Far more than the socket buffers hold, so the reset meets the upload.
  const std::vector<std::uint8_t> upload(64 << 20, 'u');

  struct Case {
    const char* name;
    std::string url;
    std::string method;
    TransferPhase phase;
    int status;
    std::size_t bodyBytes;
  };
  const std::vector<Case> cases = {
      {"refused connection",
       "http://127.0.0.1:" +
           std::to_string(lirabel::testing::unusedLoopbackPort()) + "/",
       "GET", TransferPhase::kConnect, 0, 0},
      // The server hangs up on the head while the body is still going out.
      {"reset while sending the body", server.url("/refuses-body"), "POST",
       TransferPhase::kSend, 0, 0},
      {"closed without an answer", server.url("/closes"), "GET",
       TransferPhase::kReceive, 0, 0},
      // The idle limit strikes while the answer is awaited.
      {"no answer in time", server.url("/late"), "GET", TransferPhase::kReceive,
       0, 0},
      // Half the body, then a reset: the headers are kept with what came.
      {"reset in the body", server.url("/resets"), "GET",
       TransferPhase::kReceive, 200, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransportRequest request = getOf(c.url);
    request.method = c.method;
    if (c.method == "POST") request.body = upload;
    request.idleTimeout = milliseconds(1000);
    const Timed got = timedRun(request);
    EXPECT_EQ(got.result.failedPhase, c.phase);
    EXPECT_EQ(got.result.status, c.status);
    EXPECT_EQ(got.result.body.size(), c.bodyBytes);
    EXPECT_FALSE(got.result.report.cancelled);
    EXPECT_LT(got.seconds, kPromptSeconds);
  }
}

// A followed redirect's body is read only so far: an endless or huge one is
// left behind with its connection, and the next hop goes out at once.
TEST(HttpTransportTest, RedirectBodyIsNotWaitedFor) {
  FixtureServer server;
  server.route("/final", okResponse("final body"));
  FixtureResponse endlessChunked = okResponse(std::string(16 * 1024, 'e'));
  endlessChunked.status = 302;
  endlessChunked.reason = "Found";
  endlessChunked.headers = {{"Location", "/final"}};
  endlessChunked.chunked = true;
  endlessChunked.endless = true;
  FixtureResponse hugeAnnounced = endlessChunked;
  hugeAnnounced.chunked = false;
  hugeAnnounced.contentLength = false;
  hugeAnnounced.headers.push_back({"Content-Length", "21474836480"});
  // Half of an announced 200 KB, then silence.
  FixtureResponse stalled = okResponse(std::string(200 * 1024, 's'));
  stalled.status = 302;
  stalled.reason = "Found";
  stalled.headers = {{"Location", "/final"}};
  stalled.fault = Fault::kStallAfterHeaders;
  stalled.stallSeconds = kServerStallSeconds;
  server.route("/endless-chunked", endlessChunked);
  server.route("/huge-announced", hugeAnnounced);
  server.route("/stalled", stalled);
  const std::vector<const char*> paths = {
      // Read up to the cut, then dropped.
      "/endless-chunked",
      // 20 GiB announced: not read at all.
      "/huge-announced",
      // More announced than is ever read: not waited for.
      "/stalled",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    server.clearRequests();
    const Timed got = timedRun(getOf(server.url(path)));
    EXPECT_TRUE(got.result.ok());
    EXPECT_EQ(got.result.status, 200);
    EXPECT_EQ(std::string(got.result.body.begin(), got.result.body.end()),
              "final body");
    EXPECT_LT(got.seconds, kPromptSeconds);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].requestLine, "GET /final HTTP/1.1");
  }
}

// The body limit, the low-speed floor and the cancel flag hold on every hop
// of a chain, not on the final answer alone.
TEST(HttpTransportTest, LimitsHoldOverEveryHopOfARedirectChain) {
  constexpr std::uint64_t kLimit = 4000;
  FixtureServer server;
  const auto redirectTo = [](const std::string& target) {
    FixtureResponse moved = okResponse("moved");
    moved.status = 302;
    moved.reason = "Found";
    moved.headers = {{"Location", target}};
    return moved;
  };
  server.route("/chain", redirectTo("/chain-2"));
  server.route("/chain-2", redirectTo("/too-big"));
  // Chunked, so that the limit strikes as the body arrives.
  FixtureResponse tooBig = okResponse(std::string(10000, 'b'));
  tooBig.chunked = true;
  server.route("/too-big", tooBig);
  // 100 bytes a second: under the floor over any second.
  FixtureResponse drip = redirectTo("/too-big");
  drip.body = std::string(10, 'd');
  drip.bodyRepeat = 50;
  drip.repeatIntervalSeconds = 0.1;
  server.route("/drip", drip);
  FixtureResponse stalled = redirectTo("/too-big");
  stalled.body = std::string(10000, 's');
  stalled.fault = Fault::kStallAfterHeaders;
  stalled.stallSeconds = kServerStallSeconds;
  server.route("/stalled", stalled);
  server.route("/loop", redirectTo("/loop"));

  struct Case {
    const char* path;
    bool cancel;  // the flag is set 300 ms after the start
    bool tooLarge;
    std::size_t bodyBytes;
  };
  const std::vector<Case> cases = {
      // The final answer of a chain is cut at the limit.
      {"/chain", false, true, kLimit},
      // A redirect whose body drips is ended by the floor.
      {"/drip", false, false, 0},
      // A redirect whose body stalls is ended by the cancel flag.
      {"/stalled", true, false, 0},
      // Redirects without end: given up after ten.
      {"/loop", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::atomic<bool> cancel = false;
    HttpTransportRequest request = getOf(server.url(c.path));
    request.control.maxBodyBytes = kLimit;
    request.control.cancel = &cancel;
    request.lowSpeedWindow = milliseconds(1000);
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(milliseconds(300));
      cancel = true;
    });
    const Timed got = timedRun(request);
    canceller.join();
    EXPECT_EQ(got.result.failedPhase, TransferPhase::kReceive);
    EXPECT_EQ(got.result.report.cancelled, c.cancel);
    EXPECT_EQ(got.result.report.tooLarge, c.tooLarge);
    EXPECT_EQ(got.result.status, c.tooLarge ? 200 : 0);
    EXPECT_EQ(got.result.body.size(), c.bodyBytes);
    // The drip would take five seconds, the stall twenty.
    EXPECT_LT(got.seconds, c.cancel ? 1.3 : 4.0);
  }
}

// Each hop of a chain is a request of its own: a POST stays one only where
// browsers keep it, and what identifies the caller goes to the first
// origin (scheme, host and port) alone.
TEST(HttpTransportTest, FollowedHopsKeepTheMethodAndCredentialsRules) {
  FixtureServer server;
  FixtureServer other;  // another port: another origin
  const auto redirectTo = [](int status, const std::string& target) {
    FixtureResponse moved = okResponse("moved");
    moved.status = status;
    moved.reason = "Moved";
    moved.headers = {{"Location", target}};
    return moved;
  };
  server.route("/301", redirectTo(301, "/final"));
  server.route("/307", redirectTo(307, "/final"));
  server.route("/elsewhere", redirectTo(302, other.url("/final")));
  server.route("/final", okResponse("final"));
  other.route("/final", okResponse("final"));
  const std::vector<std::uint8_t> form = {'a', '=', '1'};

  struct Case {
    const char* path;
    const char* secondRequestLine;
    const char* secondBody;
    bool secondIdentified;  // credentials and Cookie line went along
  };
  const std::vector<Case> cases = {
      // 301, 302 and 303 turn a POST into a GET.
      {"/301", "GET /final HTTP/1.1", "", true},
      // 307 keeps the method and the body.
      {"/307", "POST /final HTTP/1.1", "a=1", true},
      {"/elsewhere", "GET /final HTTP/1.1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.clearRequests();
    other.clearRequests();
    HttpTransportRequest request = getOf(server.url(c.path));
    request.method = "POST";
    request.body = form;
    request.headerLines = {"Cookie: c=1", "X-Kept: 1"};
    request.serverCredentials = BasicCredentials{"user", "secret"};
    const HttpTransportResult result = performHttpTransport(request);
    EXPECT_EQ(result.status, 200);
    std::vector<RecordedRequest> requests = server.requests();
    for (const RecordedRequest& hop : other.requests()) {
      requests.push_back(hop);
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[0].header("Cookie"), "c=1");
    const RecordedRequest& second = requests[1];
    EXPECT_EQ(second.requestLine, c.secondRequestLine);
    EXPECT_EQ(second.body, c.secondBody);
    EXPECT_EQ(second.header("Authorization") != "", c.secondIdentified);
    EXPECT_EQ(second.header("Cookie"), c.secondIdentified ? "c=1" : "");
    EXPECT_EQ(second.header("X-Kept"), "1");
  }
}

TEST(HttpTransportTest, RefusesWhatCannotGoOnTheWire) {
  FixtureServer server;
  server.route("/x", okResponse("x"));
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headerLines;
  };
  const std::vector<Case> cases = {
      {"method with a blank", "GE T", {}},
      {"empty method", "", {}},
      {"line that would start another", "GET", {"A: 1\r\nInjected: 1"}},
      {"line without a colon", "GET", {"no colon"}},
      {"line without a name", "GET", {": value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTransportRequest request = getOf(server.url("/x"));
    request.method = c.method;
    request.headerLines = c.headerLines;
    EXPECT_EQ(performHttpTransport(request).failedPhase, TransferPhase::kSend);
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace lirabel::platform
