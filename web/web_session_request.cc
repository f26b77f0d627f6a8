/*
 * Runs one request over the session layer's handle chain. It cracks the address, opens a session
 * with an optional proxy, sets time-outs, connects and opens the request, then applies credentials
 * and the cookie and redirect policy and adds a header block built by composeHeaderBlock. It then
 * sends the body, reads the response in chunks, parses the raw headers into the cookie, location
 * and status outputs, and decodes the body to page text. Every exit goes through closeAll, which
 * closes whichever handles are open, request first. lookupHeader and textAfterLast are the text
 * helpers the header work relies on.
 */
#include "web/web_session_request.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_pump.h"
#include "text/codepage.h"
#include "text/regex_object.h"
#include "web/header_cookie.h"
#include "web/request_conventions.h"
#include "web/response_text.h"

namespace lirabel {

namespace {

// The error texts, as UTF-8 here; statusText receives them in the local code
// page. There is no 706.
constexpr std::string_view kError700 = "700 当前系统不支持WinHttp服务!";
constexpr std::string_view kError701 = "701 解析URL地址失败!";
constexpr std::string_view kError702 = "702 创建WinHttp会话失败!";
constexpr std::string_view kError703 = "703 创建WinHttp连接失败!";
constexpr std::string_view kError704 = "704 创建WinHttp请求失败!";
constexpr std::string_view kError705 = "705 设置超时时间失败!";
constexpr std::string_view kError707 = "707 设置代理凭证失败!";
constexpr std::string_view kError708 = "708 禁止自动设置Cookies失败!";
constexpr std::string_view kError709 = "709 重定向设置失败!";
constexpr std::string_view kError710 = "710 设置协议头失败!";
constexpr std::string_view kError711 = "711 发送请求失败!";
constexpr std::string_view kError712 = "712 服务器未响应!";
constexpr std::string_view kError713 = "713 读取数据失败!";

// Thirty seconds: what each of the four phase time-outs gets when the caller gives none.
constexpr int kDefaultTimeoutMs = 30000;

constexpr std::string_view kRootObject = "/";
constexpr std::string_view kHttpProxyPrefix = "http=";

// One default line and the text whose presence in the block keeps that line out; onlyForPost rows
// go in only for the POST method code.
struct DefaultHeader {
  std::string_view marker;
  std::string_view line;
  bool onlyForPost;
};
// In this order; a line goes in only when its marker (ASCII case ignored)
// is nowhere in the block built so far.
constexpr DefaultHeader kDefaultHeaders[] = {
    {"User-Agent: ",
     "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; "
     "Trident/5.0)",
     false},
    {"Accept: ", "Accept: text/html, application/xhtml+xml, */*", false},
    // Names character sets, not content codings: nothing is decoded.
    {"Accept-Encoding: ", "Accept-Encoding: gbk, GB2312", false},
    {"Accept-Language: ", "Accept-Language: zh-cn", false},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded", true},
    {"Cache-Control: ", "Cache-Control: no-cache", false},
};

constexpr std::string_view kKeepAliveLine = "Connection: keep-alive\r\n";
constexpr std::string_view kCookieLinePrefix = "Cookie: ";
constexpr std::string_view kHeaderSeparator = ": ";

// Converts one of the UTF-8 error texts above into the local code page that statusText holds.
Text localText(std::string_view utf8) {
  return utf8ToLocal(reinterpret_cast<const std::uint8_t*>(utf8.data()),
                     utf8.size());
}

// Builds the block in four passes: the caller's lines plus a CRLF, each default row whose marker
// is absent, optional case normalising, then the keep-alive and cookie handling. Markers are
// searched in the block built so far, so a caller line "user-agent: x" keeps the default
// User-Agent out.
Text composeHeaderBlock(const WebSessionRequestOptions& options,
                        const Text& cookies, bool addDefaultHeaders,
                        bool normalizeHeaderCase) {
  Text block;
  if (!options.headers.empty()) {
    block = options.headers;
    block += kCrLf;
  }
  if (addDefaultHeaders) {
    for (const DefaultHeader& row : kDefaultHeaders) {
      if (row.onlyForPost && options.method != kMethodCodePost) continue;
      // findText gives a 1-based position, so anything above 0 means the marker is present; the
      // Content-Type marker has no trailing space, so "Content-Type:text/plain" also counts.
      if (findText(block, row.marker, 1, true) > 0) continue;
      block += row.line;
      block += kCrLf;
    }
  }
  // Normalised before the Connection lookup below, which matches the name by exact case.
  if (normalizeHeaderCase) block = normalizeHeaders(block);
  // The quick search runs first; only a block that carries the name is scanned line by line, and
  // only the value keep-alive removes the line.
  if (findText(block, kConnectionName) > 0 &&
      lookupHeader(block, kConnectionName) == kKeepAliveValue) {
    block = replaceText(block, kKeepAliveLine, {}, 1, kUnlimited, true);
  }
  // Cookies "a=1" become the line "Cookie: a=1"; nothing is added when the block already has a
  // Cookie line or the string is empty.
  if (findText(block, kCookieMarker, 1, true) < 1 && !cookies.empty()) {
    block += kCrLf;
    // Cookies that already say "Cookie:" are taken as complete lines.
    if (findText(cookies, kCookieMarker, 1, true) < 1) {
      block += kCookieLinePrefix;
    }
    block += cookies;
    block += kCrLf;
  }
  return block;
}

}  // namespace

// Splits on CRLF and stops at the first line whose leading characters equal name; for "Connection:
// keep-alive" and name "Connection" it returns "keep-alive".
Text lookupHeader(std::string_view block, std::string_view name) {
  for (const Text& line : splitText(block, kCrLf)) {
    if (leftText(line, textLength(name)) == name) {
      Text marker(name);
      marker += kHeaderSeparator;
      return textAfterLast(line, marker);
    }
  }
  return {};
}

Text textAfterLast(std::string_view text, std::string_view marker,
                   int startPosition, bool ignoreCase) {
  const int p = findTextLast(text, marker, startPosition, ignoreCase);
  if (p < 1) return {};
  // Positions are 1-based: for "a: b: c" and marker ": " the last match is at 5, so 7 - 2 - 5 + 1
  // = 1 character, "c", is returned.
  return rightText(text, textLength(text) - textLength(marker) - p + 1);
}

Text WebSessionRequest(const Text& url,
                       const WebSessionRequestOptions& options) {
  // The layer made here lives only for this call; the unique_ptr releases it on return.
  std::unique_ptr<platform::HttpSession> layer = platform::makeHttpSession();
  return WebSessionRequest(*layer, url, options);
}

Text WebSessionRequest(platform::HttpSession& layer, const Text& url,
                       const WebSessionRequestOptions& options) {
  // Left-out outputs land in scratch values that go with the call.
  Text scratchCookies, scratchReturnedCookies, scratchResponseHeaders,
      scratchLocation, scratchStatusText;
  Bytes scratchResponseBytes;
  // Binding each output to a reference lets later steps write without checks; a null cookies
  // option leaves the string empty, which also switches cookies off below.
  Text& cookies = options.cookies ? *options.cookies : scratchCookies;
  Text& returnedCookies = options.returnedCookies ? *options.returnedCookies
                                                  : scratchReturnedCookies;
  Text& responseHeaders = options.responseHeaders ? *options.responseHeaders
                                                  : scratchResponseHeaders;
  Text& location = options.location ? *options.location : scratchLocation;
  Text& statusText =
      options.statusText ? *options.statusText : scratchStatusText;
  Bytes& responseBytes =
      options.responseBytes ? *options.responseBytes : scratchResponseBytes;

  const bool autoMergeCookies = options.autoMergeCookies.value_or(true);
  const bool addDefaultHeaders = options.addDefaultHeaders.value_or(true);
  const bool normalizeHeaderCase = options.normalizeHeaderCase.value_or(true);

  RegexObject regex;  // for the charset search, held for the whole call
  // Declared in opening order, so that leaving the scope would also close
  // them request first.
  platform::HttpHandle session, connection, request;
  // Stays empty until the last step, so every early return through finish yields an empty result.
  Text page;

  // Null handles are skipped, so a failure right after the session opened closes only the session.
  auto closeAll = [&] {
    for (platform::HttpHandle* handle : {&request, &connection, &session}) {
      if (*handle) layer.closeHandle(*handle);
    }
  };
  auto finish = [&]() -> Text {
    platform::letPendingEventsThrough();
    closeAll();
    return page;
  };
  auto failWith = [&](std::string_view error) -> Text {
    statusText = localText(error);
    return finish();
  };
  // The configuration errors return at once, without letting events in.
  auto returnAtOnce = [&](std::string_view error) -> Text {
    statusText = localText(error);
    closeAll();
    return Text();
  };

  if (!layer.checkPlatform()) return failWith(kError700);

  platform::UrlParts parts;
  // Host, path and query come back as wide text and are converted to the local code page below.
  if (!layer.crackUrl(localToWide(url), &parts)) return failWith(kError701);
  const bool secure = parts.secure;
  const Text host = wideToLocal(parts.host);
  const Text path = wideToLocal(parts.path);
  // With no path the query still follows the "/".
  const Text objectName =
      (path.empty() ? Text(kRootObject) : path) + wideToLocal(parts.extraInfo);

  const int accessType = options.proxy.empty()
                             ? platform::kAccessTypeNoProxy
                             : platform::kAccessTypeNamedProxy;
  Text proxyString;
  if (!options.proxy.empty()) {
    proxyString =
        secure ? options.proxy : Text(kHttpProxyPrefix) + options.proxy;
  }

  session = layer.openSession(accessType, localToWide(proxyString));
  if (!session) return failWith(kError702);

  // The same millisecond value goes to all four phases.
  const int timeoutMs =
      timeoutMilliseconds(options.timeoutSeconds, kDefaultTimeoutMs);
  if (!layer.setTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs)) {
    return failWith(kError705);
  }

  connection = layer.connect(session, localToWide(host), parts.port);
  if (!connection) return failWith(kError703);

  request = layer.openRequest(
      connection, localToWide(methodName(options.method)),
      localToWide(objectName), secure ? platform::kRequestFlagSecure : 0);
  if (!request) return failWith(kError704);

  // Set only when both user and password are non-empty, always with the Basic scheme; server and
  // proxy failures share error 707.
  if (!options.serverUser.empty() && !options.serverPassword.empty() &&
      !layer.setCredentials(request, platform::kAuthTargetServer,
                            platform::kAuthSchemeBasic,
                            localToWide(options.serverUser),
                            localToWide(options.serverPassword))) {
    return returnAtOnce(kError707);
  }
  if (!options.proxyUser.empty() && !options.proxyPassword.empty() &&
      !layer.setCredentials(
          request, platform::kAuthTargetProxy, platform::kAuthSchemeBasic,
          localToWide(options.proxyUser), localToWide(options.proxyPassword))) {
    return returnAtOnce(kError707);
  }

  // An empty cookie string switches the layer's cookies off; a non-empty one enables its cookie
  // store.
  const bool cookiePolicySet =
      cookies.empty()
          ? layer.setOption(request, platform::kOptionDisableFeature,
                            platform::kDisableCookies)
          : layer.setOption(request, platform::kOptionEnableFeature,
                            platform::kEnableCookieStore);
  if (!cookiePolicySet) return returnAtOnce(kError708);

  if (options.noRedirect &&
      !layer.setOption(request, platform::kOptionDisableFeature,
                       platform::kDisableRedirects)) {
    return returnAtOnce(kError709);
  }

  const Text block = composeHeaderBlock(options, cookies, addDefaultHeaders,
                                        normalizeHeaderCase);
  if (!layer.addRequestHeaders(request, localToWide(block),
                               platform::kAddHeadersAdd)) {
    return failWith(kError710);
  }

  // postBytes wins when not empty; otherwise postText's characters are copied byte for byte, so an
  // empty postText sends no body.
  const Bytes requestBody =
      !options.postBytes.empty()
          ? options.postBytes
          : Bytes(options.postText.begin(), options.postText.end());
  const platform::TransferControl& transfer = options.transfer;
  // A transfer control that was left out never reaches the layer; a refusal to take a supplied one
  // is reported as error 711.
  if ((transfer.cancel || transfer.maxBodyBytes > 0 || transfer.bodySink) &&
      !layer.setTransferControl(request, transfer)) {
    return failWith(kError711);
  }
  const bool sent = layer.sendRequest(request, requestBody);
  // Written right after sending, even when sending failed, so the caller also learns how a failed
  // exchange ended.
  if (options.transferReport) {
    *options.transferReport = layer.transferReport(request);
  }
  if (!sent) return failWith(kError711);
  if (!layer.receiveResponse(request)) return failWith(kError712);

  Bytes body;
  while (true) {
    std::size_t available = 0;
    // A failed query or zero available bytes ends the body.
    if (!layer.queryDataAvailable(request, &available) || available < 1) {
      break;
    }
    std::vector<std::uint8_t> buffer(available);
    std::size_t read = 0;
    // A read failure keeps the bytes read so far and still goes on to the headers.
    if (!layer.readData(request, buffer.data(), buffer.size(), &read)) {
      statusText = localText(kError713);
      break;
    }
    // Clamped so that a count larger than the buffer never copies past its end.
    read = std::min(read, buffer.size());
    body.insert(body.end(), buffer.begin(), buffer.begin() + read);
  }

  std::u16string rawWide;
  // Without the raw headers the outputs stay untouched and the body read above is dropped, because
  // page is still empty.
  if (!layer.queryHeaders(request, platform::kQueryRawHeadersCrlf, &rawWide)) {
    return finish();
  }
  const Text rawHeaders = wideToLocal(rawWide);
  responseHeaders = rawHeaders;
  // responseHeaders receives the raw block before parsing fills cookies, returnedCookies, location
  // and statusText from it.
  parseResponseHeaders(rawHeaders, cookies, returnedCookies, location,
                       statusText, autoMergeCookies);

  // The raw body moves into responseBytes, and the page text is decoded from it using the
  // character set the page declares.
  responseBytes = std::move(body);
  page = decodeBodyText(responseBytes, regex);
  return finish();
}

}  // namespace lirabel
