#include "platform/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/ascii_text.h"

namespace lirabel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How much of an event stream's backlog MHD takes per call of the reader;
// MHD's own buffer bounds it further.
constexpr std::size_t kStreamBlockBytes = 16 * 1024;
// Buckets of addresses that have not asked for a while are forgotten past
// this many, so that a stream of ever-new addresses cannot grow the table
// without bound.
constexpr std::size_t kMaxTrackedAddresses = 16 * 1024;
// An IPv6 client is counted by its network: one host is routinely handed a
// whole /64 and may use any address in it.
constexpr std::size_t kIpv6ClientPrefixBytes = 8;
// The largest time-out MHD takes, in seconds.
constexpr std::chrono::seconds kMaxIdleTimeout{24 * 60 * 60};

// Digits only, at least one; a value past 64 bits saturates, which every
// caller reads as "past any file".
std::optional<std::uint64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

// RFC 9110 tchar: what a header name may be made of.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool canGoOnTheWire(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string::npos;
}

// The client's address in text and the key it is counted under.
struct Peer {
  std::string text;
  std::string key;
};

Peer describePeer(const sockaddr* address) {
  Peer peer;
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return peer;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) {
      peer.text = text;
      peer.key = peer.text;
    }
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) !=
          nullptr) {
        peer.text = text;
        peer.key = peer.text;
      }
    } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) !=
               nullptr) {
      peer.text = text;
      in6_addr network{};
      std::memcpy(network.s6_addr, v6->sin6_addr.s6_addr,
                  kIpv6ClientPrefixBytes);
      char prefix[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET6, &network, prefix, sizeof prefix) != nullptr) {
        peer.key = std::string(prefix) + "/64";
      }
    }
  }
  return peer;
}

// The address to listen on, and how to name it in messages.
struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool ipv6 = false;
  std::string name;  // "127.0.0.1:8080", "[::1]:8080"
};

std::optional<ListenAddress> parseListenAddress(const std::string& address,
                                                std::uint16_t port) {
  ListenAddress listen;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&listen.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&listen.storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    listen.length = sizeof(sockaddr_in);
    listen.name = address + ":" + std::to_string(port);
    return listen;
  }
  listen.storage = {};
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    listen.length = sizeof(sockaddr_in6);
    listen.ipv6 = true;
    listen.name = "[" + address + "]:" + std::to_string(port);
    return listen;
  }
  return std::nullopt;
}

// Why the address cannot be listened on, in words. MHD logs only its own
// wording, so the bind is tried once more here to learn the system's reason.
std::string whyNotListening(const ListenAddress& address,
                            const std::string& libraryMessage) {
  UniqueFd probe(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int error = probe ? 0 : errno;
  if (probe) {
    const int yes = 1;
    (void)::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (address.ipv6) {
      (void)::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes,
                         sizeof yes);
    }
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address.storage),
               address.length) != 0) {
      error = errno;
    }
  }
  std::string why;
  switch (error) {
    case EADDRINUSE:
      why = "address in use";
      break;
    case EACCES:
      why = "permission denied (a port below 1024 needs privileges)";
      break;
    case EADDRNOTAVAIL:
      why = "the address is not one of this machine's";
      break;
    case EAFNOSUPPORT:
      why = "this machine has no IPv6";
      break;
    case 0:
      why = libraryMessage.empty() ? "the HTTP server library could not start"
                                   : libraryMessage;
      break;
    default:
      why = std::strerror(error);
      break;
  }
  return "cannot listen on " + address.name + ": " + why;
}

std::string validateOptions(const HttpServerOptions& options) {
  if (options.maxConnections == 0) return "maxConnections must be at least 1";
  if (options.maxEventStreams == 0) {
    return "maxEventStreams must be at least 1";
  }
  if (options.maxConnectionsPerAddress == 0) {
    return "maxConnectionsPerAddress must be at least 1";
  }
  if (options.connectionMemoryBytes < 1024) {
    return "connectionMemoryBytes must be at least 1024";
  }
  if (!(options.requestsPerSecondPerAddress > 0)) {
    return "requestsPerSecondPerAddress must be above 0";
  }
  if (options.requestBurstPerAddress == 0) {
    return "requestBurstPerAddress must be at least 1";
  }
  if (options.idleTimeout.count() < 1 ||
      options.idleTimeout > kMaxIdleTimeout) {
    return "idleTimeout must be between 1 s and a day";
  }
  if (options.eventStreamBacklogBytes == 0) {
    return "eventStreamBacklogBytes must be at least 1";
  }
  if (options.workerThreads == 0 || options.workerThreads > 64) {
    return "workerThreads must be between 1 and 64";
  }
  for (const auto& [name, value] : options.commonHeaders) {
    if (!canGoOnTheWire(name, value)) {
      return "the common header \"" + name + "\" cannot go on the wire";
    }
  }
  return {};
}

struct MhdResponseDestroy {
  void operator()(MHD_Response* response) const {
    MHD_destroy_response(response);
  }
};
// Our reference to a response; MHD_queue_response takes one of its own.
using MhdResponse = std::unique_ptr<MHD_Response, MhdResponseDestroy>;

}  // namespace

// ---------------------------------------------------------------------------
// Requests and responses

std::optional<std::string_view> HttpRequest::header(
    std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpRequest::argument(
    std::string_view name) const {
  for (const auto& [key, value] : arguments) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string contentType,
                                std::string body) {
  HttpResponse response;
  response.status = status;
  response.contentType = std::move(contentType);
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::file(UniqueFd file, std::string contentType) {
  HttpResponse response;
  response.contentType = std::move(contentType);
  response.body = FileBody{std::move(file)};
  return response;
}

HttpResponse HttpResponse::eventStream(EventStreamOpened opened,
                                       EventStreamClosed closed) {
  HttpResponse response;
  response.contentType = "text/event-stream";
  response.body = EventStreamBody{std::move(opened), std::move(closed)};
  return response;
}

ByteRangeDecision decideByteRange(std::string_view rangeHeader,
                                  std::uint64_t size) {
  using Kind = ByteRangeDecision::Kind;
  const ByteRangeDecision whole;
  const ByteRangeDecision unsatisfiable{Kind::kUnsatisfiable, 0, 0};
  const std::string_view header = trimHeaderBlanks(rangeHeader);
  const std::size_t equals = header.find('=');
  // No unit this server knows: the header is ignored.
  if (equals == std::string_view::npos ||
      !equalsIgnoringAsciiCase(header.substr(0, equals), "bytes")) {
    return whole;
  }
  // The list may hold empty elements and spaces around its commas.
  std::vector<std::string_view> specs;
  std::string_view rest = header.substr(equals + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view spec = trimHeaderBlanks(rest.substr(0, comma));
    if (!spec.empty()) specs.push_back(spec);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return unsatisfiable;
  if (specs.size() > 1) return whole;
  const std::string_view spec = specs.front();
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return unsatisfiable;
  if (dash == 0) {
    const auto suffix = parseDigits(spec.substr(1));
    if (!suffix) return unsatisfiable;
    if (size == 0) return whole;
    if (*suffix == 0) return unsatisfiable;
    const std::uint64_t length = std::min(*suffix, size);
    return {Kind::kPart, size - length, length};
  }
  const auto first = parseDigits(spec.substr(0, dash));
  const std::string_view lastText = spec.substr(dash + 1);
  const auto last = lastText.empty()
                        ? std::optional<std::uint64_t>(
                              std::numeric_limits<std::uint64_t>::max())
                        : parseDigits(lastText);
  if (!first || !last || *last < *first) return unsatisfiable;
  if (size == 0) return whole;
  if (*first >= size) return unsatisfiable;
  const std::uint64_t end = std::min(*last, size - 1);
  return {Kind::kPart, *first, end - *first + 1};
}

// ---------------------------------------------------------------------------
// The server's state

// One connection, from MHD's "started" to its "closed" notification; the
// socket context of the connection.
struct ConnectionState {
  Peer peer;
  bool admitted = false;
  // The request target of the request being read, as it came off the wire.
  std::string target;
};

class StreamState;

// One request that reached the handler; MHD's request context.
struct RequestState {
  bool answered = false;
  HttpRequest request;
  std::shared_ptr<StreamState> stream;
};

// Learns when the client of a quiet (suspended) event stream goes away: MHD
// does not watch a suspended connection. One thread asleep in epoll_wait on
// the sockets of suspended streams, each armed once per suspension.
class HangupWatcher {
 public:
  using Notify = std::function<void(std::uint64_t streamId)>;

  bool start(Notify notify) {
    notify_ = std::move(notify);
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
      return false;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    // For whoever looks at the process's threads; MHD names its own. A name
    // that does not take changes nothing else.
    (void)pthread_setname_np(thread_.native_handle(), kThreadName);
    return true;
  }

  // Watches socket until it reports a hang-up once. Should the kernel refuse
  // (no memory), the stream learns of the hang-up at its next send instead.
  void arm(int socket, std::uint64_t streamId) {
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = streamId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket, &event) != 0 &&
        errno == ENOENT) {
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &event);
    }
  }

  // Before MHD closes the socket, so that a later descriptor of the same
  // number is never watched by mistake. Not watched is fine too.
  void disarm(int socket) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
  }

  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // The counter cannot overflow with one write, and the thread reads none.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  ~HangupWatcher() { stop(); }

 private:
  static constexpr std::uint64_t kWakeId = 0;
  static constexpr const char* kThreadName = kHangupWatcherThreadName;
  static constexpr int kEventsPerWait = 64;

  void run() {
    epoll_event events[kEventsPerWait];
    while (true) {
      const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return;  // the descriptor is gone: nothing more can be learnt
      }
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeId) return;
        notify_(events[i].data.u64);
      }
    }
  }

  Notify notify_;
  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
};

// An event stream: the caller's EventStream and MHD's content reader.
class StreamState final : public EventStream {
 public:
  StreamState(std::uint64_t id, std::size_t backlogLimit,
              EventStreamClosed closed)
      : id_(id), backlogLimit_(backlogLimit), closed_(std::move(closed)) {}

  bool send(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (ended_ || ending_ != Ending::kNone) return false;
    if (queue_.size() - sent_ + text.size() > backlogLimit_) {
      ending_ = Ending::kAbort;
      wakeLocked();
      return false;
    }
    queue_.append(text);
    wakeLocked();
    return true;
  }

  void end() override {
    std::lock_guard lock(mutex_);
    if (ended_ || ending_ != Ending::kNone) return;
    ending_ = Ending::kAfterQueue;
    wakeLocked();
  }

  bool isOpen() const override {
    std::lock_guard lock(mutex_);
    return !ended_ && ending_ == Ending::kNone;
  }

  std::uint64_t id() const { return id_; }

  // The connection is the stream's until finish(); before anything runs.
  void attach(MHD_Connection* connection, int socket) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
    socket_ = socket;
  }

  // The client went away, or the server stops: the response ends without
  // what is still queued.
  void abort() {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ending_ = Ending::kAbort;
    wakeLocked();
  }

  // MHD's content reader, on an MHD thread. With nothing to send the
  // connection is suspended and the watcher armed; send(), end() and abort()
  // resume it.
  ssize_t read(char* buffer, std::size_t max, HangupWatcher& watcher) {
    std::lock_guard lock(mutex_);
    if (ending_ == Ending::kAbort || connection_ == nullptr) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const std::size_t pending = queue_.size() - sent_;
    if (pending > 0) {
      const std::size_t count = std::min(pending, max);
      std::memcpy(buffer, queue_.data() + sent_, count);
      sent_ += count;
      if (sent_ == queue_.size()) {
        queue_.clear();
        sent_ = 0;
      } else if (sent_ > queue_.size() / 2) {
        queue_.erase(0, sent_);
        sent_ = 0;
      }
      return static_cast<ssize_t>(count);
    }
    if (ending_ == Ending::kAfterQueue) return MHD_CONTENT_READER_END_OF_STREAM;
    MHD_suspend_connection(connection_);
    suspended_ = true;
    if (socket_ >= 0) watcher.arm(socket_, id_);
    return 0;
  }

  // The request has ended (MHD's completed notification, on an MHD thread):
  // nothing reaches the client any more. Returns the closed callback, once.
  EventStreamClosed finish(HangupWatcher& watcher) {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    ended_ = true;
    connection_ = nullptr;
    suspended_ = false;
    queue_.clear();
    sent_ = 0;
    if (socket_ >= 0) watcher.disarm(socket_);
    socket_ = -1;
    return std::move(closed_);
  }

 private:
  enum class Ending { kNone, kAfterQueue, kAbort };

  // A suspended connection is alive until resumed: only the server's stop
  // could end it, and the stop resumes every stream first.
  void wakeLocked() {
    if (!suspended_) return;
    suspended_ = false;
    MHD_resume_connection(connection_);
  }

  const std::uint64_t id_;
  const std::size_t backlogLimit_;
  mutable std::mutex mutex_;
  EventStreamClosed closed_;
  MHD_Connection* connection_ = nullptr;
  int socket_ = -1;
  std::string queue_;
  std::size_t sent_ = 0;  // bytes at the front of queue_ already handed out
  Ending ending_ = Ending::kNone;
  bool suspended_ = false;
  bool ended_ = false;
};

class HttpServerCore {
 public:
  HttpServerCore(const HttpServerOptions& options, HttpHandler handler)
      : options_(options), handler_(std::move(handler)) {}

  std::string start();
  void stop();

  std::uint16_t port() const { return port_; }
  HttpServer::Load load() const {
    std::lock_guard lock(mutex_);
    return {admitted_, static_cast<unsigned>(streams_.size())};
  }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  // MHD's callbacks; cls is the core.
  static void onLog(void* cls, const char* format, va_list arguments);
  static void onConnection(void* cls, MHD_Connection* connection,
                           void** socketContext,
                           MHD_ConnectionNotificationCode code);
  static void* onUri(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result onRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* version, const char* uploadData,
                              std::size_t* uploadDataSize, void** requestCls);
  static void onCompleted(void* cls, MHD_Connection* connection,
                          void** requestCls, MHD_RequestTerminationCode code);
  static ssize_t onStreamRead(void* cls, std::uint64_t position, char* buffer,
                              std::size_t max);
  static void onStreamFree(void* cls);

  // The first call of a request: refuses it past a limit.
  bool screen(MHD_Connection* connection, const char* method,
              RequestState& state);
  // The last: the handler's answer.
  bool answer(MHD_Connection* connection, RequestState& state);
  bool refuse(MHD_Connection* connection, unsigned status,
              std::string_view reason, bool retryLater);
  bool queue(MHD_Connection* connection, const HttpRequest& request,
             HttpResponse response, RequestState& state);
  bool queueStream(MHD_Connection* connection, HttpResponse& response,
                   RequestState& state);
  // When the handler's answer cannot be sent as it is; false when not even
  // this can be, and MHD then closes the connection.
  bool queueInternalError(MHD_Connection* connection);
  bool addHeaders(MHD_Response* response, const HttpResponse& from) const;
  bool takeToken(const std::string& key);
  void peerWentAway(std::uint64_t streamId);

  const HttpServerOptions options_;
  const HttpHandler handler_;
  MHD_Daemon* daemon_ = nullptr;  // stopped by stop()
  std::uint16_t port_ = 0;
  HangupWatcher watcher_;

  // MHD may log from inside any call into it: the logger's state has a lock
  // of its own, which nothing holds while calling MHD.
  std::mutex logMutex_;
  bool starting_ = false;
  std::string startMessage_;  // what MHD logged while starting

  // Never held while calling into MHD.
  mutable std::mutex mutex_;
  bool stopping_ = false;
  unsigned admitted_ = 0;
  std::unordered_map<std::string, unsigned> admittedPerKey_;
  std::unordered_map<std::string, Bucket> buckets_;
  std::unordered_map<std::uint64_t, std::shared_ptr<StreamState>> streams_;
  std::uint64_t nextStreamId_ = 1;  // 0 is the watcher's own
};

std::string HttpServerCore::start() {
  const std::string invalid = validateOptions(options_);
  const std::optional<ListenAddress> address =
      parseListenAddress(options_.address, options_.port);
  if (!address) {
    return "cannot listen on \"" + options_.address +
           "\": not a numeric IPv4 or IPv6 address";
  }
  if (!invalid.empty()) {
    return "cannot listen on " + address->name + ": " + invalid;
  }
  if (!watcher_.start([this](std::uint64_t id) { peerWentAway(id); })) {
    return "cannot listen on " + address->name +
           ": no thread or descriptor for the event streams";
  }
  {
    std::lock_guard lock(logMutex_);
    starting_ = true;
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
                   MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (address->ipv6) flags |= MHD_USE_IPv6;
  // Varargs: every value must have exactly the type MHD reads.
  daemon_ = MHD_start_daemon(
      flags, options_.port, nullptr, nullptr, &HttpServerCore::onRequest, this,
      MHD_OPTION_EXTERNAL_LOGGER, &HttpServerCore::onLog, this,
      MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<const sockaddr*>(&address->storage),
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(options_.maxConnections + kRefusalHeadroom),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned int>(options_.maxConnectionsPerAddress +
                                kRefusalHeadroomPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(options_.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<std::size_t>(options_.connectionMemoryBytes),
      MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned int>(options_.workerThreads),
      MHD_OPTION_NOTIFY_CONNECTION, &HttpServerCore::onConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpServerCore::onCompleted, this,
      MHD_OPTION_URI_LOG_CALLBACK, &HttpServerCore::onUri, this,
      MHD_OPTION_END);
  std::string message;
  {
    std::lock_guard lock(logMutex_);
    starting_ = false;
    message = std::move(startMessage_);
  }
  if (daemon_ == nullptr) {
    watcher_.stop();
    return whyNotListening(*address, message);
  }
  const MHD_DaemonInfo* info =
      MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : 0;
  if (port_ == 0) {
    stop();
    return "cannot listen on " + address->name +
           ": the HTTP server library cannot say which port it took";
  }
  return {};
}

void HttpServerCore::stop() {
  std::vector<std::shared_ptr<StreamState>> streams;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [id, stream] : streams_) streams.push_back(stream);
  }
  // MHD must not be stopped with a connection suspended, and an aborted
  // stream never suspends again: after this, none is.
  for (const auto& stream : streams) stream->abort();
  watcher_.stop();
  if (daemon_ != nullptr) MHD_stop_daemon(std::exchange(daemon_, nullptr));
  // MHD has told every request's end by now; should one have been missed,
  // its stream still ends here, before the destructor returns.
  std::vector<EventStreamClosed> closed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, stream] : streams_) {
      closed.push_back(stream->finish(watcher_));
    }
    streams_.clear();
  }
  for (auto& callback : closed) {
    if (!callback) continue;
    try {
      callback();
    } catch (...) {
      // The caller's failure; the stream is closed all the same.
    }
  }
}

void HttpServerCore::onLog(void* cls, const char* format, va_list arguments) {
  auto* core = static_cast<HttpServerCore*>(cls);
  std::lock_guard lock(core->logMutex_);
  // Once running, MHD's messages (a refused connection, a client's broken
  // request) are its own business: every one of them has an answer already.
  if (!core->starting_) return;
  char text[512];
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length <= 0) return;
  std::string message(text, std::min<std::size_t>(length, sizeof text - 1));
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '.')) {
    message.pop_back();
  }
  core->startMessage_ = std::move(message);
}

void HttpServerCore::onConnection(void* cls, MHD_Connection* connection,
                                  void** socketContext,
                                  MHD_ConnectionNotificationCode code) {
  auto* core = static_cast<HttpServerCore*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    // Out of memory: no state, and every request is answered 503.
    auto* state = new (std::nothrow) ConnectionState;
    *socketContext = state;
    if (state == nullptr) return;
    try {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(
          connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      state->peer = describePeer(info != nullptr ? info->client_addr : nullptr);
      std::lock_guard lock(core->mutex_);
      unsigned& fromPeer = core->admittedPerKey_[state->peer.key];
      if (core->admitted_ < core->options_.maxConnections &&
          fromPeer < core->options_.maxConnectionsPerAddress) {
        ++core->admitted_;
        ++fromPeer;
        state->admitted = true;
      } else if (fromPeer == 0) {
        core->admittedPerKey_.erase(state->peer.key);
      }
    } catch (...) {
      state->admitted = false;
    }
    return;
  }
  auto* state = static_cast<ConnectionState*>(*socketContext);
  *socketContext = nullptr;
  if (state == nullptr) return;
  if (state->admitted) {
    std::lock_guard lock(core->mutex_);
    --core->admitted_;
    auto entry = core->admittedPerKey_.find(state->peer.key);
    if (entry != core->admittedPerKey_.end() && --entry->second == 0) {
      core->admittedPerKey_.erase(entry);
    }
  }
  delete state;
}

void* HttpServerCore::onUri(void*, const char* uri,
                            MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* state = info != nullptr
                    ? static_cast<ConnectionState*>(info->socket_context)
                    : nullptr;
  if (state != nullptr) {
    try {
      state->target = uri != nullptr ? uri : "";
    } catch (...) {
      state->target.clear();
    }
  }
  // The request context starts empty; the handler's first call fills it.
  return nullptr;
}

MHD_Result HttpServerCore::onRequest(void* cls, MHD_Connection* connection,
                                     const char*, const char* method,
                                     const char*, const char*,
                                     std::size_t* uploadDataSize,
                                     void** requestCls) {
  auto* core = static_cast<HttpServerCore*>(cls);
  try {
    auto* state = static_cast<RequestState*>(*requestCls);
    if (state == nullptr) {
      // The header is in. A refusal goes out now and closes the connection;
      // anything else is answered at the next call, once MHD knows there is
      // no body: MHD closes a connection whose answer came "early".
      state = new RequestState;
      *requestCls = state;
      return core->screen(connection, method, *state) ? MHD_YES : MHD_NO;
    }
    // A body is refused on the first call, so none is read; should MHD
    // hand some over all the same, it is dropped.
    *uploadDataSize = 0;
    if (state->answered) return MHD_YES;
    state->answered = true;
    return core->answer(connection, *state) ? MHD_YES : MHD_NO;
  } catch (...) {
    // Out of memory: MHD closes the connection.
    return MHD_NO;
  }
}

void HttpServerCore::onCompleted(void* cls, MHD_Connection*, void** requestCls,
                                 MHD_RequestTerminationCode) {
  auto* core = static_cast<HttpServerCore*>(cls);
  auto* state = static_cast<RequestState*>(*requestCls);
  *requestCls = nullptr;
  if (state == nullptr) return;
  EventStreamClosed closed;
  if (state->stream != nullptr) {
    closed = state->stream->finish(core->watcher_);
    std::lock_guard lock(core->mutex_);
    core->streams_.erase(state->stream->id());
  }
  delete state;
  if (!closed) return;
  try {
    closed();
  } catch (...) {
    // The caller's failure; the stream is closed all the same.
  }
}

// A stream response's reader and its free callback share one heap pair: the
// stream and the core, kept until MHD lets go of the response.
using StreamReader = std::pair<std::shared_ptr<StreamState>, HttpServerCore*>;

ssize_t HttpServerCore::onStreamRead(void* cls, std::uint64_t, char* buffer,
                                     std::size_t max) {
  auto* reader = static_cast<StreamReader*>(cls);
  return reader->first->read(buffer, max, reader->second->watcher_);
}

void HttpServerCore::onStreamFree(void* cls) {
  delete static_cast<StreamReader*>(cls);
}

bool HttpServerCore::screen(MHD_Connection* connection, const char* method,
                            RequestState& state) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info != nullptr
                   ? static_cast<ConnectionState*>(info->socket_context)
                   : nullptr;
  if (peer == nullptr || !peer->admitted) {
    state.answered = true;
    return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                  "Too many connections.\n", true);
  }
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    stopping = stopping_;
  }
  if (stopping) {
    state.answered = true;
    return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                  "The server is stopping.\n", false);
  }
  if (!takeToken(peer->peer.key)) {
    state.answered = true;
    return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                  "Too many requests.\n", true);
  }

  HttpRequest& request = state.request;
  request.method = method != nullptr ? method : "";
  const std::size_t question = peer->target.find('?');
  request.path = peer->target.substr(0, question);
  if (question != std::string::npos) {
    request.query = peer->target.substr(question + 1);
  }
  request.peerAddress = peer->peer.text;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto collect = [](void* cls, MHD_ValueKind, const char* key,
                          std::size_t keySize, const char* value,
                          std::size_t valueSize) -> MHD_Result {
    auto* pairs = static_cast<Pairs*>(cls);
    pairs->emplace_back(std::string(key, key != nullptr ? keySize : 0),
                        std::string(value, value != nullptr ? valueSize : 0));
    return MHD_YES;
  };
  // Both return how many pairs there were, which is no error at any count.
  (void)MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect,
                                    &request.headers);
  (void)MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect,
                                    &request.arguments);

  // Nothing on the page sends a body; one is refused unread.
  const auto length = request.header("Content-Length");
  if ((length && trimHeaderBlanks(*length) != "0") ||
      request.header("Transfer-Encoding")) {
    state.answered = true;
    return refuse(connection, MHD_HTTP_CONTENT_TOO_LARGE,
                  "This server takes no request body.\n", false);
  }
  return true;
}

bool HttpServerCore::answer(MHD_Connection* connection, RequestState& state) {
  HttpResponse response;
  try {
    response = handler_(state.request);
  } catch (...) {
    return queueInternalError(connection);
  }
  return queue(connection, state.request, std::move(response), state);
}

bool HttpServerCore::refuse(MHD_Connection* connection, unsigned status,
                            std::string_view reason, bool retryLater) {
  HttpResponse response =
      HttpResponse::text(static_cast<int>(status), "text/plain; charset=utf-8",
                         std::string(reason));
  // A refused client is one too many: its connection goes.
  response.headers.emplace_back("Connection", "close");
  if (retryLater) response.headers.emplace_back("Retry-After", "1");
  RequestState none;
  return queue(connection, HttpRequest{}, std::move(response), none);
}

bool HttpServerCore::addHeaders(MHD_Response* response,
                                const HttpResponse& from) const {
  const auto add = [response](const std::string& name,
                              const std::string& value) {
    return canGoOnTheWire(name, value) &&
           MHD_add_response_header(response, name.c_str(), value.c_str()) ==
               MHD_YES;
  };
  if (!from.contentType.empty() &&
      !add(MHD_HTTP_HEADER_CONTENT_TYPE, from.contentType)) {
    return false;
  }
  for (const auto& [name, value] : from.headers) {
    if (!add(name, value)) return false;
  }
  for (const auto& common : options_.commonHeaders) {
    // Structured bindings cannot be captured by clang 14, which the fuzz
    // build uses.
    const std::string& name = common.first;
    const bool own = std::any_of(
        from.headers.begin(), from.headers.end(), [&name](const auto& header) {
          return equalsIgnoringAsciiCase(header.first, name);
        });
    if (!own && !add(name, common.second)) return false;
  }
  return true;
}

bool HttpServerCore::queue(MHD_Connection* connection,
                           const HttpRequest& request, HttpResponse response,
                           RequestState& state) {
  if (response.status < 200 || response.status > 599) {
    return queueInternalError(connection);
  }
  MhdResponse built;
  if (auto* text = std::get_if<std::string>(&response.body)) {
    auto* owned = new std::string(std::move(*text));
    built.reset(MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(),
        [](void* cls) { delete static_cast<std::string*>(cls); }, owned));
    if (!built) delete owned;
  } else if (auto* file = std::get_if<HttpResponse::FileBody>(&response.body)) {
    struct stat status {};
    if (!file->file || ::fstat(file->file.get(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
      return queue(
          connection, request,
          HttpResponse::text(MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                             "Not found.\n"),
          state);
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    ByteRangeDecision range;
    const auto rangeHeader = request.header("Range");
    if (response.status == MHD_HTTP_OK && request.method == "GET" &&
        rangeHeader && !request.header("If-Range")) {
      range = decideByteRange(*rangeHeader, size);
    }
    response.headers.emplace_back("Accept-Ranges", "bytes");
    switch (range.kind) {
      case ByteRangeDecision::Kind::kWhole:
        range.length = size;
        break;
      case ByteRangeDecision::Kind::kPart:
        response.status = MHD_HTTP_PARTIAL_CONTENT;
        response.headers.emplace_back(
            "Content-Range",
            "bytes " + std::to_string(range.first) + "-" +
                std::to_string(range.first + range.length - 1) + "/" +
                std::to_string(size));
        break;
      case ByteRangeDecision::Kind::kUnsatisfiable: {
        HttpResponse refused = HttpResponse::text(
            MHD_HTTP_RANGE_NOT_SATISFIABLE, "text/plain; charset=utf-8",
            "Range not satisfiable.\n");
        refused.headers = std::move(response.headers);
        refused.headers.emplace_back("Content-Range",
                                     "bytes */" + std::to_string(size));
        return queue(connection, request, std::move(refused), state);
      }
    }
    built.reset(MHD_create_response_from_fd_at_offset64(
        range.length, file->file.get(), static_cast<int64_t>(range.first)));
    // MHD closes the descriptor with the response, and only then.
    if (built) (void)file->file.release();
  } else if (request.method == MHD_HTTP_METHOD_HEAD) {
    // MHD writes the closing chunk of an endless answer even after the
    // header of a HEAD, which must have no body: the header alone, and no
    // stream is opened.
    built.reset(
        MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
  } else {
    return queueStream(connection, response, state);
  }
  if (!built || !addHeaders(built.get(), response)) {
    return queueInternalError(connection);
  }
  return MHD_queue_response(connection, static_cast<unsigned>(response.status),
                            built.get()) == MHD_YES;
}

bool HttpServerCore::queueInternalError(MHD_Connection* connection) {
  static constexpr std::string_view kText = "Internal server error.\n";
  MhdResponse built(MHD_create_response_from_buffer(
      kText.size(), const_cast<char*>(kText.data()), MHD_RESPMEM_PERSISTENT));
  HttpResponse headers;
  headers.contentType = "text/plain; charset=utf-8";
  return built && addHeaders(built.get(), headers) &&
         MHD_queue_response(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                            built.get()) == MHD_YES;
}

bool HttpServerCore::queueStream(MHD_Connection* connection,
                                 HttpResponse& response, RequestState& state) {
  auto& body = std::get<HttpResponse::EventStreamBody>(response.body);
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && streams_.size() < options_.maxEventStreams) {
      stream = std::make_shared<StreamState>(nextStreamId_++,
                                             options_.eventStreamBacklogBytes,
                                             std::move(body.closed));
      streams_.emplace(stream->id(), stream);
    }
  }
  if (stream == nullptr) {
    return refuse(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                  "Too many event streams.\n", true);
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The connection keeps its idle time-out: a quiet stream is suspended and
  // MHD does not time a suspended connection, but a client that stops
  // reading is cut by it.
  stream->attach(connection, info != nullptr ? info->connect_fd : -1);
  state.stream = stream;  // from here on onCompleted ends it

  auto* reader = new StreamReader(stream, this);
  MhdResponse built(MHD_create_response_from_callback(
      MHD_SIZE_UNKNOWN, kStreamBlockBytes, &HttpServerCore::onStreamRead,
      reader, &HttpServerCore::onStreamFree));
  if (!built) delete reader;
  bool opened = false;
  if (built && addHeaders(built.get(), response) &&
      MHD_queue_response(connection, MHD_HTTP_OK, built.get()) == MHD_YES) {
    opened = true;
  }
  if (!opened) {
    // The request ends without a stream; onCompleted runs no callback.
    (void)stream->finish(watcher_);
    std::lock_guard lock(mutex_);
    streams_.erase(stream->id());
    state.stream.reset();
    return false;
  }
  if (body.opened) {
    try {
      body.opened(stream);
    } catch (...) {
      stream->abort();
    }
  }
  return true;
}

bool HttpServerCore::takeToken(const std::string& key) {
  const Clock::time_point now = Clock::now();
  const double burst = options_.requestBurstPerAddress;
  std::lock_guard lock(mutex_);
  auto [entry, added] = buckets_.try_emplace(key, Bucket{burst, now});
  Bucket& bucket = entry->second;
  const double elapsed =
      std::chrono::duration<double>(now - bucket.updated).count();
  bucket.tokens = std::min(
      burst, bucket.tokens + elapsed * options_.requestsPerSecondPerAddress);
  bucket.updated = now;
  const bool granted = bucket.tokens >= 1;
  if (granted) bucket.tokens -= 1;
  if (added && buckets_.size() > kMaxTrackedAddresses) {
    // Forget the addresses whose buckets have filled up again: they owe
    // nothing. Should that not be enough, forget all but this one: lenient
    // for a moment rather than without bound.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double idle =
          std::chrono::duration<double>(now - it->second.updated).count();
      const bool full =
          it->second.tokens + idle * options_.requestsPerSecondPerAddress >=
          burst;
      it = (full && it->first != key) ? buckets_.erase(it) : std::next(it);
    }
    if (buckets_.size() > kMaxTrackedAddresses) {
      const Bucket keep = bucket;
      buckets_.clear();
      buckets_.emplace(key, keep);
    }
  }
  return granted;
}

void HttpServerCore::peerWentAway(std::uint64_t streamId) {
  std::shared_ptr<StreamState> stream;
  {
    std::lock_guard lock(mutex_);
    auto entry = streams_.find(streamId);
    if (entry == streams_.end()) return;
    stream = entry->second;
  }
  stream->abort();
}

// ---------------------------------------------------------------------------
// The server

HttpServer::Started HttpServer::start(const HttpServerOptions& options,
                                      HttpHandler handler) {
  Started started;
  if (!handler) {
    started.error = "cannot listen: no request handler";
    return started;
  }
  auto core = std::make_unique<HttpServerCore>(options, std::move(handler));
  started.error = core->start();
  if (started.error.empty()) {
    started.server.reset(new HttpServer(std::move(core)));
  }
  return started;
}

HttpServer::HttpServer(std::unique_ptr<HttpServerCore> core)
    : core_(std::move(core)) {}

HttpServer::~HttpServer() { core_->stop(); }

std::uint16_t HttpServer::port() const { return core_->port(); }

HttpServer::Load HttpServer::load() const { return core_->load(); }

}  // namespace lirabel::platform
