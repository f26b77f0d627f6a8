/*
 * Sends one HTTP request through a platform request component, made by a factory or given by the
 * caller, and returns the response body. The steps run in this order: time-outs, proxy, open,
 * options, the header block with defaults added and names normalized, proxy credentials, cookies,
 * each header line, transfer control, the send, and reading the response back. Set-Cookie lines
 * are then collected and, when asked, merged into the caller's cookie string.
 */
#include "web/web_object_request.h"

#include <memory>
#include <string_view>

#include "web/header_cookie.h"
#include "web/request_conventions.h"

namespace lirabel {

namespace {

// −1 leaves the component's own time-outs; any other value below 1 becomes kDefaultTimeoutMs
// through timeoutMilliseconds, so 0 gives 15 s.
constexpr std::int32_t kKeepComponentTimeouts = -1;
constexpr int kDefaultTimeoutMs = 15000;

constexpr std::int32_t kProxyAuthBasic = 1;
constexpr int kRedirectsOff = 0;

struct DefaultHeader {
  std::string_view marker;
  std::string_view line;  // the url follows when appendUrl is set
  bool appendUrl;
  bool onlyForPost;
};

// A desktop browser's request profile, in the order the lines are added.
constexpr DefaultHeader kDefaultHeaders[] = {
    {"Accept:", "Accept: */*", false, false},
    {"Referer:", "Referer: ", true, false},
    {"Accept-Language:", "Accept-Language: zh-cn", false, false},
    {"User-Agent:",
     "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)", false,
     false},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded", false,
     true},
};

constexpr std::string_view kProxyAuthorizationName = "Proxy-Authorization";
constexpr std::string_view kBasicPrefix = "Basic ";
constexpr std::string_view kCookieHeaderName = "Cookie";

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';

void setHeaderLine(platform::HttpRequestComponent* request,
                   std::string_view line) {
  if (request) request->setRequestHeader(headerName(line), headerValue(line));
}

}  // namespace

// Each 3 bytes become 4 characters; a tail of 1 byte gives 2 characters and "==", a tail of 2
// gives 3 and "=". The reserve is exact: 5 bytes give (5 + 2) / 3 × 4 = 8.
Text base64Encode(const Bytes& data) {
  Text out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                          (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kBase64Alphabet[(group >> 18) & 0x3f];
    out += kBase64Alphabet[(group >> 12) & 0x3f];
    out += kBase64Alphabet[(group >> 6) & 0x3f];
    out += kBase64Alphabet[group & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    out += kBase64Alphabet[(group >> 18) & 0x3f];
    out += kBase64Alphabet[(group >> 12) & 0x3f];
    out += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3f] : kBase64Pad;
    out += kBase64Pad;
  }
  return out;
}

Bytes WebObjectRequest(const Text& url,
                       const WebObjectRequestOptions& options) {
  return WebObjectRequest(platform::createHttpRequestComponent, url, options);
}

Bytes WebObjectRequest(const platform::HttpRequestComponentFactory& create,
                       const Text& url,
                       const WebObjectRequestOptions& options) {
  const bool autoMergeCookies = options.autoMergeCookies.value_or(true);
  const bool addDefaultHeaders = options.addDefaultHeaders.value_or(true);
  const bool normalizeHeaderCase = options.normalizeHeaderCase.value_or(true);
  const std::int32_t proxyAuthMode =
      options.proxyAuthMode.value_or(kProxyAuthBasic);

  std::unique_ptr<platform::HttpRequestComponent> owned;
  // request stays null when requestObject holds a null pointer; every step below checks it. The
  // header block and cookie string are then still rewritten, but nothing is sent and status
  // becomes 0.
  platform::HttpRequestComponent* request = nullptr;
  if (options.requestObject.has_value()) {
    request = *options.requestObject;
  } else {
    owned = create(platform::kHttpRequestComponentName);
    if (!owned) return Bytes();  // no output is touched
    request = owned.get();
  }

  Text scratchHeaders, scratchResponseHeaders, scratchReturnedCookies;
  std::int32_t scratchStatus = 0;
  Text& headers = options.headers ? *options.headers : scratchHeaders;
  Text& responseHeaders = options.responseHeaders ? *options.responseHeaders
                                                  : scratchResponseHeaders;
  Text& returnedCookies = options.returnedCookies ? *options.returnedCookies
                                                  : scratchReturnedCookies;
  std::int32_t& status = options.status ? *options.status : scratchStatus;
  Text* cookies = options.cookies;

  if (request && options.timeoutSeconds != kKeepComponentTimeouts) {
    const int ms =
        timeoutMilliseconds(options.timeoutSeconds, kDefaultTimeoutMs);
    request->setTimeouts(ms, ms, ms, ms);
  }
  if (request && !options.proxy.empty()) {
    request->setProxy(platform::kProxySettingNamed, options.proxy);
  }
  if (request) request->open(methodName(options.method), url, false);
  if (request && options.noRedirect) {
    request->setOption(platform::kOptionEnableRedirects, kRedirectsOff);
  }
  if (request) {
    request->setOption(platform::kOptionSslErrorIgnoreFlags,
                       platform::kSslErrorIgnoreFlagsCommon);
  }

  if (addDefaultHeaders) {
    for (const DefaultHeader& row : kDefaultHeaders) {
      if (row.onlyForPost && options.method != kMethodCodePost) continue;
      // The marker is searched anywhere in the block, ignoring case, so a caller's own "accept:
      // text/html" line keeps its value and no default is added.
      if (findText(headers, row.marker, 1, true) >= 1) continue;
      headers += kCrLf;
      headers += row.line;
      if (row.appendUrl) headers += url;
    }
  }
  if (normalizeHeaderCase) headers = normalizeHeaders(headers);

  // The credentials are "Basic " plus the base64 of "user:password", set straight on the
  // component, so the header block never carries them.
  if (!options.proxy.empty() && !options.proxyUser.empty() &&
      proxyAuthMode == kProxyAuthBasic && request) {
    const Text credentials = options.proxyUser + ":" + options.proxyPassword;
    Text value(kBasicPrefix);
    value += base64Encode(Bytes(credentials.begin(), credentials.end()));
    request->setRequestHeader(kProxyAuthorizationName, value);
  }

  if (cookies) {
    // The marker is taken out of the caller's string itself. The string, even when empty, is then
    // set as the Cookie header.
    if (!cookies->empty() && findText(*cookies, kCookieMarker, 1, true) >= 1) {
      *cookies = replaceText(*cookies, kCookieMarker);
    }
    if (request) request->setRequestHeader(kCookieHeaderName, *cookies);
  }

  // A block without CR LF is passed as one line. Otherwise empty lines are skipped, and a
  // Connection line is left out only when its trimmed value is exactly "keep-alive", so
  // "Keep-Alive" still goes through.
  if (findText(headers, kCrLf) < 1) {
    setHeaderLine(request, headers);
  } else {
    for (const Text& line : splitText(headers, kCrLf)) {
      if (line.empty()) continue;
      if (headerName(line) == kConnectionName &&
          headerValue(line) == kKeepAliveValue) {
        continue;
      }
      setHeaderLine(request, line);
    }
  }

  const platform::TransferControl& transfer = options.transfer;
  if (request &&
      (transfer.cancel || transfer.maxBodyBytes > 0 || transfer.bodySink)) {
    request->setTransferControl(transfer);
  }

  Bytes body;
  if (request) {
    if (!options.postBytes.empty()) {
      request->send(options.postBytes);
    } else {
      request->send(std::string_view(options.postText));
    }
    body = request->takeResponseBody();
    responseHeaders = request->getAllResponseHeaders();
    status = request->status();
    if (options.transferReport)
      *options.transferReport = request->transferReport();
  } else {
    responseHeaders.clear();
    status = 0;
    if (options.transferReport) *options.transferReport = {};
  }
  // returnedCookies is rebuilt from the response headers on both paths; with merging on and a
  // cookie string given, it becomes the merged string that is also written into *cookies.
  returnedCookies = collectSetCookies(responseHeaders);
  if (autoMergeCookies && cookies) {
    returnedCookies = mergeCookies(*cookies, returnedCookies);
  }
  return body;
}

}  // namespace lirabel
