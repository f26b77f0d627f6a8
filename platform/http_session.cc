// The session interface as a thin adapter over the HTTP transport.
//
// The transport runs a whole exchange in one blocking call, so sendRequest
// performs it, keeping the final response's header lines and body in the
// request handle; receiveResponse, queryDataAvailable, readData and
// queryHeaders then report from what was kept. The phase in which the
// exchange broke off decides which of those steps reports the failure, so a
// caller sees the same step fail as with an interface that sends, waits and
// reads one piece at a time.
#include "platform/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/codepage_converter.h"
#include "platform/curl_handles.h"
#include "platform/http_transport.h"

namespace lirabel::platform {

namespace {

// The body is kept in pieces of this size, each released once it has been
// read, so a long body is never held twice.
constexpr std::size_t kBodyPieceBytes = 64 * 1024;
constexpr int kNoLimitMs = -1;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr const char* kSchemeHttp = "http";
constexpr const char* kSchemeHttps = "https";
// A proxy entry without a scheme speaks plain HTTP.
constexpr const char* kProxySchemePrefix = "http://";
constexpr std::string_view kCrLf = "\r\n";

// What libcurl gets: UTF-8 of the text up to its first NUL unit, a lone
// surrogate becoming U+FFFD.
std::string utf8Of(std::u16string_view wide) {
  return wideToMultiByte(CodePage::kUtf8, wide.substr(0, wide.find(u'\0')));
}

std::u16string wideOf(std::string_view utf8) {
  return multiByteToWide(CodePage::kUtf8, utf8);
}

// Percent-escapes what may not stand in a request target as it goes out:
// controls, spaces and every byte of a non-ASCII character.
std::string escapeObjectName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool urlPart(CURLU* url, CURLUPart part, unsigned flags, std::string* out,
             bool* present = nullptr) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(url, part, &raw, flags);
  CurlString owned(raw);
  if (present) *present = (rc == CURLUE_OK);
  if (rc != CURLUE_OK) {
    out->clear();
    return present != nullptr;  // an optional part may be missing
  }
  out->assign(owned.get());
  return true;
}

// --- What the handles keep. ---

struct SessionSettings {
  int accessType = kAccessTypeNoProxy;
  std::string proxyList;     // UTF-8, as given
  int connectTimeoutMs = 0;  // 0: none of its own
  int idleTimeoutMs = 0;     // 0: none
};

class SessionState : public HttpHandle::State {
 public:
  SessionSettings settings;
};

class ConnectionState : public HttpHandle::State {
 public:
  SessionSettings settings;
  std::string host;
  int port = 0;
};

class RequestState : public HttpHandle::State {
 public:
  SessionSettings settings;
  std::string host;
  int port = 0;
  bool secure = false;
  std::string method;
  std::string objectName;

  std::optional<BasicCredentials> serverCredentials;
  std::optional<BasicCredentials> proxyCredentials;
  bool cookieStore = false;
  bool followRedirects = true;
  std::vector<std::string> headerLines;  // in order, as given
  TransferControl control;               // without a sink

  bool sent = false;  // sendRequest ran the exchange
  HttpTransportResult outcome;
  std::deque<Bytes> body;
  std::size_t frontOffset = 0;
  bool bodyFailureReported = false;

  // The final response's headers arrived (the body may have broken off):
  // the transport reports a status only then.
  bool received() const { return sent && outcome.status != 0; }
  bool bodyBroke() const { return !outcome.ok(); }

  // Keeps the body in pieces, each released once it has been read.
  bool keepBody(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      if (body.empty() || body.back().size() >= kBodyPieceBytes) {
        body.emplace_back();
        body.back().reserve(kBodyPieceBytes);
      }
      Bytes& piece = body.back();
      const std::size_t take = std::min(kBodyPieceBytes - piece.size(), size);
      piece.insert(piece.end(), data, data + take);
      data += take;
      size -= take;
    }
    return true;
  }
};

// --- Proxy strings. ---

// The non-empty entries of a proxy list, which separates them by ";", space
// or tab.
std::vector<std::string_view> proxyEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find_first_of("; \t", pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos) entries.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return entries;
}

// The proxy for scheme out of a list of "host:port" and "scheme=host:port"
// entries; a scheme's own entry wins over a general one. Empty when none
// applies.
std::string proxyFor(std::string_view list, std::string_view scheme) {
  std::string general;
  for (std::string_view entry : proxyEntries(list)) {
    std::size_t equals = entry.find('=');
    std::size_t slashes = entry.find("://");
    if (equals != std::string_view::npos &&
        (slashes == std::string_view::npos || equals < slashes)) {
      if (equalsIgnoringAsciiCase(entry.substr(0, equals), scheme)) {
        return std::string(entry.substr(equals + 1));
      }
    } else if (general.empty()) {
      general = std::string(entry);
    }
  }
  return general;
}

bool proxyListValid(std::string_view list) {
  std::vector<std::string_view> entries = proxyEntries(list);
  for (std::string_view entry : entries) {
    std::size_t equals = entry.find('=');
    if (equals == 0 || equals + 1 == entry.size()) return false;
  }
  return !entries.empty();
}

// --- Running one exchange. ---

std::string requestUrl(const RequestState& request) {
  std::string host = request.host;
  if (host.find(':') != std::string::npos && host.front() != '[') {
    host = "[" + host + "]";
  }
  int port = request.port;
  if (port == 0) port = request.secure ? kDefaultHttpsPort : kDefaultHttpPort;
  std::string object = request.objectName;
  if (object.empty() || object.front() != '/') object.insert(0, "/");
  return std::string(request.secure ? kSchemeHttps : kSchemeHttp) + "://" +
         host + ":" + std::to_string(port) + escapeObjectName(object);
}

std::string proxyOf(const RequestState& request) {
  if (request.settings.accessType != kAccessTypeNamedProxy) return {};
  std::string proxy = proxyFor(request.settings.proxyList,
                               request.secure ? kSchemeHttps : kSchemeHttp);
  if (!proxy.empty() && proxy.find("://") == std::string::npos) {
    proxy.insert(0, kProxySchemePrefix);
  }
  return proxy;
}

void perform(RequestState& request, const Bytes& body) {
  HttpTransportRequest exchange;
  exchange.method = request.method;
  exchange.url = requestUrl(request);
  exchange.headerLines = request.headerLines;
  exchange.body = body;
  exchange.connectTimeout =
      std::chrono::milliseconds(request.settings.connectTimeoutMs);
  exchange.idleTimeout =
      std::chrono::milliseconds(request.settings.idleTimeoutMs);
  exchange.proxy = proxyOf(request);
  exchange.serverCredentials = request.serverCredentials;
  exchange.proxyCredentials = request.proxyCredentials;
  exchange.followRedirects = request.followRedirects;
  exchange.cookieStore = request.cookieStore;
  exchange.control = request.control;
  exchange.control.bodySink = [&request](const std::uint8_t* data,
                                         std::size_t size) {
    return request.keepBody(data, size);
  };
  request.outcome = performHttpTransport(exchange);
  request.sent = true;
}

template <typename T>
T* stateOf(HttpHandle& handle) {
  return dynamic_cast<T*>(handle.state());
}

bool received(const RequestState* request) {
  return request != nullptr && request->received();
}

bool validTimeout(int ms) { return ms >= kNoLimitMs; }

int limitOf(int a, int b) {
  // 0 and -1 both mean no limit.
  return std::max(std::max(a, 0), std::max(b, 0));
}

class TransportHttpSession : public HttpSession {
 public:
  bool checkPlatform() override { return httpTransportAvailable(); }

  bool crackUrl(std::u16string_view url, UrlParts* parts) override {
    const std::string text = utf8Of(url);
    if (text.empty() || parts == nullptr || !curlReady()) return false;
    CurlUrl handle(curl_url());
    if (!handle) return false;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK) {
      return false;
    }
    std::string scheme, host, port, path, query, fragment;
    bool hasQuery = false, hasFragment = false;
    if (!urlPart(handle.get(), CURLUPART_SCHEME, 0, &scheme) ||
        !urlPart(handle.get(), CURLUPART_HOST, 0, &host) ||
        !urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port) ||
        !urlPart(handle.get(), CURLUPART_PATH, 0, &path) ||
        !urlPart(handle.get(), CURLUPART_QUERY, 0, &query, &hasQuery) ||
        !urlPart(handle.get(), CURLUPART_FRAGMENT, 0, &fragment,
                 &hasFragment)) {
      return false;
    }
    const bool secure = equalsIgnoringAsciiCase(scheme, kSchemeHttps);
    if ((!secure && !equalsIgnoringAsciiCase(scheme, kSchemeHttp)) ||
        host.empty()) {
      return false;
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 1 || number > kMaxPort) {
      return false;
    }
    std::string extra;
    if (hasQuery) extra += "?" + query;
    if (hasFragment) extra += "#" + fragment;
    UrlParts result;
    result.secure = secure;
    result.port = static_cast<int>(number);
    // The address went in as UTF-8, so its parts come back as UTF-8.
    result.host = wideOf(host);
    result.path = wideOf(path);
    result.extraInfo = wideOf(extra);
    *parts = std::move(result);
    return true;
  }

  HttpHandle openSession(int accessType, std::u16string_view proxy) override {
    if (!curlReady()) return {};
    auto state = std::make_unique<SessionState>();
    state->settings.accessType = accessType;
    switch (accessType) {
      case kAccessTypeNoProxy:
      case kAccessTypeDefaultProxy:  // no proxy is configured anywhere
        break;
      case kAccessTypeNamedProxy:
        state->settings.proxyList = utf8Of(proxy);
        if (!proxyListValid(state->settings.proxyList)) return {};
        break;
      default:
        return {};
    }
    return HttpHandle(std::move(state));
  }

  bool setTimeouts(HttpHandle& session, int resolveMs, int connectMs,
                   int sendMs, int receiveMs) override {
    auto* state = stateOf<SessionState>(session);
    if (state == nullptr || !validTimeout(resolveMs) ||
        !validTimeout(connectMs) || !validTimeout(sendMs) ||
        !validTimeout(receiveMs)) {
      return false;
    }
    state->settings.connectTimeoutMs = limitOf(resolveMs, connectMs);
    state->settings.idleTimeoutMs = limitOf(sendMs, receiveMs);
    return true;
  }

  HttpHandle connect(HttpHandle& session, std::u16string_view host,
                     int port) override {
    auto* state = stateOf<SessionState>(session);
    if (state == nullptr || port < 0 || port > kMaxPort) return {};
    auto connection = std::make_unique<ConnectionState>();
    connection->settings = state->settings;
    connection->host = utf8Of(host);
    connection->port = port;
    if (connection->host.empty()) return {};
    return HttpHandle(std::move(connection));
  }

  HttpHandle openRequest(HttpHandle& connection, std::u16string_view method,
                         std::u16string_view objectName,
                         std::uint32_t flags) override {
    auto* state = stateOf<ConnectionState>(connection);
    if (state == nullptr || (flags & ~kRequestFlagSecure) != 0) return {};
    auto request = std::make_unique<RequestState>();
    request->settings = state->settings;
    request->host = state->host;
    request->port = state->port;
    request->secure = (flags & kRequestFlagSecure) != 0;
    request->method = utf8Of(method);
    request->objectName = utf8Of(objectName);
    if (!methodAllowed(request->method)) return {};
    // The address must be one libcurl will take, or the request is refused
    // here rather than at sending.
    CurlUrl check(curl_url());
    if (!check ||
        curl_url_set(check.get(), CURLUPART_URL, requestUrl(*request).c_str(),
                     CURLU_PATH_AS_IS) != CURLUE_OK) {
      return {};
    }
    return HttpHandle(std::move(request));
  }

  bool setCredentials(HttpHandle& request, int target, int scheme,
                      std::u16string_view user,
                      std::u16string_view password) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || state->sent || scheme != kAuthSchemeBasic) {
      return false;
    }
    BasicCredentials credentials{utf8Of(user), utf8Of(password)};
    if (target == kAuthTargetServer) {
      state->serverCredentials = std::move(credentials);
    } else if (target == kAuthTargetProxy) {
      state->proxyCredentials = std::move(credentials);
    } else {
      return false;
    }
    return true;
  }

  bool setOption(HttpHandle& request, int option,
                 std::uint32_t value) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || state->sent) return false;
    if (option == kOptionDisableFeature) {
      if (value == 0 || (value & ~(kDisableCookies | kDisableRedirects)) != 0) {
        return false;
      }
      if (value & kDisableCookies) state->cookieStore = false;
      if (value & kDisableRedirects) state->followRedirects = false;
      return true;
    }
    if (option == kOptionEnableFeature && value == kEnableCookieStore) {
      state->cookieStore = true;
      return true;
    }
    return false;
  }

  bool addRequestHeaders(HttpHandle& request, std::u16string_view headers,
                         std::uint32_t modifiers) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || state->sent || modifiers != kAddHeadersAdd) {
      return false;
    }
    std::vector<std::string> lines;
    const std::string block = utf8Of(headers);
    for (std::size_t start = 0; start < block.size();) {
      const std::size_t end = std::min(block.find(kCrLf, start), block.size());
      const std::string_view line(block.data() + start, end - start);
      start = end + kCrLf.size();
      if (line.empty()) continue;
      if (!headerLineAllowed(line)) return false;
      lines.emplace_back(line);
    }
    state->headerLines.insert(state->headerLines.end(), lines.begin(),
                              lines.end());
    return true;
  }

  bool setTransferControl(HttpHandle& request,
                          const TransferControl& control) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || state->sent || control.bodySink) return false;
    state->control = control;
    return true;
  }

  TransferReport transferReport(HttpHandle& request) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || !state->sent) return {};
    return state->outcome.report;
  }

  bool sendRequest(HttpHandle& request, const Bytes& body) override {
    auto* state = stateOf<RequestState>(request);
    if (state == nullptr || state->sent) return false;
    perform(*state, body);
    const TransferPhase broke = state->outcome.failedPhase;
    return broke != TransferPhase::kConnect && broke != TransferPhase::kSend;
  }

  bool receiveResponse(HttpHandle& request) override {
    return received(stateOf<RequestState>(request));
  }

  bool queryDataAvailable(HttpHandle& request,
                          std::size_t* available) override {
    auto* state = stateOf<RequestState>(request);
    if (!received(state) || available == nullptr) return false;
    if (!state->body.empty()) {
      *available = state->body.front().size() - state->frontOffset;
    } else if (state->bodyBroke() && !state->bodyFailureReported) {
      // The body broke off here; the next read is the step that says so.
      *available = 1;
    } else {
      *available = 0;
    }
    return true;
  }

  bool readData(HttpHandle& request, std::uint8_t* buffer, std::size_t size,
                std::size_t* read) override {
    auto* state = stateOf<RequestState>(request);
    if (!received(state) || read == nullptr || (buffer == nullptr && size)) {
      return false;
    }
    *read = 0;
    if (state->body.empty()) {
      if (state->bodyBroke()) {
        state->bodyFailureReported = true;
        return false;
      }
      return true;
    }
    const Bytes& front = state->body.front();
    const std::size_t take = std::min(size, front.size() - state->frontOffset);
    if (take > 0) std::memcpy(buffer, front.data() + state->frontOffset, take);
    state->frontOffset += take;
    if (state->frontOffset == front.size()) {
      state->body.pop_front();
      state->frontOffset = 0;
    }
    *read = take;
    return true;
  }

  bool queryHeaders(HttpHandle& request, int infoLevel,
                    std::u16string* headers) override {
    auto* state = stateOf<RequestState>(request);
    if (!received(state) || headers == nullptr ||
        infoLevel != kQueryRawHeadersCrlf) {
      return false;
    }
    // Bytes that are not UTF-8 are GBK, which is what this service's
    // servers send otherwise.
    const std::string& raw = state->outcome.rawHeaders;
    *headers =
        multiByteToWide(isUtf8(raw) ? CodePage::kUtf8 : CodePage::kGbk, raw);
    return !raw.empty();
  }

  bool closeHandle(HttpHandle& handle) override {
    if (!handle) return false;
    handle.reset();
    return true;
  }
};

}  // namespace

std::unique_ptr<HttpSession> makeHttpSession() {
  return std::make_unique<TransportHttpSession>();
}

}  // namespace lirabel::platform
