// The session layer over libcurl against the fixture server: address
// splitting, what goes out on the wire, and which step reports which kind of
// broken exchange.
#include "platform/http_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/unused_port.h"

namespace lirabel::platform {
namespace {

using lirabel::testing::Fault;
using lirabel::testing::FixtureResponse;
using lirabel::testing::FixtureServer;

// Every text of these tests is ASCII, which is the same in both forms.
std::u16string wide(std::string_view ascii) {
  // Each byte becomes one UTF-16 unit of the same value, which gives the right text only because
  // every input here is ASCII.
  return std::u16string(ascii.begin(), ascii.end());
}
std::string narrow(std::u16string_view ascii) {
  std::string text;
  for (char16_t unit : ascii) {
    // The check does not stop the test: a unit at or above 0x80 is reported and is still cut to
    // one byte and appended.
    EXPECT_LT(unit, 0x80) << "not ASCII";
    text += static_cast<char>(unit);
  }
  return text;
}

TEST(HttpSessionTest, CrackUrlGivesThePartsAsWritten) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    // These defaults matter only for the cases that crack; a refused address is never compared
    // against them.
    bool secure = false;
    const char* host = "";
    int port = 0;
    const char* path = "";
    const char* extra = "";
  };
  const std::vector<Case> cases = {
      // Query and fragment both belong to the extra information.
      {"query and fragment", "http://example.com/a/b?x=1&y=2#top", true, false,
       "example.com", 80, "/a/b", "?x=1&y=2#top"},
      // An https address without a port gets the scheme's default.
      {"https default port", "https://example.com/p", true, true, "example.com",
       443, "/p", ""},
      {"explicit port", "http://127.0.0.1:8080/", true, false, "127.0.0.1",
       8080, "/", ""},
      // No path at all: "/" and the query stays apart.
      {"query right after host", "http://example.com?x=1", true, false,
       "example.com", 80, "/", "?x=1"},
      // Dot segments are not resolved; the address is taken as written.
      {"dot segments kept", "http://example.com/a/../b", true, false,
       "example.com", 80, "/a/../b", ""},
      {"scheme in capitals", "HTTPS://example.com/", true, true, "example.com",
       443, "/", ""},
      {"empty", "", false},
      {"no scheme", "example.com/page", false},
      {"other scheme", "ftp://example.com/file", false},
      {"no host", "http://", false},
      // Spaces are taken as written; escaping them is the sending side's.
      {"space in path", "http://h/a b", true, false, "h", 80, "/a b", ""},
  };
  // One layer object serves every case, and crackUrl is called on it with no session opened.
  auto session = makeHttpSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlParts parts;
    // ASSERT rather than EXPECT, because a wrong success flag makes the part-by-part checks below
    // meaningless.
    ASSERT_EQ(session->crackUrl(wide(c.url), &parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.secure, c.secure);
    EXPECT_EQ(narrow(parts.host), c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(narrow(parts.path), c.path);
    EXPECT_EQ(narrow(parts.extraInfo), c.extra);
  }
}

TEST(HttpSessionTest, RefusesWhatItCannotDo) {
  auto layer = makeHttpSession();
  EXPECT_TRUE(layer->checkPlatform());
  // An access type of 7 is refused, and so is a named proxy given an empty proxy list.
  EXPECT_FALSE(layer->openSession(7, {}));
  EXPECT_FALSE(layer->openSession(kAccessTypeNamedProxy, {}));
  HttpHandle session = layer->openSession(kAccessTypeNoProxy, {});
  ASSERT_TRUE(session);
  // A negative timeout is refused for the whole call, even though the other three values are zero.
  EXPECT_FALSE(layer->setTimeouts(session, -2, 0, 0, 0));
  // An empty host is refused, yet port 1 on loopback still gives a handle: connecting fails only
  // later, at sendRequest, as the refused-connection case further down shows.
  EXPECT_FALSE(layer->connect(session, {}, 80));
  HttpHandle connection = layer->connect(session, wide("127.0.0.1"), 1);
  ASSERT_TRUE(connection);
  // A session handle where a connection belongs is not taken for one.
  EXPECT_FALSE(layer->openRequest(session, wide("GET"), wide("/"), 0));
  // Any request flag value other than 0 or the secure flag, here 1, is refused.
  EXPECT_FALSE(layer->openRequest(connection, wide("GET"), wide("/"), 1));
  HttpHandle request =
      layer->openRequest(connection, wide("GET"), wide("/"), 0);
  ASSERT_TRUE(request);
  // The disable option is refused with the value 8, and an option number the layer does not know
  // is refused outright.
  EXPECT_FALSE(layer->setOption(request, kOptionDisableFeature, 8));
  EXPECT_FALSE(layer->setOption(request, 12345, 1));
  // Authentication scheme 2 is not accepted, even with a valid target and non-empty credentials.
  EXPECT_FALSE(layer->setCredentials(request, kAuthTargetServer, 2, wide("u"),
                                     wide("p")));
  // The header block must be colon-separated lines joined by CRLF, and it must come with a known
  // modifier. A bare LF between lines is refused, and so is modifier 0.
  EXPECT_FALSE(
      layer->addRequestHeaders(request, wide("no colon"), kAddHeadersAdd));
  EXPECT_FALSE(
      layer->addRequestHeaders(request, wide("A: 1\nB: 2"), kAddHeadersAdd));
  EXPECT_FALSE(layer->addRequestHeaders(request, wide("A: 1"), 0));
  // Nothing was received yet.
  EXPECT_FALSE(layer->receiveResponse(request));
  std::u16string headers;
  // Raw headers exist only after receiveResponse has succeeded, so the query fails here.
  EXPECT_FALSE(layer->queryHeaders(request, kQueryRawHeadersCrlf, &headers));
  EXPECT_TRUE(layer->closeHandle(request));
  // A handle can be closed only once; the second close of the same handle fails.
  EXPECT_FALSE(layer->closeHandle(request));
}

// One exchange through the layer, step by step as a caller drives it.
struct Exchange {
  // The three step flags show how far the exchange got. When a step fails, every later field keeps
  // its default.
  bool sent = false;
  bool received = false;
  bool readFailed = false;
  std::string body;
  bool headersOk = false;
  std::string headers;
};

struct ExchangeSetup {
  std::string url;
  std::string method = "GET";
  std::string headerBlock;
  std::string body;
  int timeoutMs = 10000;
  int accessType = kAccessTypeNoProxy;
  std::string proxy;
  std::vector<std::pair<int, std::uint32_t>> options;
  // Index 0 holds the server pair and index 1 the proxy pair. A pair with an empty user is skipped
  // in run.
  std::vector<std::pair<std::string, std::string>>
      credentials;  // server, proxy
};

// run makes the calls in the order a caller must: crack, open session, timeouts, connect, open
// request, options, credentials, headers, send, receive, read, query headers, then close. It
// returns early when send or receive fails.
Exchange run(const ExchangeSetup& setup) {
  auto layer = makeHttpSession();
  Exchange result;
  UrlParts parts;
  EXPECT_TRUE(layer->crackUrl(wide(setup.url), &parts)) << setup.url;
  HttpHandle session = layer->openSession(setup.accessType, wide(setup.proxy));
  EXPECT_TRUE(session);
  // The one timeoutMs is passed for all four timeout slots.
  EXPECT_TRUE(layer->setTimeouts(session, setup.timeoutMs, setup.timeoutMs,
                                 setup.timeoutMs, setup.timeoutMs));
  HttpHandle connection = layer->connect(session, parts.host, parts.port);
  // The path and its query or fragment go together as the object name, so "/page?q=1" reaches the
  // request line unchanged.
  const std::u16string object = parts.path + parts.extraInfo;
  HttpHandle request =
      layer->openRequest(connection, wide(setup.method), object,
                         parts.secure ? kRequestFlagSecure : 0);
  EXPECT_TRUE(request);
  for (auto [option, value] : setup.options) {
    EXPECT_TRUE(layer->setOption(request, option, value));
  }
  for (std::size_t i = 0; i < setup.credentials.size(); ++i) {
    const auto& [user, password] = setup.credentials[i];
    // Skipping an empty user lets a test give proxy credentials alone by putting an empty pair
    // first.
    if (user.empty()) continue;
    EXPECT_TRUE(layer->setCredentials(
        request, i == 0 ? kAuthTargetServer : kAuthTargetProxy,
        kAuthSchemeBasic, wide(user), wide(password)));
  }
  // The block is added in a single call even when empty; most tests leave it empty and still
  // expect success.
  EXPECT_TRUE(layer->addRequestHeaders(request, wide(setup.headerBlock),
                                       kAddHeadersAdd));
  result.sent =
      layer->sendRequest(request, Bytes(setup.body.begin(), setup.body.end()));
  if (!result.sent) return result;
  result.received = layer->receiveResponse(request);
  if (!result.received) return result;
  while (true) {
    std::size_t available = 0;
    // A failed query and a zero count both end the loop, so a failure here reads the same as the
    // end of the body.
    if (!layer->queryDataAvailable(request, &available) || available < 1) {
      break;
    }
    std::vector<std::uint8_t> buffer(available);
    std::size_t read = 0;
    // readData may fill less than the buffer, so only the reported count of bytes is appended.
    if (!layer->readData(request, buffer.data(), buffer.size(), &read)) {
      result.readFailed = true;
      break;
    }
    result.body.append(buffer.begin(), buffer.begin() + read);
  }
  std::u16string raw;
  // The raw headers are queried after the body is drained, and after a failed read too, so tests
  // can check them in both cases.
  result.headersOk = layer->queryHeaders(request, kQueryRawHeadersCrlf, &raw);
  // narrow expects ASCII, which is why the decoding test below drives the layer itself instead of
  // calling run.
  result.headers = narrow(raw);
  // Handles are closed in the reverse order of opening: request, then connection, then session.
  EXPECT_TRUE(layer->closeHandle(request));
  EXPECT_TRUE(layer->closeHandle(connection));
  EXPECT_TRUE(layer->closeHandle(session));
  return result;
}

TEST(HttpSessionTest, SendsTheBlockAsComposedAndNothingElseButHost) {
  FixtureServer server;
  FixtureResponse page;
  page.headers = {{"Content-Encoding", "gzip"}, {"X-One", "1"}};
  // The explicit 18 covers the sixteen text characters and the two control bytes, the same length
  // the response's Content-Length reports below.
  page.body = std::string("not gzip at all \x01\x02", 18);
  server.route("/page", page);
  ExchangeSetup setup;
  setup.url = server.url("/page?q=1");
  // The block has an empty line in the middle and no final CRLF. The expected lines below show
  // that the empty line is dropped, the order is kept, only Host is added in front, and nothing
  // else is sent.
  setup.headerBlock =
      "Zeta: last-first\r\nAccept-Encoding: gbk, GB2312\r\n\r\nEmpty:\r\n"
      "Alpha: 1";
  Exchange got = run(setup);
  ASSERT_TRUE(got.received);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /page?q=1 HTTP/1.1");
  EXPECT_EQ(requests[0].headerLines,
            (std::vector<std::string>{
                "Host: 127.0.0.1:" + std::to_string(server.port()),
                "Zeta: last-first", "Accept-Encoding: gbk, GB2312",
                "Empty:", "Alpha: 1"}));
  // The body is handed out as it came, whatever its coding says.
  EXPECT_EQ(got.body, page.body);
  EXPECT_TRUE(got.headersOk);
  // The raw header text ends with the CRLF of its last line, with no blank line after it. The
  // fixture puts Content-Length after the route's own headers.
  EXPECT_EQ(got.headers,
            "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-One: 1\r\n"
            "Content-Length: 18\r\n");
}

TEST(HttpSessionTest, MethodsAndBodiesGoOutAsAsked) {
  struct Case {
    const char* method;
    const char* body;
    const char* requestLine;
    const char* contentLength;  // "" when the request has none
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET /m HTTP/1.1", ""},
      {"POST", "a=1&b=2", "POST /m HTTP/1.1", "7"},
      // An empty POST still frames its empty body.
      {"POST", "", "POST /m HTTP/1.1", "0"},
      {"PUT", "data", "PUT /m HTTP/1.1", "4"},
      {"DELETE", "", "DELETE /m HTTP/1.1", ""},
      {"OPTIONS", "", "OPTIONS /m HTTP/1.1", ""},
      {"HEAD", "", "HEAD /m HTTP/1.1", ""},
      // A body goes out with any method that is given one.
      {"GET", "xyz", "GET /m HTTP/1.1", "3"},
  };
  FixtureServer server;
  FixtureResponse page;
  page.body = "ok";
  server.route("/m", page);
  // One server serves every case; clearing its log first leaves exactly the one request this case
  // sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with body '" + c.body + "'");
    server.clearRequests();
    ExchangeSetup setup;
    setup.url = server.url("/m");
    setup.method = c.method;
    setup.body = c.body;
    setup.headerBlock = "X-Case: 1";
    Exchange got = run(setup);
    EXPECT_TRUE(got.received);
    // The route has a body, but a HEAD answer carries none, so nothing is read.
    EXPECT_EQ(got.body, std::string(c.method) == "HEAD" ? "" : "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, c.requestLine);
    EXPECT_EQ(requests[0].header("Content-Length"), c.contentLength);
    // Neither a Content-Type nor an Expect line is added, whatever the body or method.
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[0].header("Expect"), "");
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(HttpSessionTest, LongBodyArrivesWholeInPieces) {
  FixtureServer server;
  FixtureResponse big;
  // Sixteen characters plus one zero byte make 17 bytes; repeated 40000 times, that is 680000.
  big.body = std::string("0123456789abcdef") + std::string(1, '\0');
  big.bodyRepeat = 40000;  // 680000 bytes, a zero byte in every piece
  big.chunked = true;
  server.route("/big", big);
  ExchangeSetup setup;
  setup.url = server.url("/big");
  Exchange got = run(setup);
  ASSERT_TRUE(got.received);
  EXPECT_FALSE(got.readFailed);
  std::string expected;
  for (int i = 0; i < big.bodyRepeat; ++i) expected += big.body;
  // The sizes are compared first so that a mismatch reports two lengths; the whole-body check uses
  // EXPECT_TRUE so that 680000 bytes are not printed.
  EXPECT_EQ(got.body.size(), expected.size());
  EXPECT_TRUE(got.body == expected);
}

TEST(HttpSessionTest, RawHeadersAreThoseOfTheFinalResponse) {
  FixtureServer server;
  FixtureResponse moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", "/final"}};
  moved.body = "moved";
  FixtureResponse final;
  final.headers = {{"X-Final", "yes"}};
  final.body = "arrived";
  server.route("/start", moved);
  server.route("/final", final);

  ExchangeSetup follow;
  follow.url = server.url("/start");
  Exchange got = run(follow);
  // Redirects are followed by default, so both the body and the raw headers belong to the 200
  // answer of the target.
  EXPECT_EQ(got.body, "arrived");
  EXPECT_EQ(got.headers,
            "HTTP/1.1 200 OK\r\nX-Final: yes\r\nContent-Length: 7\r\n");

  // This copy differs only in the option that turns redirects off, so the 302 itself becomes the
  // answer.
  ExchangeSetup stay = follow;
  stay.options = {{kOptionDisableFeature, kDisableRedirects}};
  got = run(stay);
  EXPECT_EQ(got.body, "moved");
  EXPECT_EQ(got.headers,
            "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 5\r\n");
}

std::string hexUnits(std::u16string_view text) {
  std::string out;
  char buffer[8];
  for (char16_t unit : text) {
    // Each unit prints as a space and four hex digits; a char16_t never needs more than four, so
    // the 8-byte buffer holds the six characters and the terminating zero.
    std::snprintf(buffer, sizeof buffer, " %04X", unsigned(unit));
    out += buffer;
  }
  return out;
}

// Response header bytes are read as UTF-8 when the whole block is UTF-8,
// else as GBK.
TEST(HttpSessionTest, RawHeadersDecodeAsUtf8OrElseGbk) {
  struct Case {
    const char* name;
    std::string value;
    std::u16string expected;
  };
  // The first two cases are expected to decode to the same two units, one from each encoding.
  const std::vector<Case> cases = {
      {"UTF-8", "\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"GBK", "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
      // A UTF-8 character cut short makes the block GBK as a whole.
      {"cut UTF-8", "\xE4\xB8", u"\u6D93"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh server and layer, so one raw answer cannot leak into the next case.
    FixtureServer server;
    FixtureResponse response;
    // The raw answer goes out byte for byte, so the non-ASCII header bytes reach the layer
    // untouched.
    response.raw = "HTTP/1.1 200 OK\r\nX-Name: " + c.value +
                   "\r\nContent-Length: 0\r\n\r\n";
    server.route("/", response);
    auto layer = makeHttpSession();
    UrlParts parts;
    ASSERT_TRUE(layer->crackUrl(wide(server.url("/")), &parts));
    HttpHandle session = layer->openSession(kAccessTypeNoProxy, {});
    HttpHandle connection = layer->connect(session, parts.host, parts.port);
    HttpHandle request =
        layer->openRequest(connection, wide("GET"), parts.path, 0);
    // An empty body, since only the decoding of the answer's headers is under test.
    ASSERT_TRUE(layer->sendRequest(request, {})) << c.name;
    ASSERT_TRUE(layer->receiveResponse(request)) << c.name;
    std::u16string raw;
    ASSERT_TRUE(layer->queryHeaders(request, kQueryRawHeadersCrlf, &raw));
    // On failure the raw headers are printed as hex units, because the text itself may not print
    // readably.
    EXPECT_NE(raw.find(u"X-Name: " + c.expected + u"\r\n"),
              std::u16string::npos)
        << c.name << ":" << hexUnits(raw);
  }
}

TEST(HttpSessionTest, CookieStoreOnlyWithTheEnableOption) {
  FixtureServer server;
  FixtureResponse setter;
  setter.status = 302;
  setter.reason = "Found";
  // The cookie is set on a redirect, so it can only show up on the follow-up request to /next.
  setter.headers = {{"Set-Cookie", "sid=42; Path=/"}, {"Location", "/next"}};
  FixtureResponse next;
  next.body = "done";
  server.route("/login", setter);
  server.route("/next", next);
  struct Case {
    const char* name;
    std::pair<int, std::uint32_t> option;
    const char* cookieOnSecondHop;
  };
  const std::vector<Case> cases = {
      {"cookies off", {kOptionDisableFeature, kDisableCookies}, ""},
      {"enable option", {kOptionEnableFeature, kEnableCookieStore}, "sid=42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    ExchangeSetup setup;
    setup.url = server.url("/login");
    setup.options = {c.option};
    Exchange got = run(setup);
    EXPECT_EQ(got.body, "done");
    auto requests = server.requests();
    // Exactly two requests are expected: the one to /login and the followed one to /next.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), c.cookieOnSecondHop);
  }
}

TEST(HttpSessionTest, BasicCredentialsGoToTheirTarget) {
  FixtureServer server;
  FixtureResponse page;
  page.body = "x";
  server.route("/auth", page);
  ExchangeSetup setup;
  setup.url = server.url("/auth");
  setup.credentials = {{"user", "secret"}};
  Exchange got = run(setup);
  EXPECT_TRUE(got.received);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Basic credentials go out with the first request, without waiting for a challenge; the route
  // answers 200 and only one request is recorded.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(requests[0].header("Proxy-Authorization"), "");
}

TEST(HttpSessionTest, NamedProxyCarriesThePlainRequest) {
  FixtureServer origin;  // never reached: the proxy answers
  FixtureServer proxy;
  FixtureResponse page;
  page.body = "via proxy";
  proxy.route("/p", page);
  struct Case {
    const char* name;
    std::string list;
    bool viaProxy;
  };
  // Each proxy list below points at this address, either for one scheme or, with no scheme prefix,
  // for all of them.
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::vector<Case> cases = {
      {"entry for http", "http=" + at, true},
      {"entry for every scheme", at, true},
      // Only an https entry: a plain address goes direct.
      {"entry for https only", "https=" + at, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clearRequests();
    origin.clearRequests();
    ExchangeSetup setup;
    setup.url = origin.url("/p");
    setup.accessType = kAccessTypeNamedProxy;
    setup.proxy = c.list;
    // The empty first pair skips server credentials, so only the proxy pair is set.
    setup.credentials = {{"", ""}, {"pu", "pp"}};
    Exchange got = run(setup);
    EXPECT_TRUE(got.received);
    // The log that must hold the single request depends on whether the proxy should have carried
    // it.
    auto seen = c.viaProxy ? proxy.requests() : origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    if (c.viaProxy) {
      EXPECT_EQ(got.body, "via proxy");
      // A request sent through the proxy names the full origin address in its request line.
      EXPECT_EQ(seen[0].requestLine, "GET " + origin.url("/p") + " HTTP/1.1");
      EXPECT_EQ(seen[0].header("Proxy-Authorization"), "Basic cHU6cHA=");
    } else {
      EXPECT_EQ(seen[0].requestLine, "GET /p HTTP/1.1");
    }
  }
}

TEST(HttpSessionTest, SecureAddressThroughProxyAsksForATunnel) {
  FixtureServer proxy;  // refuses the tunnel with its 404
  ExchangeSetup setup;
  // Nothing needs to listen on port 9, because only the proxy is contacted, to ask for a tunnel.
  setup.url = "https://127.0.0.1:9/x";
  setup.accessType = kAccessTypeNamedProxy;
  setup.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  Exchange got = run(setup);
  // The refused tunnel is reported by sendRequest, so receiving is never tried.
  EXPECT_FALSE(got.sent);
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "CONNECT 127.0.0.1:9 HTTP/1.1");
}

// Where an exchange breaks off decides which step reports it.
TEST(HttpSessionTest, EachBreakIsReportedByItsStep) {
  FixtureServer server;
  FixtureResponse closes;
  closes.fault = Fault::kCloseBeforeResponse;
  FixtureResponse resets;
  resets.body = std::string(4000, 'r');
  resets.fault = Fault::kResetAfterHeaders;
  FixtureResponse slow;
  // The four-second delay is well past the one-second limit set in the loop.
  slow.delaySeconds = 4;
  FixtureResponse stalls;
  stalls.body = std::string(4000, 's');
  stalls.fault = Fault::kStallAfterHeaders;
  stalls.stallSeconds = 6;
  server.route("/closes", closes);
  server.route("/resets", resets);
  server.route("/slow", slow);
  server.route("/stalls", stalls);
  // A loopback port with nothing listening, so the connection attempt is refused.
  const int closedPort = lirabel::testing::unusedLoopbackPort();
  struct Case {
    const char* name;
    std::string url;
    std::string method;
    bool sent, received, readFailed;
    std::size_t bodyBytes;
  };
  const std::vector<Case> cases = {
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(closedPort) + "/", "GET", false,
       false, false, 0},
      {"closed without an answer", server.url("/closes"), "POST", true, false,
       false, 0},
      // Half the body, then a reset: the read that meets it fails.
      {"reset in the body", server.url("/resets"), "GET", true, true, true,
       2000},
      // The answer takes longer than the idle limit of one second.
      {"no answer in time", server.url("/slow"), "GET", true, false, false, 0},
      {"silence in the body", server.url("/stalls"), "GET", true, true, true,
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeSetup setup;
    setup.url = c.url;
    setup.method = c.method;
    // Only the POST case carries a body, so the server closes on a request that has one.
    setup.body = c.method == "POST" ? "k=v" : "";
    // One second for all four timeouts, short enough that the slow and stalled routes break off.
    setup.timeoutMs = 1000;
    Exchange got = run(setup);
    EXPECT_EQ(got.sent, c.sent);
    EXPECT_EQ(got.received, c.received);
    EXPECT_EQ(got.readFailed, c.readFailed);
    // 2000 bytes is half of the 4000-byte body, the part sent before the reset or the stall.
    EXPECT_EQ(got.body.size(), c.bodyBytes);
    if (c.received) {
      EXPECT_TRUE(got.headersOk);
      // After a failed read the headers of the 200 answer are still there; only the status line is
      // compared.
      EXPECT_EQ(got.headers.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    }
  }
}

TEST(HttpSessionTest, UntrustedCertificateFailsTheSend) {
  // The fixture's self-signed certificate is checked like any other.
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "/lirabel_web2_cert.pem";
  const std::string key = dir + "/lirabel_web2_key.pem";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // Without a working openssl there is no certificate, and the test is skipped.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no openssl";
  // Given a certificate and key, the fixture answers over TLS, which is why its address below is
  // built with the https scheme.
  FixtureServer server({"--cert", cert, "--key", key});
  FixtureResponse page;
  page.body = "secret";
  server.route("/s", page);
  ExchangeSetup setup;
  setup.url = server.url("/s", "https");
  Exchange got = run(setup);
  // Certificate checking stays on. The self-signed certificate fails it, so sendRequest reports
  // the failure, and the handshake ends before any HTTP request reaches the fixture.
  EXPECT_FALSE(got.sent);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace lirabel::platform
