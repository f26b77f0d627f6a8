// The transport drives one easy handle through a multi handle of its own, so
// that between two waits of at most kPollIntervalMs it can look at the cancel
// flag, the idle limit and the low-speed floor even while the peer is silent.
// libcurl's callbacks tell the exchange's story: which response is the final
// one (its header block ends without a redirect being followed), when the
// connection became ready, what went out and what came in.
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <charconv>
#include <deque>
#include <limits>
#include <new>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/curl_handles.h"

namespace lirabel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// --- What every exchange runs under. ---

// As many redirects as a browser follows before it gives up.
constexpr long kMaxRedirects = 10;
// Only the web; a redirect to file:// or any other scheme fails the exchange.
constexpr char kAllowedProtocols[] = "http,https";
// Bigger reads than libcurl's default keep a large download close to what
// the command-line client manages.
constexpr long kReceiveBufferBytes = 512 * 1024;
// Without a body limit, a Content-Length beyond this is not trusted for
// reserving memory up front; such a body still arrives, the buffer growing.
constexpr std::uint64_t kMaxReserveBytes = std::uint64_t{4} << 30;
// The longest a quiet exchange waits before it looks at the cancel flag and
// its clocks again.
constexpr int kPollIntervalMs = 50;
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
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLocation = "Location";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kChunkedCoding = "chunked";
constexpr int kNoContent = 204;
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

bool namesChunked(std::string_view codings) {
  for (std::size_t i = 0; i + kChunkedCoding.size() <= codings.size(); ++i) {
    if (equalsIgnoringAsciiCase(codings.substr(i, kChunkedCoding.size()),
                                kChunkedCoding)) {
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
      block_.hasLocation = true;
    } else if (equalsIgnoringAsciiCase(name, kContentLength)) {
      block_.contentLength = parseLength(value);
    } else if (equalsIgnoringAsciiCase(name, kTransferEncoding)) {
      block_.chunked = namesChunked(value);
    }
  }

  // The blank line after a header block. False stops the exchange.
  bool endBlock() {
    if (isInterim(block_.status)) return true;
    if (request_.followRedirects && isRedirect(block_.status) &&
        block_.hasLocation) {
      // libcurl follows it; the next hop needs a connection of its own.
      hopReady_ = false;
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
    // The body of a followed redirect or of an interim answer is nobody's.
    if (!finalArrived_) return true;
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
    bool hasLocation = false;
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
  };

  const HttpTransportRequest& request_;
  const TransferControl& control_;
  HttpTransportResult& result_;
  TransferReport& report_;
  Block block_;
  bool finalArrived_ = false;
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

// The header lists a handle points into; they must outlive it.
struct HeaderLists {
  CurlHeaderList server;
  CurlHeaderList proxy;  // what goes to the proxy on CONNECT only
};

bool fillHeaderLists(const HttpTransportRequest& request, bool tunnelled,
                     bool sendsBody, HeaderLists& lists) {
  for (const std::string& line : request.headerLines) {
    // Proxy credentials belong to the proxy: inside a tunnel they would
    // reach the server.
    const bool proxyOnly =
        tunnelled && equalsIgnoringAsciiCase(nameOf(line), kProxyAuthorization);
    if (!(proxyOnly ? lists.proxy : lists.server).append(libcurlLine(line))) {
      return false;
    }
  }
  for (std::string_view own : kLibcurlOwnHeaders) {
    if (!hasHeader(request, own) && !lists.server.append(removalLine(own))) {
      return false;
    }
  }
  if (sendsBody && !hasHeader(request, kLibcurlOwnBodyHeader) &&
      !lists.server.append(removalLine(kLibcurlOwnBodyHeader))) {
    return false;
  }
  return !tunnelled || lists.proxy.append(removalLine(kProxyConnection));
}

// The one place a libcurl handle is set up. False when libcurl refuses any
// of it.
bool configureHandle(CURL* easy, const HttpTransportRequest& request,
                     Transfer& transfer, HeaderLists& lists) {
  static const char kEmptyBody[] = "";
  const std::string_view method = request.method;
  const bool head = method == kMethodHead;
  // POST and PUT always frame a body, an empty one as "Content-Length: 0".
  const bool sendsBody =
      !head &&
      (!request.body.empty() || method == kMethodPost || method == kMethodPut);
  const bool tunnelled = !request.proxy.empty() &&
                         startsWithIgnoringAsciiCase(request.url, kHttpsPrefix);
  if (!fillHeaderLists(request, tunnelled, sendsBody, lists)) return false;

  Setup setup(easy);
  setup.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols)
      .set(CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L)
      .set(CURLOPT_MAXREDIRS, kMaxRedirects)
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
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(
                                          request.connectTimeout.count(), 0)))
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

  // 301, 302 and 303 turn a POST into a GET, as browsers do (libcurl's
  // default); other methods keep their name on a redirect.
  if (head) {
    setup.set(CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    setup.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE,
             static_cast<curl_off_t>(request.body.size()))
        .set(CURLOPT_POSTFIELDS,
             request.body.empty()
                 ? static_cast<const void*>(kEmptyBody)
                 : static_cast<const void*>(request.body.data()));
    if (method != kMethodPost) {
      setup.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (method == kMethodGet) {
    setup.set(CURLOPT_HTTPGET, 1L);
  } else {
    setup.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (const auto& server = request.serverCredentials) {
    setup.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_USERNAME, server->user.c_str())
        .set(CURLOPT_PASSWORD, server->password.c_str());
  }
  if (const auto& proxy = request.proxyCredentials) {
    setup.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_PROXYUSERNAME, proxy->user.c_str())
        .set(CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  if (request.cookieStore) {
    // An empty file name starts an empty store in memory; nothing is saved.
    setup.set(CURLOPT_COOKIEFILE, "");
  }
  return setup.ok();
}

// Runs the exchange to its end. True when libcurl completed it.
bool drive(CURLM* multi, Transfer& transfer) {
  for (;;) {
    if (transfer.mustStop(Clock::now())) return false;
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

HttpTransportResult performHttpTransport(const HttpTransportRequest& request) {
  HttpTransportResult result;
  result.failedPhase = TransferPhase::kSend;  // until it runs
  if (!curlReady() || !methodAllowed(request.method)) return result;
  for (const std::string& line : request.headerLines) {
    if (!headerLineAllowed(line)) return result;
  }
  result.failedPhase = TransferPhase::kNone;

  // Declared so that each goes before what it points into: the multi entry
  // first, then the handles, then the transfer and the lists.
  HeaderLists lists;
  Transfer transfer(request, result);
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi ||
      !configureHandle(easy.get(), request, transfer, lists)) {
    result.failedPhase = TransferPhase::kSend;
    return result;
  }
  CurlMultiEntry entry(multi.get(), easy.get());
  if (!entry) {
    result.failedPhase = TransferPhase::kSend;
    return result;
  }
  transfer.finish(drive(multi.get(), transfer));
  return result;
}

}  // namespace lirabel::platform
