// HttpServer: the embedded HTTP/1.1 server of the web page, a thin layer of
// ours over libmicrohttpd (MHD). It listens on one IPv4 or IPv6 address and
// port, hands every request to the caller's handler and sends back what the
// handler returns: a body held in memory, a file (whole or one byte range,
// sent by the kernel from the descriptor), or an endless event stream
// (text/event-stream) that the caller feeds from any thread.
//
// Why libmicrohttpd: it is Debian's embedded HTTP server library in C, small,
// event-driven (a slow client costs a socket and its buffer, never a
// thread), with a per-connection memory cap that bounds the request header,
// per-address and total connection limits, sendfile() for files, and
// suspend/resume, which lets an event stream wait for its next event at no
// cost. The page needs no TLS; the server is meant for the machine itself or
// a trusted network.
//
// Threads: MHD's own internal threads run the sockets in epoll mode, a pool of
// HttpServerOptions::workerThreads (2 by default, one per core of the
// machines the program runs on). epoll, not poll, because a thousand open
// connections would otherwise be scanned on every wake-up; a small pool, not
// a thread per connection, because the page is meant to hold a thousand of
// them; two rather than one so that a handler that touches the disk (the
// first pages of a saved file, a list from the archive) holds up only the
// connections of its own thread. One more thread of ours sleeps in
// epoll_wait on the sockets of quiet event streams to learn at once when a
// client goes away (MHD does not watch a suspended connection). While nothing
// happens no thread wakes: MHD wakes for a socket or for the next idle
// time-out of an ordinary connection, never on a timer of its own.
//
// The handler runs on MHD's threads, on two at once with the default pool:
// it must be thread-safe and should answer from memory or hand over a
// descriptor, never wait on the network. What it throws becomes a 500 answer.
// Neither it nor a stream's callbacks may destroy the server (the destructor
// waits for the threads they run on).
//
// What the handler sees (HttpRequest): the method, and the request target
// exactly as it came off the wire, split at the first "?" into path and
// query. MHD itself decodes %HH in the path it passes on; this layer does not
// use that copy, so "%2F", "%00" and ".." reach the caller as those bytes and
// the caller refuses what its routes do not know. The query arguments are the
// ones MHD decoded ("+" as a space, %HH as the byte, which may be NUL or "/");
// the raw query is there too. Header lines come in wire order, names as sent.
// A raw NUL byte in the request line cuts the target short where it stands
// (MHD hands the target on as a C string); the part after it is never seen.
// Requests that carry a body are answered 413 without calling the handler:
// nothing on the page sends one.
//
// Limits (HttpServerOptions; defaults below): admitted connections in all,
// from one client address (an IPv6 client counts by its /64, since one host
// is handed a whole /64), open event streams, the size of a request header
// (MHD's per-connection memory), a request rate per client address (a token
// bucket), and an idle time-out for ordinary connections. Past a limit the
// request is answered 503 with "Connection: close" and the other clients go
// on. To be able to say so, MHD takes a few connections more than the limits
// (kRefusalHeadroom). Past those, MHD leaves a new connection waiting in the
// listen queue until a place frees (refused ones go at once), and closes one
// more from an address over its share as it comes. A request
// header over the memory cap is answered by MHD itself (431 or 414), as are
// requests it cannot parse (400); those answers carry no headers of ours.
// Every answer of this layer and of the handler carries
// HttpServerOptions::commonHeaders (e.g. Content-Security-Policy), except
// where the handler set a header of the same name.
//
// Event streams: a quiet stream is suspended in MHD (no time-out, no CPU)
// and resumed by send(). A client that closes the connection (or only its
// sending half, which no EventSource does) ends its stream at once, while
// the stream is quiet too. A client that stops reading is cut once
// eventStreamBacklogBytes wait for it, or by the idle time-out while the
// server waits to write to it. The page's keep-alive comments are the
// caller's to send.
//
// Thread safety: start(), port() and load() may be called from any thread;
// the destructor from any thread but the server's own.
//
// Ownership and stopping: the HttpServer owns the MHD daemon and every
// connection. Destroying it ends every event stream (the streams' closed
// callbacks run, on MHD's threads or in the destructor itself), closes every
// connection and returns within a fraction of a second, even with a thousand
// open; no handler or callback runs after the destructor has returned. An
// EventStream the caller still holds afterwards only answers false.
// Nothing from MHD is thrown at the caller; start() says in words why the
// server could not start.
#ifndef LIRABEL_PLATFORM_HTTP_SERVER_H_
#define LIRABEL_PLATFORM_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/unique_fd.h"

namespace lirabel::platform {

// The page is for many singers' listeners at once: room for several hundred
// browsers, each with a few connections and one event stream.
inline constexpr unsigned kDefaultMaxConnections = 1000;
// One stream per open page; half the connections, so that pages with their
// streams open can still load their lists and audio.
inline constexpr unsigned kDefaultMaxEventStreams = 500;
// A browser opens at most six connections to one host and one stream per
// tab; this leaves room for a household behind one address while a single
// client can take no more than a sixteenth of the server.
inline constexpr unsigned kDefaultMaxConnectionsPerAddress = 64;
// MHD's memory per connection, which the request header must fit in with
// room to spare: a browser's header with its cookies is a few KiB. A
// thousand connections then hold at most 32 MiB.
inline constexpr std::size_t kDefaultConnectionMemoryBytes = 32 * 1024;
// A page load is a handful of requests, and an audio player seeking makes a
// few range requests a second; a client that asks for more than this for
// long is a script hammering the server.
inline constexpr double kDefaultRequestsPerSecondPerAddress = 20;
inline constexpr unsigned kDefaultRequestBurstPerAddress = 100;
// An ordinary connection with nothing moving for this long is closed, so a
// client that opens connections and goes quiet cannot keep them.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};
// Events are short lines; a client this far behind has stopped reading, and
// the server must not hold ever more for it.
inline constexpr std::size_t kDefaultEventStreamBacklogBytes = 256 * 1024;
inline constexpr unsigned kDefaultWorkerThreads = 2;
// Connections MHD takes beyond the limits so that they can be answered 503
// rather than left waiting; in all, and from one address.
inline constexpr unsigned kRefusalHeadroom = 64;
inline constexpr unsigned kRefusalHeadroomPerAddress = 4;
// The name of the thread that learns of quiet streams' hang-ups (MHD calls
// its own "MHD-worker", "MHD-single").
inline constexpr const char* kHangupWatcherThreadName = "lirabel-hangup";

// Header lines as (name, value), in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  // The request target as sent, up to the first "?" (or all of it): not
  // decoded, not normalised, not even sure to start with "/".
  std::string path;
  // After the first "?", as sent; empty when there is none.
  std::string query;
  // The query's arguments as MHD decoded them, in order.
  std::vector<std::pair<std::string, std::string>> arguments;
  HttpHeaders headers;
  // The client's address in text ("127.0.0.1", "::1"); an IPv4 client of an
  // IPv6 socket shows as IPv4.
  std::string peerAddress;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first argument of that name (exact).
  std::optional<std::string_view> argument(std::string_view name) const;
};

// An open event stream, shared between the server and the caller. Every
// method may be called from any thread, also from the stream's own
// callbacks, and never waits on the network.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues text to go out as it stands: the caller writes whole events
  // ("data: ...\n\n") and comments (": keep-alive\n\n"). False once the
  // stream has ended (the client went away, end(), the server stops), and
  // when the text would leave more than the backlog limit waiting for a
  // client that does not read: the stream is then ended.
  virtual bool send(std::string_view text) = 0;
  // Ends the response once what is queued has gone out.
  virtual void end() = 0;
  // True until the stream has ended, for whatever reason.
  virtual bool isOpen() const = 0;
};

// Called once, on an MHD thread, when the stream is open (after the stream
// limit let it through); the caller keeps the stream to feed it.
using EventStreamOpened = std::function<void(std::shared_ptr<EventStream>)>;
// Called once when an opened stream has ended, on an MHD thread (or our
// hang-up watcher's) or inside the server's destructor: never after that
// destructor has returned. The caller drops its stream here.
using EventStreamClosed = std::function<void()>;

struct HttpResponse {
  struct FileBody {
    UniqueFd file;
  };
  struct EventStreamBody {
    EventStreamOpened opened;
    EventStreamClosed closed;
  };

  int status = 200;
  std::string contentType;
  // Added to the answer; a header that cannot go on the wire (a name that is
  // not a token, a value with CR, LF or NUL) turns the answer into a 500.
  HttpHeaders headers;
  std::variant<std::string, FileBody, EventStreamBody> body;

  // A body held in memory.
  static HttpResponse text(int status, std::string contentType,
                           std::string body);
  // The regular file open on file, read from its start. With status 200 and
  // a GET, the request's Range header is honoured (see decideByteRange): 206
  // with Content-Range, 416 when no byte of it is there; an If-Range header
  // makes the answer whole, since no validators are sent. A descriptor that
  // is not a regular file (a FIFO, a device, a folder) is answered 404
  // rather than read. The descriptor is the response's and closed with it.
  static HttpResponse file(UniqueFd file, std::string contentType);
  // An endless text/event-stream answer; see EventStream. A HEAD request
  // gets the header alone and opens no stream.
  static HttpResponse eventStream(EventStreamOpened opened,
                                  EventStreamClosed closed = {});
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// What a Range header asks of a representation of size bytes, as RFC 9110
// says: a header without the "bytes" unit (or none at all) asks for the
// whole; one range that is there, clipped to the size, is a part; a range
// wholly past the end, a suffix of zero bytes, or a "bytes" header that does
// not parse is unsatisfiable (416). Several ranges are answered whole: a
// multipart answer helps no player, and a list of overlapping ranges must
// not cost more than the file. An empty file is always whole: no part of it
// can be named.
struct ByteRangeDecision {
  enum class Kind { kWhole, kPart, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;   // kPart: the first byte
  std::uint64_t length = 0;  // kPart: how many bytes, at least one
};
ByteRangeDecision decideByteRange(std::string_view rangeHeader,
                                  std::uint64_t size);

struct HttpServerOptions {
  // An IPv4 or IPv6 address in numeric form ("0.0.0.0", "::" for all).
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port; see HttpServer::port()
  unsigned maxConnections = kDefaultMaxConnections;
  unsigned maxEventStreams = kDefaultMaxEventStreams;
  unsigned maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  std::size_t connectionMemoryBytes = kDefaultConnectionMemoryBytes;
  double requestsPerSecondPerAddress = kDefaultRequestsPerSecondPerAddress;
  unsigned requestBurstPerAddress = kDefaultRequestBurstPerAddress;
  std::chrono::seconds idleTimeout = kDefaultIdleTimeout;
  std::size_t eventStreamBacklogBytes = kDefaultEventStreamBacklogBytes;
  unsigned workerThreads = kDefaultWorkerThreads;
  // Sent with every answer of the server and of the handler.
  HttpHeaders commonHeaders;
};

class HttpServerCore;

class HttpServer {
 public:
  struct Started {
    std::unique_ptr<HttpServer> server;  // null when it could not start
    // Why, in words, naming the address and port ("cannot listen on
    // 127.0.0.1:8080: address in use"); empty when it started.
    std::string error;
  };

  // Binds, listens and starts the threads; the handler is called from then
  // on. Any thread may start a server.
  static Started start(const HttpServerOptions& options, HttpHandler handler);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on, also when options.port was 0.
  std::uint16_t port() const;

  // What is open at this moment (admitted connections, open event streams).
  struct Load {
    unsigned connections = 0;
    unsigned eventStreams = 0;
  };
  Load load() const;

 private:
  explicit HttpServer(std::unique_ptr<HttpServerCore> core);
  std::unique_ptr<HttpServerCore> core_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_HTTP_SERVER_H_
