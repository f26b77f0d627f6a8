// WebSessionRequest against the fixture server, through the real session
// layer, with a decorator that writes down every call to the layer and can
// make any one of them fail.
#include "web/web_session_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_pump.h"
#include "tests/support/fixture_server.h"
#include "tests/support/scoped_event_pump.h"
#include "tests/support/unused_port.h"
#include "tests/web/faulty_http_session.h"
#include "text/codepage.h"

namespace lirabel {
namespace {

using testing::Fault;
using testing::FaultyHttpSession;
using testing::FixtureResponse;
using testing::FixtureServer;
using testing::PumpCounter;

// The five lines the request adds when default headers apply. They are expected in this order in
// the block handed to the layer, and on the wire right after the Host line.
constexpr const char* kDefaultLines[] = {
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; "
    "Trident/5.0)",
    "Accept: text/html, application/xhtml+xml, */*",
    "Accept-Encoding: gbk, GB2312",
    "Accept-Language: zh-cn",
    "Cache-Control: no-cache",
};
// The line that only POST adds. HeaderBlockComposition expects it between the fourth and fifth
// default lines, not at the end.
constexpr const char* kContentTypeLine =
    "Content-Type: application/x-www-form-urlencoded";

// Puts CR LF between lines but not after the last, then appends tail. For example, {"A: 1", "B:
// 2"} with tail "\r\n" gives "A: 1\r\nB: 2\r\n", and an empty vector gives just the tail.
std::string joined(const std::vector<std::string>& lines,
                   const std::string& tail = "") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out + tail;
}

// A copy in a vector, so cases can erase or insert lines without touching the array.
std::vector<std::string> defaults() {
  return {std::begin(kDefaultLines), std::end(kDefaultLines)};
}

// Expected texts are written in UTF-8 here. The request produces them through utf8ToLocal, so they
// are converted the same way before comparing.
std::string local(const std::string& utf8) {
  return utf8ToLocal(Bytes(utf8.begin(), utf8.end()));
}

// Every output given, preset to a value that shows whether it was written.
struct Outputs {
  // Left empty, unlike the other members, because it is also an input. A non-empty value changes
  // the cookie option and adds a Cookie line.
  Text cookies;
  // "keep" and {'k'} are never valid results, so any write by the request shows up as a changed
  // value.
  Text returnedCookies = "keep";
  Text responseHeaders = "keep";
  Text location = "keep";
  Text statusText = "keep";
  Bytes responseBytes = {'k'};

  // Points every output of the options at these members. The Outputs object must outlive the
  // request. setUp may fill cookies first, so it is called after setUp in the error table.
  void attach(WebSessionRequestOptions& o) {
    o.cookies = &cookies;
    o.returnedCookies = &returnedCookies;
    o.responseHeaders = &responseHeaders;
    o.location = &location;
    o.statusText = &statusText;
    o.responseBytes = &responseBytes;
  }
};

class WebSessionRequestTest : public ::testing::Test {
 protected:
  // real_ must be built before layer_, which wraps *real_. The declaration order of the members
  // below is what guarantees this. Every test can rely on /page answering with an HTML body.
  WebSessionRequestTest() : real_(platform::makeHttpSession()), layer_(*real_) {
    FixtureResponse page;
    page.headers = {{"Content-Type", "text/html"}};
    page.body = "<html>page</html>";
    server_.route("/page", page);
  }

  // The header block as handed to the layer.
  std::string sentBlock() {
    auto calls = layer_.callsStartingWith("addRequestHeaders ");
    if (calls.empty()) return "<none>";
    const std::string prefix =
        "addRequestHeaders " + std::to_string(platform::kAddHeadersAdd) + " ";
    // Cuts "addRequestHeaders <kAddHeadersAdd> " off the record, leaving only the block text.
    return calls.back().substr(prefix.size());
  }

  FixtureServer server_;
  std::unique_ptr<platform::HttpSession> real_;
  // Records every call made through it for the fixture's lifetime. Loops that need a clean record
  // per case build their own FaultyHttpSession over *real_ instead.
  FaultyHttpSession layer_;
};

// With only statusText set, the server still sees Host followed by the five defaults. The layer
// receives the same five lines without Host, which it adds itself.
TEST_F(WebSessionRequestTest, AddressAloneSendsTheFiveDefaultLines) {
  Text status;
  WebSessionRequestOptions o;
  o.statusText = &status;
  EXPECT_EQ(WebSessionRequest(layer_, server_.url("/page"), o),
            "<html>page</html>");
  EXPECT_EQ(status, "200 OK");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /page HTTP/1.1");
  std::vector<std::string> expected = {"Host: 127.0.0.1:" +
                                       std::to_string(server_.port())};
  for (const char* line : kDefaultLines) expected.push_back(line);
  EXPECT_EQ(requests[0].headerLines, expected);
  EXPECT_EQ(sentBlock(), joined(defaults()));
  // Automatic cookies off, 30 s for every phase, no proxy.
  EXPECT_EQ(layer_.callsStartingWith("setOption"),
            (std::vector<std::string>{"setOption 63 1"}));
  EXPECT_EQ(layer_.callsStartingWith("setTimeouts"),
            (std::vector<std::string>{"setTimeouts 30000 30000 30000 30000"}));
  EXPECT_EQ(layer_.callsStartingWith("openSession"),
            (std::vector<std::string>{"openSession 1 "}));
  // Three handles closed. That is the same count the error table expects once openRequest has
  // succeeded.
  EXPECT_EQ(layer_.callsStartingWith("closeHandle").size(), 3u);
}

// The overload without a layer argument still reaches the fixture server, and it makes exactly one
// request.
TEST_F(WebSessionRequestTest, PublicEntryUsesTheRealLayer) {
  EXPECT_EQ(WebSessionRequest(server_.url("/page")), "<html>page</html>");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Each case uses a fresh layer and a cleared server, so the single openRequest record and
// requests[0] belong to that case alone.
TEST_F(WebSessionRequestTest, MethodCodes) {
  struct Case {
    int code;
    const char* method;
  };
  const std::vector<Case> cases = {
      {0, "GET"},
      {1, "POST"},
      {2, "HEAD"},
      {3, "PUT"},
      {4, "OPTIONS"},
      {5, "DELETE"},
      {6, "TRACE"},
      {7, "CONNECT"},
      // Codes outside 0 to 7 are GET and raise no error.
      {8, "GET"},
      {-1, "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("method code " + std::to_string(c.code));
    FaultyHttpSession layer(*real_);
    server_.clearRequests();
    Text status;
    WebSessionRequestOptions o;
    o.method = c.code;
    o.statusText = &status;
    WebSessionRequest(layer, server_.url("/page"), o);
    EXPECT_EQ(status, "200 OK");
    // The recorded call carries the method name chosen from the code. It is followed by the path
    // and a trailing 0.
    EXPECT_EQ(layer.callsStartingWith("openRequest "),
              (std::vector<std::string>{std::string("openRequest ") + c.method +
                                        " /page 0"}));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The verb is the request line up to its first space.
    EXPECT_EQ(
        requests[0].requestLine.substr(0, requests[0].requestLine.find(' ')),
        c.method);
    // Only POST gets the form Content-Type line.
    EXPECT_EQ(requests[0].header("Content-Type"),
              c.code == 1 ? "application/x-www-form-urlencoded" : "");
  }
}

// Positive seconds are multiplied by 1000 for all four phases, and zero or negative seconds fall
// back to 30000 ms. 3000000 × 1000 = 3,000,000,000 exceeds 2147483647, so the value is clamped to
// that maximum.
TEST_F(WebSessionRequestTest, TimeoutMapping) {
  struct Case {
    int seconds;
    const char* call;
  };
  const std::vector<Case> cases = {
      {5, "setTimeouts 5000 5000 5000 5000"},
      {0, "setTimeouts 30000 30000 30000 30000"},
      {-1, "setTimeouts 30000 30000 30000 30000"},
      // Far too many seconds still gives the longest limit, not an overflow.
      {3000000, "setTimeouts 2147483647 2147483647 2147483647 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    FaultyHttpSession layer(*real_);
    WebSessionRequestOptions o;
    o.timeoutSeconds = c.seconds;
    EXPECT_EQ(WebSessionRequest(layer, server_.url("/page"), o),
              "<html>page</html>");
    EXPECT_EQ(layer.callsStartingWith("setTimeouts"),
              (std::vector<std::string>{c.call}));
  }
}

// A second fixture server plays the proxy. It answers /page itself, so a body of "from the proxy"
// proves the request went through it.
TEST_F(WebSessionRequestTest, ProxyStringForHttpAndHttps) {
  FixtureServer proxy;
  FixtureResponse viaProxy;
  viaProxy.body = "from the proxy";
  proxy.route("/page", viaProxy);
  // Host and port of the proxy. The expected session calls wrap it in different forms for http and
  // https targets.
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());

  // A plain address: the "http=" form, and the proxy carries the request.
  {
    FaultyHttpSession layer(*real_);
    WebSessionRequestOptions o;
    o.proxy = at;
    EXPECT_EQ(WebSessionRequest(layer, server_.url("/page"), o),
              "from the proxy");
    // With a proxy the first number in openSession is 3; without one it is 1.
    EXPECT_EQ(layer.callsStartingWith("openSession"),
              (std::vector<std::string>{"openSession 3 http=" + at}));
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Through a proxy, the request line carries the full address rather than just the path. The
    // origin server sees nothing.
    EXPECT_EQ(seen[0].requestLine, "GET " + server_.url("/page") + " HTTP/1.1");
    EXPECT_TRUE(server_.requests().empty());
  }
  // A secure address: the text itself; the proxy is asked for a tunnel,
  // which the fixture refuses, so sending fails.
  {
    proxy.clearRequests();
    FaultyHttpSession layer(*real_);
    Text status;
    WebSessionRequestOptions o;
    o.proxy = at;
    o.statusText = &status;
    // The https scheme is put on the plain fixture port. It is never reached, because the tunnel
    // request is refused first.
    const std::string secureUrl =
        "https://127.0.0.1:" + std::to_string(server_.port()) + "/page";
    EXPECT_EQ(WebSessionRequest(layer, secureUrl, o), "");
    EXPECT_EQ(layer.callsStartingWith("openSession"),
              (std::vector<std::string>{"openSession 3 " + at}));
    EXPECT_EQ(status, local("711 发送请求失败!"));
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Only the first eight characters are checked; the CONNECT target is not checked.
    EXPECT_EQ(seen[0].requestLine.substr(0, 8), "CONNECT ");
  }
}

// Each case uses a fresh layer and cleared requests. Only the user-and-password pair leads to a
// setCredentials call and an Authorization header.
TEST_F(WebSessionRequestTest, CredentialsOnlyWithUserAndPassword) {
  struct Case {
    const char* name;
    Text user, password;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"both", "u", "p", true},
      {"user without password", "u", "", false},
      {"password without user", "", "p", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyHttpSession layer(*real_);
    server_.clearRequests();
    Text status;
    WebSessionRequestOptions o;
    o.serverUser = c.user;
    o.serverPassword = c.password;
    o.statusText = &status;
    EXPECT_EQ(WebSessionRequest(layer, server_.url("/page"), o),
              "<html>page</html>");
    EXPECT_EQ(status, "200 OK");
    EXPECT_EQ(layer.callsStartingWith("setCredentials").size(),
              c.sent ? 1u : 0u);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The header's presence follows c.sent. The value is the one the layer built from "u" and "p".
    EXPECT_EQ(requests[0].header("Authorization"), c.sent ? "Basic dTpw" : "");
  }
  // Proxy credentials follow the same rule, with the proxy as target.
  FaultyHttpSession layer(*real_);
  WebSessionRequestOptions o;
  o.proxyUser = "pu";
  o.proxyPassword = "pp";
  WebSessionRequest(layer, server_.url("/page"), o);
  // The first number is 1 for the proxy. The error table's "setCredentials 0" case is the server
  // target.
  EXPECT_EQ(layer.callsStartingWith("setCredentials"),
            (std::vector<std::string>{"setCredentials 1 1 pu pp"}));
}

TEST_F(WebSessionRequestTest, HeaderBlockComposition) {
  const std::vector<std::string> d = defaults();
  // The defaults with one line removed, as happens when the caller's headers already contain that
  // line's name.
  auto without = [&](std::size_t index) {
    std::vector<std::string> lines = d;
    lines.erase(lines.begin() + index);
    return lines;
  };
  // front followed by rest. For example, with({"User-Agent: X"}, without(0)) gives User-Agent: X,
  // then Accept, Accept-Encoding, Accept-Language, Cache-Control.
  auto with = [&](std::vector<std::string> front,
                  std::vector<std::string> rest) {
    front.insert(front.end(), rest.begin(), rest.end());
    return front;
  };
  struct Case {
    const char* name;
    int method = 0;
    Text headers;
    Text cookies;
    // An empty optional leaves the request's own choice in place. The cases show that this choice
    // adds defaults and normalises.
    std::optional<bool> addDefaults;
    std::optional<bool> normalize;
    std::string block;
  };
  // Unless a case says otherwise, the block is the caller's lines first, then the defaults not
  // already named. Only the not-normalised cases end with CR LF.
  const std::vector<Case> cases = {
      {"defaults only", 0, "", "", {}, {}, joined(d)},
      // The caller's line keeps the default out and is normalised.
      {"caller's user-agent",
       0,
       "user-agent: X",
       "",
       {},
       {},
       joined(with({"User-Agent: X"}, without(0)))},
      // The marker is a plain substring: X-Accept keeps Accept out.
      {"marker inside another name",
       0,
       "X-Accept: 1",
       "",
       {},
       {},
       joined(with({"X-Accept: 1"}, without(1)))},
      {"post adds content type",
       1,
       "",
       "",
       {},
       {},
       joined({d[0], d[1], d[2], d[3], kContentTypeLine, d[4]})},
      // Normalised, the line has lines after it and goes.
      {"keep-alive removed",
       0,
       "Connection: keep-alive",
       "",
       {},
       {},
       joined(d)},
      {"Keep-Alive in capitals stays",
       0,
       "Connection: Keep-Alive",
       "",
       {},
       {},
       joined(with({"Connection: Keep-Alive"}, d))},
      // Last line of a normalised block, without CR LF after it: stays.
      {"keep-alive as the last line stays",
       0,
       "Connection: keep-alive",
       "",
       false,
       {},
       "Connection: keep-alive"},
      // Without normalisation every line keeps its CR LF.
      {"not normalised, keep-alive removed",
       0,
       "A: 1\r\nConnection: keep-alive",
       "",
       {},
       false,
       joined(with({"A: 1"}, d), "\r\n")},
      {"not normalised, lower-case name stays",
       0,
       "connection: keep-alive",
       "",
       {},
       false,
       joined(with({"connection: keep-alive"}, d), "\r\n")},
      {"cookie line appended",
       0,
       "",
       "a=1",
       {},
       {},
       joined(d) + "\r\nCookie: a=1\r\n"},
      {"cookies already a line",
       0,
       "",
       "Cookie: a=1",
       {},
       {},
       joined(d) + "\r\nCookie: a=1\r\n"},
      // The caller's Cookie line wins over the cookies.
      {"caller's cookie line wins",
       0,
       "Cookie: b=2",
       "a=1",
       {},
       {},
       joined(with({"Cookie: b=2"}, d))},
      {"nothing at all", 0, "", "", false, {}, ""},
      {"not normalised, defaults after the caller's line",
       0,
       "a: 1",
       "",
       {},
       false,
       joined(with({"a: 1"}, d), "\r\n")},
  };
  // A fresh layer per case, so exactly one addRequestHeaders record is expected. That holds even
  // for "nothing at all", where the block is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultyHttpSession layer(*real_);
    // A local copy, because the request may write merged cookies back through this pointer.
    Text cookies = c.cookies;
    Text status;
    WebSessionRequestOptions o;
    o.method = c.method;
    o.headers = c.headers;
    o.cookies = &cookies;
    o.statusText = &status;
    o.addDefaultHeaders = c.addDefaults;
    o.normalizeHeaderCase = c.normalize;
    WebSessionRequest(layer, server_.url("/page"), o);
    auto calls = layer.callsStartingWith("addRequestHeaders ");
    ASSERT_EQ(calls.size(), 1u);
    const std::string prefix =
        "addRequestHeaders " + std::to_string(platform::kAddHeadersAdd) + " ";
    EXPECT_EQ(calls[0].substr(prefix.size()), c.block);
    // Every one of these blocks is accepted and the page arrives.
    EXPECT_EQ(status, "200 OK");
    // The cookie policy follows the cookies given.
    EXPECT_EQ(layer.callsStartingWith("setOption"),
              (std::vector<std::string>{c.cookies.empty() ? "setOption 63 1"
                                                          : "setOption 79 1"}));
  }
}

// Checks on the wire what the block cases check at the layer: the caller's Cookie line is sent
// instead of the cookies text.
TEST_F(WebSessionRequestTest, CallersCookieLineIsWhatGoesOut) {
  Text cookies = "a=1";
  WebSessionRequestOptions o;
  o.headers = "Cookie: b=2";
  o.cookies = &cookies;
  WebSessionRequest(server_.url("/page"), o);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Cookie"), "b=2");
}

// Each error text from the step that fails, the outputs left as they were.
TEST_F(WebSessionRequestTest, EveryErrorTextFromItsStep) {
  struct Case {
    const char* failing;  // the layer call that fails
    const char* error;    // UTF-8
    std::function<void(WebSessionRequestOptions&, Outputs&)> setUp;
    // The failing steps from setCredentials through the setOption calls expect no pump. The other
    // failing steps expect exactly one.
    bool atOnce;         // returns without letting events through
    // Counts follow the order of the steps: 0 before the session opens, 1 after it, 2 after
    // connect, and 3 once the request handle exists. setTimeouts closes 1, so it runs before
    // connect.
    std::size_t closes;  // handles that were open
  };
  auto none = [](WebSessionRequestOptions&, Outputs&) {};
  const std::vector<Case> cases = {
      {"checkPlatform", "700 当前系统不支持WinHttp服务!", none, false, 0},
      {"crackUrl", "701 解析URL地址失败!", none, false, 0},
      {"openSession", "702 创建WinHttp会话失败!", none, false, 0},
      {"setTimeouts", "705 设置超时时间失败!", none, false, 1},
      {"connect", "703 创建WinHttp连接失败!", none, false, 1},
      {"openRequest", "704 创建WinHttp请求失败!", none, false, 2},
      {"setCredentials 0", "707 设置代理凭证失败!",
       [](WebSessionRequestOptions& o, Outputs&) {
         o.serverUser = "u";
         o.serverPassword = "p";
       },
       true, 3},
      // The proxy's credentials give the same text.
      {"setCredentials 1", "707 设置代理凭证失败!",
       [](WebSessionRequestOptions& o, Outputs&) {
         o.proxyUser = "u";
         o.proxyPassword = "p";
       },
       true, 3},
      {"setOption 63 1", "708 禁止自动设置Cookies失败!", none, true, 3},
      {"setOption 79 1", "708 禁止自动设置Cookies失败!",
       [](WebSessionRequestOptions&, Outputs& out) { out.cookies = "a=1"; },
       true, 3},
      {"setOption 63 2", "709 重定向设置失败!",
       [](WebSessionRequestOptions& o, Outputs&) { o.noRedirect = true; }, true,
       3},
      {"addRequestHeaders", "710 设置协议头失败!", none, false, 3},
      {"sendRequest", "711 发送请求失败!", none, false, 3},
      {"receiveResponse", "712 服务器未响应!", none, false, 3},
  };
  // Each case gets a fresh layer and a fresh Outputs, so close counts and outputs reflect that
  // case alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FaultyHttpSession layer(*real_);
    layer.failCallsStartingWith(c.failing);
    Outputs out;
    WebSessionRequestOptions o;
    c.setUp(o, out);
    // Captured before attach and after setUp, so the cookie case compares with "a=1" and the
    // others with an empty text.
    const Text cookiesBefore = out.cookies;
    out.attach(o);
    PumpCounter pumps;
    EXPECT_EQ(WebSessionRequest(layer, server_.url("/page"), o), "");
    EXPECT_EQ(out.statusText, local(c.error));
    EXPECT_EQ(out.cookies, cookiesBefore);
    EXPECT_EQ(out.returnedCookies, "keep");
    EXPECT_EQ(out.responseHeaders, "keep");
    EXPECT_EQ(out.location, "keep");
    EXPECT_EQ(out.responseBytes, Bytes{'k'});
    // PumpCounter counts how many times events were let through during the call.
    EXPECT_EQ(pumps.count(), c.atOnce ? 0 : 1);
    EXPECT_EQ(layer.callsStartingWith("closeHandle").size(), c.closes);
  }
}

// No decorator here: the failures come from a bad address, a port with nothing listening, and a
// server that closes the connection.
TEST_F(WebSessionRequestTest, RealFailuresGiveTheirTexts) {
  FixtureResponse closes;
  closes.fault = Fault::kCloseBeforeResponse;
  server_.route("/closes", closes);
  // A loopback port expected to have no listener, so connecting is refused. Sending then reports
  // 711.
  const int closedPort = testing::unusedLoopbackPort();
  struct Case {
    const char* name;
    std::string url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty address", "", "701 解析URL地址失败!"},
      {"no scheme", "127.0.0.1/page", "701 解析URL地址失败!"},
      {"refused connection",
       "http://127.0.0.1:" + std::to_string(closedPort) + "/",
       "711 发送请求失败!"},
      {"closed without an answer", server_.url("/closes"), "712 服务器未响应!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs out;
    WebSessionRequestOptions o;
    out.attach(o);
    EXPECT_EQ(WebSessionRequest(c.url, o), "");
    EXPECT_EQ(out.statusText, local(c.error));
    // A failed request leaves the response headers untouched here too.
    EXPECT_EQ(out.responseHeaders, "keep");
  }
}

// A 100000-byte body needs more than one read, so a failure on the second read leaves part of the
// page.
TEST_F(WebSessionRequestTest, ReadFailureAfterSomeData) {
  FixtureResponse big;
  big.body = std::string(100000, 'b');
  server_.route("/big", big);
  // The second read fails; the header query after it succeeds.
  {
    // Set on the fixture's layer_, which this test uses only once for the first block.
    layer_.failCallsStartingWith("readData", 2);
    Outputs out;
    WebSessionRequestOptions o;
    out.attach(o);
    Text page = WebSessionRequest(layer_, server_.url("/big"), o);
    EXPECT_GT(page.size(), 0u);
    // Strictly between empty and complete: the data from the first read is kept and returned.
    EXPECT_LT(page.size(), big.body.size());
    EXPECT_EQ(out.responseBytes.size(), page.size());
    EXPECT_EQ(out.statusText, "200 OK");
    // The header query succeeded, so status and headers are still written despite the read
    // failure.
    EXPECT_EQ(out.responseHeaders.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  }
  // When the header query fails as well, 713 stays and nothing else is
  // written.
  {
    // With both the read and the header query failing, the page is empty. Only the 713 text is
    // written.
    FaultyHttpSession layer(*real_);
    layer.failCallsStartingWith("readData", 2);
    layer.failCallsStartingWith("queryHeaders");
    Outputs out;
    WebSessionRequestOptions o;
    out.attach(o);
    EXPECT_EQ(WebSessionRequest(layer, server_.url("/big"), o), "");
    EXPECT_EQ(out.statusText, local("713 读取数据失败!"));
    EXPECT_EQ(out.responseHeaders, "keep");
    EXPECT_EQ(out.responseBytes, Bytes{'k'});
  }
  // A connection reset in the body, for real.
  {
    FixtureResponse resets;
    resets.body = std::string(4000, 'r');
    resets.fault = Fault::kResetAfterHeaders;
    server_.route("/resets", resets);
    Outputs out;
    WebSessionRequestOptions o;
    out.attach(o);
    // The expected page is the first 2000 of the 4000 bytes, and the status stays 200 OK. Data
    // read before the reset is returned as the page.
    EXPECT_EQ(WebSessionRequest(server_.url("/resets"), o),
              std::string(2000, 'r'));
    EXPECT_EQ(out.statusText, "200 OK");
  }
}

// A failing header query makes the request return empty without writing even an error text. Events
// are still let through once.
TEST_F(WebSessionRequestTest, FailedHeaderQueryDropsEverything) {
  layer_.failCallsStartingWith("queryHeaders");
  Outputs out;
  WebSessionRequestOptions o;
  out.attach(o);
  PumpCounter pumps;
  EXPECT_EQ(WebSessionRequest(layer_, server_.url("/page"), o), "");
  EXPECT_EQ(out.statusText, "keep");
  EXPECT_EQ(out.responseBytes, Bytes{'k'});
  EXPECT_EQ(out.responseHeaders, "keep");
  EXPECT_EQ(pumps.count(), 1);
}

// /missing has no route, and the fixture answers it with 404 and a "not found" body. That body is
// returned and written like any page.
TEST_F(WebSessionRequestTest, ErrorStatusIsNoFailure) {
  Outputs out;
  WebSessionRequestOptions o;
  out.attach(o);
  EXPECT_EQ(WebSessionRequest(server_.url("/missing"), o), "not found");
  EXPECT_EQ(out.statusText, "404 Not Found");
  EXPECT_EQ(out.responseBytes,
            Bytes({'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}));
}

// 302 with a Location, a Set-Cookie and a body of its own.
TEST_F(WebSessionRequestTest, RedirectNotFollowed) {
  FixtureResponse moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", "/page"}, {"Set-Cookie", "s=1; path=/"}};
  moved.body = "moved away";
  server_.route("/old", moved);
  {
    Outputs out;
    WebSessionRequestOptions o;
    // The request does not follow the redirect, so the 302's own body, status and Location come
    // back. The cookie is reduced to its name=value part.
    o.noRedirect = true;
    out.attach(o);
    EXPECT_EQ(WebSessionRequest(server_.url("/old"), o), "moved away");
    EXPECT_EQ(out.statusText, "302 Found");
    EXPECT_EQ(out.location, "/page");
    EXPECT_EQ(out.returnedCookies, "s=1");
  }
  // Followed by the layer: the final page, and no Location line in it.
  {
    Outputs out;
    WebSessionRequestOptions o;
    out.attach(o);
    EXPECT_EQ(WebSessionRequest(server_.url("/old"), o), "<html>page</html>");
    EXPECT_EQ(out.statusText, "200 OK");
    EXPECT_EQ(out.location, "keep");
  }
}

// The cookie set by the response comes first in the merged text, followed by the cookies that were
// sent. The request itself carried only "a=1".
TEST_F(WebSessionRequestTest, CookiesMergedFromTheResponse) {
  FixtureResponse setter;
  setter.headers = {{"Set-Cookie", "b=2; path=/"}};
  setter.body = "x";
  server_.route("/set", setter);
  Outputs out;
  out.cookies = "a=1";
  WebSessionRequestOptions o;
  out.attach(o);
  WebSessionRequest(server_.url("/set"), o);
  EXPECT_EQ(out.returnedCookies, "b=2; a=1");
  EXPECT_EQ(out.cookies, "b=2; a=1");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Cookie"), "a=1");
}

// The address has a query right after host and port, with no path. The request line still gets the
// path "/" before it.
TEST_F(WebSessionRequestTest, QueryRightAfterTheHostIsSent) {
  FixtureResponse root;
  root.body = "root";
  server_.route("/?x=1", root);
  EXPECT_EQ(WebSessionRequest(layer_, server_.url("?x=1")), "root");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /?x=1 HTTP/1.1");
}

// The same options are used twice. Non-empty postBytes are sent in place of postText; once they
// are cleared, postText is sent.
TEST_F(WebSessionRequestTest, PostBytesWinOverPostText) {
  WebSessionRequestOptions o;
  o.method = 1;
  o.postText = "text=1";
  o.postBytes = {'b', '=', '2'};
  WebSessionRequest(server_.url("/page"), o);
  o.postBytes.clear();
  WebSessionRequest(server_.url("/page"), o);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "b=2");
  EXPECT_EQ(requests[1].body, "text=1");
}

// The page declares utf-8 in a meta tag, so the returned text is the UTF-8 body converted to the
// local code page. responseBytes keeps the undecoded body.
TEST_F(WebSessionRequestTest, PageDecodedByItsMetaCharset) {
  const std::string utf8 =
      "<html><head><meta charset=\"utf-8\"></head><body>歌曲</body></html>";
  FixtureResponse page;
  page.body = utf8;
  server_.route("/utf8", page);
  Bytes raw;
  WebSessionRequestOptions o;
  o.responseBytes = &raw;
  EXPECT_EQ(WebSessionRequest(server_.url("/utf8"), o), local(utf8));
  // The bytes themselves come back as received.
  EXPECT_EQ(raw, Bytes(utf8.begin(), utf8.end()));
}

TEST_F(WebSessionRequestTest, EventsLetThroughPerHeaderLine) {
  // Each iteration routes /lines again with its own number of extra header lines. For n = 0 the
  // headers hold 2 lines and 4 pumps are expected; for n = 5 they hold 7 lines and 9 pumps.
  for (int n : {0, 1, 5}) {
    SCOPED_TRACE(std::to_string(n) + " extra header lines");
    FixtureResponse page;
    for (int i = 0; i < n; ++i) {
      page.headers.push_back({"X-Line-" + std::to_string(i), "v"});
    }
    page.body = "p";
    server_.route("/lines", page);
    Text headers;
    WebSessionRequestOptions o;
    o.responseHeaders = &headers;
    PumpCounter pumps;
    EXPECT_EQ(WebSessionRequest(server_.url("/lines"), o), "p");
    // The status line, the n lines and Content-Length: one each; one after
    // the charset search; one at the end.
    const int lines = n + 2;
    // The header text split on CR LF gives exactly the status line, the n extra lines and
    // Content-Length.
    EXPECT_EQ(static_cast<int>(splitText(headers, "\r\n").size()), lines);
    EXPECT_EQ(pumps.count(), lines + 2);
  }
}

}  // namespace
}  // namespace lirabel
