// The request component over the transport, against the fixture server on
// 127.0.0.1.
#include "platform/http_request_component.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"

namespace lirabel::platform {
namespace {

using lirabel::testing::Fault;
using lirabel::testing::FixtureResponse;
using lirabel::testing::FixtureServer;
using lirabel::testing::okResponse;
using lirabel::testing::RecordedRequest;
using Seconds = std::chrono::duration<double>;

// Copies the bytes into a string so that a body can be compared with a string literal in
// EXPECT_EQ.
std::string asString(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Each test asks the factory for a fresh component under the one name it accepts; a null result
// marks the test failed, but is still returned to the caller.
std::unique_ptr<HttpRequestComponent> makeRequest() {
  auto request = createHttpRequestComponent(kHttpRequestComponentName);
  EXPECT_NE(request, nullptr);
  return request;
}

class HttpRequestComponentTest : public ::testing::Test {
 protected:
  FixtureServer server_;

  // The newest request the server recorded, which is the one the test has just sent. When none was
  // recorded, the test is marked failed and a default-built record comes back, so later checks
  // fail on its empty fields instead of indexing an empty vector.
  RecordedRequest lastRequest() {
    std::vector<RecordedRequest> requests = server_.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest() : requests.back();
  }
};

// The expected lines start with Host, which the component adds itself, followed by the caller's
// headers in the order they were set.
TEST_F(HttpRequestComponentTest, SendsExactlyTheHeadersSetInOrder) {
  server_.route("/h", okResponse("x"));
  auto request = makeRequest();
  request->open("GET", server_.url("/h"));
  request->setRequestHeader("Zeta", "1");
  request->setRequestHeader("alpha", "two words");
  // An empty value still goes out, as "X-Empty:" with no blank after the colon.
  request->setRequestHeader("X-Empty", "");
  // Neither of these can form a header line of its own.
  request->setRequestHeader("", "nameless");
  request->setRequestHeader("Bad Name", "1");
  // The CR LF would start a second header line. The whole header is dropped, so no "Injected" line
  // reaches the server.
  request->setRequestHeader("X-Split", "a\r\nInjected: 1");
  // Set after the three refused headers, this one still arrives: a refusal drops only its own
  // header.
  request->setRequestHeader("Middle", "3");
  request->send(std::string_view());

  EXPECT_EQ(request->status(), 200);
  const std::vector<std::string> expected = {
      "Host: 127.0.0.1:" + std::to_string(server_.port()),
      "Zeta: 1",
      "alpha: two words",
      "X-Empty:",
      "Middle: 3",
  };
  EXPECT_EQ(lastRequest().headerLines, expected);
}

// The caller's Content-Type and Accept each appear once, in the places they were set.
// Content-Length, 3 for the three body bytes, follows them.
TEST_F(HttpRequestComponentTest, CallersOwnAcceptAndContentTypeAreKept) {
  server_.route("/p", okResponse("x"));
  auto request = makeRequest();
  request->open("PUT", server_.url("/p"));
  request->setRequestHeader("Content-Type", "text/plain");
  request->setRequestHeader("Accept", "text/html");
  request->send(std::vector<std::uint8_t>{'a', 'b', 'c'});
  RecordedRequest recorded = lastRequest();
  EXPECT_EQ(recorded.requestLine, "PUT /p HTTP/1.1");
  const std::vector<std::string> expected = {
      "Host: 127.0.0.1:" + std::to_string(server_.port()),
      "Content-Type: text/plain",
      "Accept: text/html",
      "Content-Length: 3",
  };
  EXPECT_EQ(recorded.headerLines, expected);
  EXPECT_EQ(recorded.body, "abc");
}

// The answer mixes a repeated name, a header with no blank after its colon, and a folded
// continuation line.
TEST_F(HttpRequestComponentTest, ResponseHeadersOneLinePerHeader) {
  FixtureResponse response;
  response.raw =
      "HTTP/1.1 201 Created\r\n"
      "Set-Cookie: a=1; path=/\r\n"
      "Set-Cookie: b=2\r\n"
      "X-Tight:value\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "Content-Length: 4\r\n"
      "\r\n"
      "body";
  server_.route("/r", response);
  auto request = makeRequest();
  request->open("GET", server_.url("/r"));
  request->send(std::string_view());
  EXPECT_EQ(request->status(), 201);
  // The status line is left out and there is no trailing CR LF. Both Set-Cookie lines are kept
  // apart, X-Tight gains a blank after its colon, and the folded line is joined to its header with
  // one space.
  EXPECT_EQ(request->getAllResponseHeaders(),
            "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\nX-Tight: "
            "value\r\nX-Folded: one two\r\nContent-Length: 4");
  EXPECT_EQ(asString(request->takeResponseBody()), "body");
}

// 301 repeats of 1000 bytes make 301000. A capacity equal to the size shows the buffer was
// reserved once, not grown. The empty second take shows that taking moves the body out.
TEST_F(HttpRequestComponentTest, BodyIsReceivedIntoItsReservedBufferAndTaken) {
  // An odd size that growth by doubling would never land on exactly.
  const std::string piece(1000, 'z');
  FixtureResponse response;
  response.body = piece;
  response.bodyRepeat = 301;
  server_.route("/big", response);
  auto request = makeRequest();
  request->open("GET", server_.url("/big"));
  request->send(std::string_view());
  std::vector<std::uint8_t> taken = request->takeResponseBody();
  ASSERT_EQ(taken.size(), 301000u);
  EXPECT_EQ(taken.capacity(), 301000u)
      << "the buffer was sized from Content-Length up front";
  EXPECT_TRUE(request->takeResponseBody().empty());
}

// The chunk framing is removed, and only the sixteen body bytes remain.
TEST_F(HttpRequestComponentTest, ChunkedBodyArrivesWhole) {
  FixtureResponse response = okResponse("0123456789abcdef");
  response.chunked = true;
  server_.route("/c", response);
  auto request = makeRequest();
  request->open("GET", server_.url("/c"));
  request->send(std::string_view());
  EXPECT_EQ(asString(request->takeResponseBody()), "0123456789abcdef");
}

// The cases check kOptionEnableRedirects: unset, the 301 to /to is followed; set to 0, the 301
// itself comes back; set to 1, it is followed.
TEST_F(HttpRequestComponentTest, RedirectOption) {
  FixtureResponse moved;
  moved.status = 301;
  moved.reason = "Moved Permanently";
  moved.headers = {{"Location", "/to"}};
  server_.route("/from", moved);
  server_.route("/to", okResponse("there"));

  struct Case {
    const char* name;
    bool setOption;
    int value;
    int expectedStatus;
  };
  const std::vector<Case> cases = {
      {"followed by default", false, 0, 200},
      {"option 6 set to 0 returns the redirect", true, 0, 301},
      {"option 6 set to 1 follows", true, 1, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest();
    request->open("GET", server_.url("/from"));
    if (c.setOption) request->setOption(kOptionEnableRedirects, c.value);
    request->send(std::string_view());
    EXPECT_EQ(request->status(), c.expectedStatus);
  }
}

// A 303 turns the POST into a GET on /done. The server records exactly two requests, and the
// second one carries no body.
TEST_F(HttpRequestComponentTest, PostRedirectedBy303BecomesGet) {
  FixtureResponse seeOther;
  seeOther.status = 303;
  seeOther.reason = "See Other";
  seeOther.headers = {{"Location", "/done"}};
  server_.route("/form", seeOther);
  server_.route("/done", okResponse("done"));
  auto request = makeRequest();
  request->open("POST", server_.url("/form"));
  request->send(std::string_view("a=1"));
  EXPECT_EQ(asString(request->takeResponseBody()), "done");
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].requestLine, "POST /form HTTP/1.1");
  EXPECT_EQ(requests[1].requestLine, "GET /done HTTP/1.1");
  EXPECT_EQ(requests[1].body, "");
}

// After a success, the same object is opened again and sent to a route that resets the connection
// after its headers.
TEST_F(HttpRequestComponentTest, AFailedSendLeavesNothingBehind) {
  server_.route("/ok", okResponse("fine"));
  FixtureResponse broken = okResponse(std::string(10000, 'b'));
  broken.fault = Fault::kResetAfterHeaders;
  server_.route("/broken", broken);
  auto request = makeRequest();
  request->open("GET", server_.url("/ok"));
  request->send(std::string_view());
  ASSERT_EQ(request->status(), 200);

  request->open("GET", server_.url("/broken"));
  request->send(std::string_view());
  // Status 0 with no body and no headers: nothing is left from the broken answer, and nothing from
  // the earlier 200 either.
  EXPECT_EQ(request->status(), 0);
  EXPECT_TRUE(request->takeResponseBody().empty());
  EXPECT_EQ(request->getAllResponseHeaders(), "");
}

// Sending before any open, and after an open with async set, both leave status 0. The empty
// request list proves neither attempt reached the network.
TEST_F(HttpRequestComponentTest, SendWithoutOpenOrAsyncOpenFails) {
  server_.route("/x", okResponse("x"));
  auto request = makeRequest();
  request->send(std::string_view());
  EXPECT_EQ(request->status(), 0);
  request->open("GET", server_.url("/x"), /*async=*/true);
  request->send(std::string_view());
  EXPECT_EQ(request->status(), 0);
  EXPECT_TRUE(server_.requests().empty());
}

// Both responses take 20 s on the server's side: one before it answers at all, the other in
// silence after its headers.
TEST_F(HttpRequestComponentTest, IdleLimitStrikesWhenNothingArrives) {
  struct Case {
    const char* name;
    FixtureResponse response;
  };
  FixtureResponse late = okResponse("late");
  late.delaySeconds = 20;
  FixtureResponse stalled = okResponse(std::string(1000, 's'));
  stalled.fault = Fault::kStallAfterHeaders;
  stalled.stallSeconds = 20;
  for (const Case& c : std::vector<Case>{{"no answer yet", late},
                                         {"silence mid-body", stalled}}) {
    SCOPED_TRACE(c.name);
    server_.route("/slow", c.response);
    auto request = makeRequest();
    // All four limits are 1000 ms. Whichever one applies here, it is far below the server's 20 s.
    request->setTimeouts(1000, 1000, 1000, 1000);
    request->open("GET", server_.url("/slow"));
    const auto start = std::chrono::steady_clock::now();
    request->send(std::string_view());
    const Seconds took = std::chrono::steady_clock::now() - start;
    // A timed-out send reports status 0 and keeps no partial body.
    EXPECT_EQ(request->status(), 0);
    EXPECT_TRUE(request->takeResponseBody().empty());
    // Far below the server's 20 s: the limit struck, not the server.
    EXPECT_LT(took.count(), 10.0);
  }
}

// The trickle sends 8 pieces of 5 bytes, 40 bytes in all. Each gap of 0.5 s is under the 1.5 s
// limit, while the whole transfer is longer, so the limit must count silence rather than total
// time.
TEST_F(HttpRequestComponentTest, SteadyTransferLongerThanTheIdleLimitArrives) {
  // Eight pieces half a second apart: 3.5 s in all against a 1.5 s limit.
  FixtureResponse trickle = okResponse("piece");
  trickle.bodyRepeat = 8;
  trickle.repeatIntervalSeconds = 0.5;
  server_.route("/trickle", trickle);
  auto request = makeRequest();
  request->setTimeouts(1500, 1500, 1500, 1500);
  request->open("GET", server_.url("/trickle"));
  request->send(std::string_view());
  EXPECT_EQ(request->status(), 200);
  EXPECT_EQ(request->takeResponseBody().size(), 40u);
}

// Only the fixture server is named as the proxy; the origin server exists only to supply a host
// and port.
TEST_F(HttpRequestComponentTest, TunnelledRequestCarriesCredentialsOnConnect) {
  // The fixture server is no real proxy: it records the CONNECT and refuses
  // it with a 404, which fails the request like any proxy refusal.
  FixtureServer origin;
  auto request = makeRequest();
  request->setProxy(kProxySettingNamed,
                    "127.0.0.1:" + std::to_string(server_.port()));
  // With the https scheme, the request goes through the proxy as a CONNECT to the origin's
  // address.
  request->open("GET", origin.url("/secure", "https"));
  request->setRequestHeader("Proxy-Authorization", "Basic dTpw");
  request->setRequestHeader("Accept", "*/*");
  request->send(std::string_view());
  EXPECT_EQ(request->status(), 0);
  EXPECT_TRUE(request->takeResponseBody().empty());
  // The last request the proxy side recorded is the CONNECT itself. It carries Proxy-Authorization
  // but not the Accept header meant for the origin.
  RecordedRequest connect = lastRequest();
  EXPECT_EQ(connect.requestLine,
            "CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1");
  EXPECT_EQ(connect.header("Proxy-Authorization"), "Basic dTpw");
  EXPECT_EQ(connect.header("Accept"), "")
      << "the server's headers do not go to the proxy";
  EXPECT_TRUE(origin.requests().empty());
}

// The factory returns null for any name other than kHttpRequestComponentName.
TEST(HttpRequestComponentFactoryTest, OnlyTheKnownNameMakesAnObject) {
  EXPECT_EQ(createHttpRequestComponent("Some.Other.Component"), nullptr);
  EXPECT_NE(createHttpRequestComponent(kHttpRequestComponentName), nullptr);
}

}  // namespace
}  // namespace lirabel::platform
