// The exchange (platform/http_exchange.h) and its synchronous driver. The
// exchange runs one easy handle through a multi handle that its driver
// owns, so that between two waits of at most kPollIntervalMs the driver can
// look at the cancel flag, the idle limit and the low-speed floor even while
// the peer is silent: performHttpTransport through a multi handle of its own
// for one exchange, TransferLoop through one for many (transfer_loop.cc).
// libcurl's callbacks tell the exchange's story: which response is the final
// one (its header block ends without a redirect being followed), when the
// connection became ready, what went out and what came in.
//
// Redirects are followed here, one hop at a time on the same handle, not by
// libcurl: libcurl reads a redirect's body to its end before it follows, so a
// redirect with an endless body would hold the exchange outside every limit.
// Each hop's host name is looked up here too (see host_lookup.h) and handed
// to libcurl ready-made, so that no lookup of libcurl's own can hold a
// cancelled exchange.
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <charconv>
#include <deque>
#include <limits>
#include <new>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/curl_handles.h"
#include "platform/host_lookup.h"
#include "platform/http_exchange.h"

namespace lirabel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// --- What every exchange runs under. ---

// As many redirects as a browser follows before it gives up.
constexpr int kMaxRedirects = 10;
// Only the web; a redirect to file:// or any other scheme fails the exchange.
constexpr char kAllowedProtocols[] = "http,https";
constexpr std::string_view kHttpScheme = "http";
constexpr std::string_view kHttpsScheme = "https";
// The most of a followed redirect's body that is read, so that a short one
// leaves its connection fit for the next hop. Past it, or when more is
// announced, the connection is dropped and the next hop goes out on a new
// one.
constexpr std::uint64_t kMaxRedirectBodyBytes = 64 * 1024;
// libcurl's own connect limit; it also bounds a lookup when the caller sets
// none.
constexpr std::chrono::milliseconds kDefaultConnectLimit =
    std::chrono::seconds(300);
// What libcurl assumes for a proxy without a port, and for a proxy given
// without a scheme.
constexpr char kDefaultProxyPort[] = "1080";
constexpr char kDefaultHttpsProxyPort[] = "443";
constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kDefaultProxyScheme = "http://";
// Bigger reads than libcurl's default keep a large download close to what
// the command-line client manages.
constexpr long kReceiveBufferBytes = 512 * 1024;
// Without a body limit, a Content-Length beyond this is not trusted for
// reserving memory up front; such a body still arrives, the buffer growing.
constexpr std::uint64_t kMaxReserveBytes = std::uint64_t{4} << 30;
// The low-speed floor keeps about this many samples of a window.
constexpr int kFloorSamplesPerWindow = 32;
// libcurl sends these on its own unless the request removes them; the
// caller's own line of that name wins. The last also goes to a proxy with
// CONNECT, where it is removed as well.
constexpr std::string_view kProxyConnection = "Proxy-Connection";
constexpr std::string_view kLibcurlOwnHeaders[] = {"Accept", "Expect",
                                                   kProxyConnection};
// The same for a request that carries a body.
constexpr std::string_view kLibcurlOwnBodyHeader = "Content-Type";
constexpr std::string_view kProxyAuthorization = "Proxy-Authorization";

constexpr std::string_view kMethodGet = "GET";
constexpr std::string_view kMethodHead = "HEAD";
constexpr std::string_view kMethodPost = "POST";
constexpr std::string_view kMethodPut = "PUT";
constexpr std::string_view kHttpsPrefix = "https:";
constexpr std::string_view kStatusLinePrefix = "HTTP/";
// An HTTP/1.0 answer closes its connection after the body.
constexpr std::string_view kHttp10StatusPrefix = "HTTP/1.0 ";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLocation = "Location";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kChunkedCoding = "chunked";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kCloseOption = "close";
// A caller's lines that go only to the first hop's origin (scheme, host and
// port), as libcurl keeps them when it follows; Host only to its host.
constexpr std::string_view kOriginBoundHeaders[] = {"Authorization", "Cookie"};
constexpr std::string_view kHost = "Host";
constexpr int kNoContent = 204;
constexpr int kMovedPermanently = 301;
constexpr int kFound = 302;
constexpr int kSeeOther = 303;
constexpr int kNotModified = 304;

bool isInterim(int status) { return status >= 100 && status < 200; }
bool isRedirect(int status) {
  return status >= 300 && status < 400 && status != kNotModified;
}

std::string_view nameOf(std::string_view line) {
  return trimHeaderBlanks(line.substr(0, line.find(':')));
}

std::string_view valueOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return trimHeaderBlanks(line.substr(colon + 1));
}

// libcurl's form of a caller's line: "Name;" sends the name with an empty
// value, since "Name:" with nothing after it removes the header instead.
std::string libcurlLine(std::string_view line) {
  if (!valueOf(line).empty()) return std::string(line);
  std::string empty(nameOf(line));
  empty += ';';
  return empty;
}

// libcurl's form of "do not send this header of yours".
std::string removalLine(std::string_view name) {
  std::string removal(name);
  removal += ':';
  return removal;
}

bool hasHeader(const HttpTransportRequest& request, std::string_view name) {
  for (const std::string& line : request.headerLines) {
    if (equalsIgnoringAsciiCase(nameOf(line), name)) return true;
  }
  return false;
}

// Digits only; a number too large to hold counts as the largest one.
std::optional<std::uint64_t> parseLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), length);
  if (end != value.data() + value.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (error != std::errc()) return std::nullopt;
  return length;
}

// Whether a list value such as "gzip, chunked" names word, ASCII case
// ignored.
bool namesWord(std::string_view list, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= list.size(); ++i) {
    if (equalsIgnoringAsciiCase(list.substr(i, word.size()), word)) {
      return true;
    }
  }
  return false;
}

// Bytes moved over the latest window, from samples taken as the exchange
// runs; a window's worth of samples is kept.
class LowSpeedFloor {
 public:
  LowSpeedFloor(std::size_t floorBytes, std::chrono::milliseconds window)
      : floorBytes_(floorBytes),
        window_(window),
        spacing_(window / kFloorSamplesPerWindow) {}

  // The window starts counting here; later calls change nothing.
  void start(Clock::time_point now, std::uint64_t moved) {
    if (samples_.empty()) samples_.push_back({now, moved});
  }

  // A pause that does not count: the samples move on by its length.
  void pause(Clock::duration length) {
    for (Sample& sample : samples_) sample.time += length;
  }

  // False once fewer than the floor moved over the latest window.
  bool holds(Clock::time_point now, std::uint64_t moved) {
    if (samples_.empty() || floorBytes_ == 0 || window_.count() <= 0) {
      return true;
    }
    if (now - samples_.back().time >= spacing_) {
      samples_.push_back({now, moved});
    }
    // A sample is only needed while no later one is a window old.
    while (samples_.size() >= 2 && now - samples_[1].time >= window_) {
      samples_.pop_front();
    }
    return now - samples_.front().time < window_ ||
           moved - samples_.front().moved >= floorBytes_;
  }

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t moved;
  };
  std::size_t floorBytes_;
  std::chrono::milliseconds window_;
  Clock::duration spacing_;
  std::deque<Sample> samples_;
};

// What one exchange has seen so far; the libcurl callbacks write it.
class Transfer {
 public:
  Transfer(const HttpTransportRequest& request, HttpTransportResult& result)
      : request_(request),
        control_(request.control),
        result_(result),
        report_(result.report),
        floor_(request.lowSpeedFloorBytes, request.lowSpeedWindow) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    const size_t bytes = size * count;
    try {
      return static_cast<Transfer*>(self)->takeHeaderLine({data, bytes}) ? bytes
                                                                         : 0;
    } catch (...) {
      return 0;  // anything but bytes stops the exchange
    }
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    const size_t bytes = size * count;
    try {
      return static_cast<Transfer*>(self)->takeBody(
                 reinterpret_cast<const std::uint8_t*>(data), bytes)
                 ? bytes
                 : 0;
    } catch (...) {
      return 0;
    }
  }

  // Everything that goes over the wire passes here, so this is where the
  // exchange learns what went out and when bytes last moved.
  static int onDebug(CURL*, curl_infotype type, char*, size_t size,
                     void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    switch (type) {
      case CURLINFO_HEADER_OUT:
        // Before the connection is ready, only a tunnel's CONNECT goes out.
        if (transfer->hopReady_) transfer->headSent_ = true;
        transfer->moved(size);
        break;
      case CURLINFO_DATA_OUT:
        if (transfer->headSent_) transfer->bodyBytesSent_ += size;
        transfer->moved(size);
        break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN:
        transfer->moved(size);
        break;
      default:
        break;
    }
    return 0;
  }

  // libcurl calls this once a connection is ready for a request (after the
  // tunnel and the TLS handshake), right before the request goes out.
  static int onConnectionReady(void* self, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(self);
    const Clock::time_point now = Clock::now();
    transfer->connected_ = true;
    transfer->hopReady_ = true;
    transfer->headSent_ = false;
    transfer->lastActivity_ = now;
    transfer->floor_.start(now, transfer->bytesMoved_);
    return CURL_PREREQFUNC_OK;
  }

  // A redirect to follow, read from a hop that has ended.
  struct Redirect {
    int status = 0;
    std::string location;  // as the response gave it
  };
  const std::optional<Redirect>& redirect() const { return redirect_; }
  // The hop was ended on purpose, to follow its redirect at once.
  bool redirectCut() const { return redirectCut_; }
  void startHop() {
    block_ = Block();
    redirect_.reset();
    redirectCut_ = false;
    redirectBodyBytes_ = 0;
  }

  // True when the exchange must stop although libcurl would go on.
  bool mustStop(Clock::time_point now) {
    if (control_.cancel != nullptr && control_.cancel->load()) {
      report_.cancelled = true;
      return true;
    }
    // Until a connection is ready, only the connect limit applies.
    if (!connected_) return false;
    if (request_.idleTimeout.count() > 0 &&
        now - lastActivity_ > request_.idleTimeout) {
      return true;
    }
    return !floor_.holds(now, bytesMoved_);
  }

  // Stopped from outside, as the cancel flag would have stopped it.
  void cancel() { report_.cancelled = true; }

  // Time between two hops that the idle limit and the low-speed floor do
  // not count: a hop that waited for its turn did not idle.
  void pause(Clock::duration length) {
    if (length <= Clock::duration::zero()) return;
    lastActivity_ += length;
    floor_.pause(length);
  }

  void finish(bool completed) {
    if (completed && finalArrived_) return;
    if (!connected_) {
      result_.failedPhase = TransferPhase::kConnect;
    } else if (finalArrived_) {
      result_.failedPhase = TransferPhase::kReceive;
    } else if (!headSent_ || bodyBytesSent_ < request_.body.size()) {
      result_.failedPhase = TransferPhase::kSend;
    } else {
      result_.failedPhase = TransferPhase::kReceive;
    }
  }

 private:
  void moved(std::size_t bytes) {
    bytesMoved_ += bytes;
    lastActivity_ = Clock::now();
  }

  bool takeHeaderLine(std::string_view line) {
    // Trailers of a chunked body are not part of the block.
    if (finalArrived_) return true;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.substr(0, kStatusLinePrefix.size()) == kStatusLinePrefix) {
      // A new response: after a followed redirect or an interim answer.
      block_ = Block();
      block_.closes =
          line.substr(0, kHttp10StatusPrefix.size()) == kHttp10StatusPrefix;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), block_.status);
      }
    } else if (line.empty()) {
      return endBlock();
    } else if (isHeaderBlank(line.front())) {
      // An obsolete folded continuation belongs to the line before.
      if (!block_.lines.empty()) {
        block_.lines.back() += ' ';
        block_.lines.back() += trimHeaderBlanks(line);
      }
    } else if (line.find(':') == std::string_view::npos) {
      block_.lines.emplace_back(line);
    } else {
      takeField(nameOf(line), valueOf(line));
    }
    block_.raw += line;
    block_.raw += kCrLf;
    return true;
  }

  void takeField(std::string_view name, std::string_view value) {
    std::string field(name);
    field += ": ";
    field += value;
    block_.lines.push_back(std::move(field));
    if (equalsIgnoringAsciiCase(name, kLocation) && !value.empty()) {
      // The first one counts, as with libcurl.
      if (block_.location.empty()) block_.location = value;
    } else if (equalsIgnoringAsciiCase(name, kContentLength)) {
      block_.contentLength = parseLength(value);
    } else if (equalsIgnoringAsciiCase(name, kTransferEncoding)) {
      block_.chunked = namesWord(value, kChunkedCoding);
    } else if (equalsIgnoringAsciiCase(name, kConnection)) {
      block_.closes = block_.closes || namesWord(value, kCloseOption);
    }
  }

  // The blank line after a header block. False stops the exchange.
  bool endBlock() {
    if (isInterim(block_.status)) return true;
    if (request_.followRedirects && isRedirect(block_.status) &&
        !block_.location.empty()) {
      // Followed once this hop ends; the next hop needs a connection of its
      // own.
      hopReady_ = false;
      redirect_ = Redirect{block_.status, std::move(block_.location)};
      // A body that only the connection's close ends, or that is announced
      // longer than is ever read, is not waited for.
      const bool leftUnread = block_.closes ||
                              (!block_.chunked && !block_.contentLength) ||
                              (!block_.chunked && block_.contentLength &&
                               *block_.contentLength > kMaxRedirectBodyBytes);
      if (request_.method != kMethodHead && leftUnread) {
        redirectCut_ = true;
        return false;
      }
      return true;
    }
    finalArrived_ = true;
    result_.status = block_.status;
    result_.rawHeaders = std::move(block_.raw);
    result_.headerLines = std::move(block_.lines);
    report_.framing = block_.chunked         ? BodyFraming::kChunked
                      : block_.contentLength ? BodyFraming::kContentLength
                                             : BodyFraming::kConnectionClose;
    const bool bodyFollows = request_.method != kMethodHead &&
                             block_.status != kNoContent &&
                             block_.status != kNotModified;
    if (!bodyFollows || block_.chunked || !block_.contentLength) return true;
    const std::uint64_t announced = *block_.contentLength;
    if (control_.maxBodyBytes > 0 && announced > control_.maxBodyBytes) {
      report_.tooLarge = true;
      return false;
    }
    if (!control_.bodySink && announced <= kMaxReserveBytes) {
      // The body is received straight into the buffer the caller takes, so
      // a large download is never held twice.
      try {
        result_.body.reserve(static_cast<std::size_t>(announced));
      } catch (const std::bad_alloc&) {
        // It may still fit as it grows; if not, takeBody stops the exchange.
      }
    }
    return true;
  }

  // False stops the exchange.
  bool takeBody(const std::uint8_t* data, std::size_t size) {
    // The body of a followed redirect or of an interim answer is nobody's;
    // a redirect's is read only so far.
    if (!finalArrived_) {
      if (!redirect_) return true;
      redirectBodyBytes_ += size;
      if (redirectBodyBytes_ <= kMaxRedirectBodyBytes) return true;
      redirectCut_ = true;
      return false;
    }
    std::size_t take = size;
    if (control_.maxBodyBytes > 0 &&
        control_.maxBodyBytes - bodyBytes_ < size) {
      take = static_cast<std::size_t>(control_.maxBodyBytes - bodyBytes_);
      report_.tooLarge = true;
    }
    if (take > 0) {
      if (control_.bodySink) {
        if (!control_.bodySink(data, take)) return false;
      } else {
        result_.body.insert(result_.body.end(), data, data + take);
      }
      bodyBytes_ += take;
    }
    return !report_.tooLarge;
  }

  // The response whose header block is being read.
  struct Block {
    int status = 0;
    std::string raw;
    std::vector<std::string> lines;
    std::string location;  // empty: none
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool closes = false;  // the connection ends with this response
  };

  const HttpTransportRequest& request_;
  const TransferControl& control_;
  HttpTransportResult& result_;
  TransferReport& report_;
  Block block_;
  bool finalArrived_ = false;
  std::optional<Redirect> redirect_;
  bool redirectCut_ = false;
  std::uint64_t redirectBodyBytes_ = 0;
  std::uint64_t bodyBytes_ = 0;

  bool connected_ = false;  // a connection was ready for some request
  bool hopReady_ = false;   // ... and is for the current one
  bool headSent_ = false;   // the current request's head went out
  // Counted over every hop: a redirect that resends the body adds to it.
  std::size_t bodyBytesSent_ = 0;

  std::uint64_t bytesMoved_ = 0;
  Clock::time_point lastActivity_;
  LowSpeedFloor floor_;
};

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  std::string method;
  std::span<const std::uint8_t> body;
  // POST and PUT always frame a body, an empty one as "Content-Length: 0".
  bool sendsBody = false;
  // Goes to the first hop's scheme, host and port: the caller's credentials
  // and origin-bound lines go along.
  bool sameOrigin = true;
  bool sameHost = true;
  // The hop before dropped its connection; this one must not find it.
  bool freshConnection = false;
};

Hop firstHop(const HttpTransportRequest& request) {
  Hop hop;
  hop.url = request.url;
  hop.method = request.method;
  hop.body = request.body;
  hop.sendsBody = request.method != kMethodHead &&
                  (!request.body.empty() || request.method == kMethodPost ||
                   request.method == kMethodPut);
  return hop;
}

// A part of a parsed address; empty when it has none or libcurl refuses.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return {};
  const CurlString owned(text);
  return text;
}

// Where an address leads, as far as credentials care.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<Origin> originOf(const std::string& address) {
  const CurlUrl url(curl_url());
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  Origin origin{urlPart(url.get(), CURLUPART_SCHEME),
                urlPart(url.get(), CURLUPART_HOST),
                urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  return origin;
}

// The hop a redirect asks for, or nothing when it leads nowhere an exchange
// may go.
std::optional<Hop> nextHop(const Hop& from, const Origin& first, int status,
                           const std::string& location) {
  const CurlUrl url(curl_url());
  // Resolved against the address it came from, with blanks and non-ASCII
  // bytes percent-encoded, as libcurl does when it follows.
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, from.url.c_str(), 0) !=
          CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != kHttpScheme && scheme != kHttpsScheme) return std::nullopt;
  Hop hop = from;
  hop.url = urlPart(url.get(), CURLUPART_URL);
  if (hop.url.empty()) return std::nullopt;
  const std::string host = urlPart(url.get(), CURLUPART_HOST);
  hop.sameHost = equalsIgnoringAsciiCase(host, first.host);
  hop.sameOrigin =
      hop.sameHost && scheme == first.scheme &&
      urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == first.port;
  // 301, 302 and 303 turn a POST into a GET, as browsers do, and drop the
  // body of any method that sent one; other methods keep their name.
  if ((status == kMovedPermanently || status == kFound ||
       status == kSeeOther) &&
      hop.sendsBody) {
    if (hop.method == kMethodPost) hop.method = kMethodGet;
    hop.body = {};
    hop.sendsBody = false;
  }
  return hop;
}

// The host and port libcurl would look up for a hop: the proxy's when there
// is one. Nothing when there is nothing to look up (an address literal), or
// for a proxy other than an HTTP one, whose lookups are left to libcurl.
struct LookupTarget {
  std::string host;
  std::string port;
};

std::optional<LookupTarget> lookupTargetOf(const Hop& hop,
                                           const std::string& proxy) {
  const CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  std::string port;
  if (proxy.empty()) {
    if (curl_url_set(url.get(), CURLUPART_URL, hop.url.c_str(), 0) !=
        CURLUE_OK) {
      return std::nullopt;
    }
    port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  } else {
    std::string address = proxy;
    if (address.find(kSchemeSeparator) == std::string::npos) {
      address.insert(0, kDefaultProxyScheme);
    }
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                     CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
      return std::nullopt;
    }
    const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
    if (scheme != kHttpScheme && scheme != kHttpsScheme) return std::nullopt;
    port = urlPart(url.get(), CURLUPART_PORT);
    if (port.empty()) {
      port =
          scheme == kHttpsScheme ? kDefaultHttpsProxyPort : kDefaultProxyPort;
    }
  }
  // An international name is looked up, and known to libcurl, as punycode.
  std::string host = urlPart(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (host.empty()) host = urlPart(url.get(), CURLUPART_HOST);
  if (host.empty() || port.empty() || isAddressLiteral(host)) {
    return std::nullopt;
  }
  return LookupTarget{std::move(host), std::move(port)};
}

// Each call of set goes through only while every call before it succeeded.
class Setup {
 public:
  explicit Setup(CURL* easy) : easy_(easy) {}
  template <typename T>
  Setup& set(CURLoption option, T value) {
    if (ok_ && curl_easy_setopt(easy_, option, value) != CURLE_OK) ok_ = false;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

// The lists a handle points into while a hop runs; they must outlive it.
struct HopLists {
  CurlHeaderList server;
  CurlHeaderList proxy;    // what goes to the proxy on CONNECT only
  CurlHeaderList resolve;  // "host:port:address,..." found by our lookup
};

bool fillHeaderLists(const HttpTransportRequest& request, const Hop& hop,
                     bool tunnelled, HopLists& lists) {
  for (const std::string& line : request.headerLines) {
    const std::string_view name = nameOf(line);
    // Proxy credentials belong to the proxy: inside a tunnel they would
    // reach the server.
    const bool proxyOnly =
        tunnelled && equalsIgnoringAsciiCase(name, kProxyAuthorization);
    bool stays = hop.sameHost || !equalsIgnoringAsciiCase(name, kHost);
    for (std::string_view bound : kOriginBoundHeaders) {
      if (!hop.sameOrigin && equalsIgnoringAsciiCase(name, bound)) {
        stays = false;
      }
    }
    if (stays &&
        !(proxyOnly ? lists.proxy : lists.server).append(libcurlLine(line))) {
      return false;
    }
  }
  for (std::string_view own : kLibcurlOwnHeaders) {
    if (!hasHeader(request, own) && !lists.server.append(removalLine(own))) {
      return false;
    }
  }
  if (hop.sendsBody && !hasHeader(request, kLibcurlOwnBodyHeader) &&
      !lists.server.append(removalLine(kLibcurlOwnBodyHeader))) {
    return false;
  }
  return !tunnelled || lists.proxy.append(removalLine(kProxyConnection));
}

// The one place a libcurl handle is set up, for one hop. A hop after the
// first sets again everything that may differ from the hop before; the
// handle is not reset in between, since curl_easy_reset would drop the
// cookie store's set-up without freeing it. False when libcurl refuses any
// of it.
bool configureHandle(CURL* easy, const HttpTransportRequest& request,
                     const Hop& hop, bool firstHop,
                     std::chrono::milliseconds connectLimit, Transfer& transfer,
                     HopLists& lists) {
  static const char kEmptyBody[] = "";
  const std::string_view method = hop.method;
  const bool tunnelled = !request.proxy.empty() &&
                         startsWithIgnoringAsciiCase(hop.url, kHttpsPrefix);
  if (!fillHeaderLists(request, hop, tunnelled, lists)) return false;

  Setup setup(easy);
  setup.set(CURLOPT_URL, hop.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols)
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      // HTTP/2 would lower-case the response header names that callers
      // compare exactly.
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_HTTP_CONTENT_DECODING, 0L)
      .set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes)
      // An empty proxy also keeps the environment's proxy variables out; an
      // empty exclusion list keeps a named proxy from being bypassed.
      .set(CURLOPT_PROXY, request.proxy.c_str())
      .set(CURLOPT_NOPROXY, "")
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE))
      .set(CURLOPT_HTTPHEADER, lists.server.get())
      .set(CURLOPT_PROXYHEADER, lists.proxy.get())
      .set(CURLOPT_RESOLVE, lists.resolve.get())
      .set(CURLOPT_FRESH_CONNECT, hop.freshConnection ? 1L : 0L)
      .set(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>(std::max<std::int64_t>(connectLimit.count(), 0)))
      .set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, &Transfer::onBody)
      .set(CURLOPT_WRITEDATA, &transfer)
      .set(CURLOPT_PREREQFUNCTION, &Transfer::onConnectionReady)
      .set(CURLOPT_PREREQDATA, &transfer)
      // The debug function sees all traffic; it prints nothing.
      .set(CURLOPT_DEBUGFUNCTION, &Transfer::onDebug)
      .set(CURLOPT_DEBUGDATA, &transfer)
      .set(CURLOPT_VERBOSE, 1L);

  setup.set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  if (method == kMethodHead) {
    setup.set(CURLOPT_NOBODY, 1L);
  } else if (hop.sendsBody) {
    setup.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE,
             static_cast<curl_off_t>(hop.body.size()))
        .set(CURLOPT_POSTFIELDS,
             hop.body.empty() ? static_cast<const void*>(kEmptyBody)
                              : static_cast<const void*>(hop.body.data()));
    if (method != kMethodPost) {
      setup.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  } else {
    setup.set(CURLOPT_HTTPGET, 1L);
    if (method != kMethodGet) {
      setup.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  // Credentials go to the first hop's origin only, as with libcurl's own
  // following.
  const auto& server = request.serverCredentials;
  const bool credentials = server && hop.sameOrigin;
  setup.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
      .set(CURLOPT_USERNAME, credentials ? server->user.c_str() : nullptr)
      .set(CURLOPT_PASSWORD, credentials ? server->password.c_str() : nullptr);
  if (const auto& proxy = request.proxyCredentials) {
    setup.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_PROXYUSERNAME, proxy->user.c_str())
        .set(CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  if (request.cookieStore && firstHop) {
    // An empty file name starts an empty store in memory; nothing is saved.
    // The store lives in the handle, so the hops after the first find what
    // the ones before them set.
    setup.set(CURLOPT_COOKIEFILE, "");
  }
  return setup.ok();
}

// The resolve entry that hands libcurl the addresses our lookup found. The
// leading '+' lets libcurl forget the entry after its own cache time: a
// multi handle shared by thousands of exchanges would otherwise keep one
// entry for every host and port it ever met.
std::string resolveEntry(const LookupTarget& target,
                         const std::vector<std::string>& addresses) {
  std::string entry = '+' + target.host + ':' + target.port + ':';
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addresses[i];
  }
  return entry;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// "scheme://host:port" of an address, for limits per host; empty when
// libcurl cannot read it.
std::string originKeyOf(const std::string& address) {
  const std::optional<Origin> origin = originOf(address);
  if (!origin || origin->host.empty()) return {};
  return origin->scheme + "://" + lowerAscii(origin->host) + ':' + origin->port;
}

// Runs one hop to its end on a multi handle of its own. True when libcurl
// completed it.
bool drive(CURLM* multi, Exchange& exchange) {
  for (;;) {
    if (exchange.mustStop(Clock::now())) return false;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
    if (running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr) !=
        CURLM_OK) {
      return false;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result == CURLE_OK;
  }
  return false;
}

}  // namespace

bool httpTransportAvailable() {
  if (!curlReady()) return false;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->protocols == nullptr) return false;
  bool http = false, https = false;
  for (const char* const* p = info->protocols; *p != nullptr; ++p) {
    http = http || std::string_view(*p) == "http";
    https = https || std::string_view(*p) == "https";
  }
  return http && https;
}

bool methodAllowed(std::string_view method) {
  if (method.empty()) return false;
  for (unsigned char c : method) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool headerLineAllowed(std::string_view line) {
  return line.find(':') != std::string_view::npos && !nameOf(line).empty() &&
         line.find_first_of(std::string_view("\r\n\0", 3)) ==
             std::string_view::npos;
}

// --- The exchange. ---

// What one exchange holds from its start to its result. Declared so that
// each member goes before what it points into: the multi entry first, then
// the easy handle, then the transfer and the lists the handle points into,
// then the result the transfer writes.
struct Exchange::State {
  State(const HttpTransportRequest& request, CURLM* multi)
      : request(request), multi(multi), transfer(request, result) {}

  const HttpTransportRequest& request;
  CURLM* multi;
  HttpTransportResult result;
  ExchangeStep step = ExchangeStep::kStartHop;
  std::optional<Origin> first;
  std::chrono::milliseconds connectLimit{0};

  // The hop that starts next or runs now.
  Hop hop;
  int redirects = 0;
  std::string hopOrigin;
  std::optional<LookupTarget> target;
  std::optional<std::string> lookupHost;
  Clock::time_point hopStart;
  Clock::time_point lastHopEnd;

  HopLists lists;
  Transfer transfer;
  CurlEasy easy;
  std::optional<CurlMultiEntry> entry;

  // What the next hop needs known before it may start.
  void aimAt(Hop next) {
    hop = std::move(next);
    hopOrigin = originKeyOf(hop.url);
    target = lookupTargetOf(hop, request.proxy);
    lookupHost.reset();
    if (target) lookupHost = lowerAscii(target->host);
  }

  ExchangeStep refuse() {
    result.failedPhase = TransferPhase::kSend;
    return step = ExchangeStep::kDone;
  }

  ExchangeStep end(bool completed) {
    entry.reset();
    transfer.finish(completed);
    return step = ExchangeStep::kDone;
  }

  // Sets the handle up for the hop, with the lists it will point into, and
  // hands it to the multi handle.
  ExchangeStep runHop(HopLists fresh) {
    // What the lookup took comes off the connect limit.
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                     hopStart + connectLimit - Clock::now()),
                 std::chrono::milliseconds(1));
    const std::chrono::milliseconds hopConnectLimit =
        request.connectTimeout.count() > 0 ? left : request.connectTimeout;
    if (!configureHandle(easy.get(), request, hop, redirects == 0,
                         hopConnectLimit, transfer, fresh)) {
      return redirects == 0 ? refuse() : end(false);
    }
    // The handle now points into the new lists; the old ones may go.
    lists = std::move(fresh);
    entry.emplace(multi, easy.get());
    if (!*entry) {
      entry.reset();
      return refuse();
    }
    return step = ExchangeStep::kTransfer;
  }
};

Exchange::Exchange(const HttpTransportRequest& request, CURLM* multi)
    : state_(std::make_unique<State>(request, multi)) {
  State& s = *state_;
  s.result.failedPhase = TransferPhase::kSend;  // until it runs
  if (!curlReady() || !methodAllowed(request.method)) {
    s.step = ExchangeStep::kDone;
    return;
  }
  for (const std::string& line : request.headerLines) {
    if (!headerLineAllowed(line)) {
      s.step = ExchangeStep::kDone;
      return;
    }
  }
  s.result.failedPhase = TransferPhase::kNone;
  s.first = originOf(request.url);
  if (multi == nullptr || !s.first) {
    s.refuse();
    return;
  }
  s.connectLimit = request.connectTimeout.count() > 0 ? request.connectTimeout
                                                      : kDefaultConnectLimit;
  s.aimAt(firstHop(request));
}

Exchange::~Exchange() = default;
Exchange::Exchange(Exchange&&) noexcept = default;

ExchangeStep Exchange::step() const { return state_->step; }

const std::string& Exchange::hopOrigin() const { return state_->hopOrigin; }

const std::optional<std::string>& Exchange::lookupHost() const {
  return state_->lookupHost;
}

ExchangeStep Exchange::startHop(Clock::time_point now) {
  State& s = *state_;
  if (s.step != ExchangeStep::kStartHop) return s.step;
  if (!s.easy) {
    s.easy.reset(curl_easy_init());
    if (!s.easy) return s.refuse();
  }
  if (s.redirects > 0) {
    s.transfer.startHop();
    s.transfer.pause(now - s.lastHopEnd);
  }
  s.hopStart = now;
  if (s.transfer.mustStop(now)) return s.end(false);
  if (!s.target) return s.runHop(HopLists());
  return s.step = ExchangeStep::kLookUp;
}

Exchange::Clock::time_point Exchange::lookupDeadline() const {
  return state_->hopStart + state_->connectLimit;
}

ExchangeStep Exchange::lookedUp(const HostLookup& found) {
  State& s = *state_;
  if (s.step != ExchangeStep::kLookUp) return s.step;
  if (found.outcome != LookupOutcome::kFound) return s.end(false);
  HopLists fresh;
  if (!fresh.resolve.append(resolveEntry(*s.target, found.addresses))) {
    return s.end(false);
  }
  return s.runHop(std::move(fresh));
}

CURL* Exchange::easyHandle() const { return state_->easy.get(); }

bool Exchange::mustStop(Clock::time_point now) {
  return state_->transfer.mustStop(now);
}

bool Exchange::cancelRequested() const {
  const std::atomic<bool>* cancel = state_->request.control.cancel;
  return cancel != nullptr && cancel->load();
}

ExchangeStep Exchange::hopEnded(bool completed) {
  State& s = *state_;
  if (s.step != ExchangeStep::kTransfer) return s.step;
  s.entry.reset();
  const auto& redirect = s.transfer.redirect();
  if (!redirect || !(completed || s.transfer.redirectCut()) ||
      s.redirects == kMaxRedirects) {
    return s.end(completed && !redirect);
  }
  std::optional<Hop> next =
      nextHop(s.hop, *s.first, redirect->status, redirect->location);
  if (!next) return s.end(false);
  next->freshConnection = s.transfer.redirectCut();
  s.lastHopEnd = Clock::now();
  ++s.redirects;
  s.aimAt(std::move(*next));
  return s.step = ExchangeStep::kStartHop;
}

ExchangeStep Exchange::abandon() {
  State& s = *state_;
  if (s.step == ExchangeStep::kDone) return s.step;
  s.transfer.cancel();
  return s.end(false);
}

HttpTransportResult Exchange::takeResult() { return std::move(state_->result); }

HttpTransportResult performHttpTransport(const HttpTransportRequest& request) {
  // Made before the exchange, so that it goes after it.
  const CurlMulti multi(curlReady() ? curl_multi_init() : nullptr);
  Exchange exchange(request, multi.get());
  for (;;) {
    switch (exchange.step()) {
      case ExchangeStep::kStartHop:
        exchange.startHop(Clock::now());
        break;
      case ExchangeStep::kLookUp:
        exchange.lookedUp(lookUpHost(
            *exchange.lookupHost(), exchange.lookupDeadline(),
            [&exchange] { return exchange.mustStop(Clock::now()); }));
        break;
      case ExchangeStep::kTransfer:
        exchange.hopEnded(drive(multi.get(), exchange));
        break;
      case ExchangeStep::kDone:
        return exchange.takeResult();
    }
  }
}

}  // namespace lirabel::platform
