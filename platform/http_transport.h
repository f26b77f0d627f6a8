// The HTTP transport: one HTTP/1.1 exchange over libcurl, request struct in,
// result struct out. Both request layers (the request component and the
// session layer) run every exchange through performHttpTransport, and
// TransferLoop (platform/transfer_loop.h) runs the same exchange, with the
// same result, many at a time on one thread. Its code is the only code that
// sets a libcurl handle up, and it holds the limits that every exchange runs
// under: at most 10 redirects followed, http and https only
// (also for redirects), no content decoding, certificates and host names
// always verified against the system's trust store, no proxy from the
// environment. The body of a followed redirect is read to 64 KiB at most
// (not at all when more is announced); its connection is then dropped. The
// cancel flag, the idle limit and the low-speed floor hold over every hop,
// host-name lookups included: a name server that never answers holds an
// exchange no longer than its connect limit or its cancel flag allow.
//
// The request goes out with exactly the caller's header lines, in order;
// libcurl adds only Host, the framing header of a body and, with server
// credentials, Authorization.
//
// Ownership: the call makes and releases its own libcurl handles, on every
// path; nothing is kept between calls (no connection, no cookie). A lookup
// the call stopped waiting for runs on to its end on a thread of its own
// (see platform/host_lookup.h), holding nothing of the call's. The request
// and everything it points to (body, sink, cancel flag) are the caller's and
// must outlive the call; the result is the caller's.
//
// Threads: a call blocks its thread until the exchange ends. Calls on
// different threads are independent. Only the cancel flag may be written by
// another thread while a call runs.
#ifndef LIRABEL_PLATFORM_HTTP_TRANSPORT_H_
#define LIRABEL_PLATFORM_HTTP_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace lirabel::platform {

// The low-speed floor: a transfer that moves fewer than this many bytes (in
// either direction) over any window of this length ends, so that a peer that
// drips a byte now and then cannot hold it forever; a slow line that keeps
// moving still completes.
inline constexpr std::size_t kLowSpeedFloorBytes = 1024;
inline constexpr std::chrono::milliseconds kLowSpeedWindow =
    std::chrono::seconds(30);

// The longest an exchange's driver waits before it looks at the cancel flag
// and the clocks of a quiet exchange again: short enough that a cancel is
// seen within a fraction of a second, long enough that a silent peer costs
// next to no wake-ups.
inline constexpr int kPollIntervalMs = 50;

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Receives the final response's body as it arrives; returning false stops
// the transfer, which then counts as a receive failure.
using BodySink =
    std::function<bool(const std::uint8_t* data, std::size_t size)>;

// What a caller may add to an exchange; everything left out changes nothing.
struct TransferControl {
  // When it turns true, the transfer stops within a fraction of a second,
  // also while a host name is looked up. Another thread may set it while the
  // exchange runs.
  const std::atomic<bool>* cancel = nullptr;
  // The largest final response body taken; zero: no limit.
  std::uint64_t maxBodyBytes = 0;
  // Takes the body instead of the result (or the request layer).
  BodySink bodySink;
};

// How the final response delimited its body.
enum class BodyFraming {
  kNone,  // no final response arrived
  kContentLength,
  kChunked,
  kConnectionClose,  // neither: the body ends when the connection closes
};

// How an exchange ended, beyond its status.
struct TransferReport {
  bool cancelled = false;
  // The body was longer than maxBodyBytes, announced or received; a receive
  // failure. What arrived up to the limit is kept.
  bool tooLarge = false;
  BodyFraming framing = BodyFraming::kNone;
};

struct HttpTransportRequest {
  std::string method = "GET";
  std::string url;  // absolute http or https address, UTF-8
  // "Name: value" lines, sent in this order. A line whose value is blank
  // goes out as "Name:" with nothing after it.
  std::vector<std::string> headerLines;
  // Sent as the request body. A body also goes out, framed as empty, for a
  // POST or PUT without bytes; a HEAD sends none.
  std::span<const std::uint8_t> body;

  // Resolving, connecting, the proxy tunnel and the TLS handshake together,
  // for each hop. Zero: no limit of the caller's (libcurl's own 300 s still
  // hold).
  std::chrono::milliseconds connectTimeout{0};
  // Once connected: the longest time no byte may move while sending and
  // receiving. Zero: none. The transfer as a whole is never capped.
  std::chrono::milliseconds idleTimeout{0};
  // See kLowSpeedFloorBytes; a zero floor or window switches it off.
  std::size_t lowSpeedFloorBytes = kLowSpeedFloorBytes;
  std::chrono::milliseconds lowSpeedWindow = kLowSpeedWindow;

  // A proxy as libcurl reads it ("host:port", or with a scheme); empty goes
  // direct. An https address is tunnelled through it, and a
  // "Proxy-Authorization" line then goes only to the proxy.
  std::string proxy;
  // Basic credentials, sent with the first request rather than after a
  // challenge.
  std::optional<BasicCredentials> serverCredentials;
  std::optional<BasicCredentials> proxyCredentials;

  bool followRedirects = true;
  // A cookie store of this exchange alone: it starts empty and carries the
  // cookies that a followed redirect sets on to the next hop.
  bool cookieStore = false;
  TransferControl control;
};

// Where an exchange broke off.
enum class TransferPhase {
  kNone,     // it completed
  kConnect,  // no connection became ready for the request
  kSend,     // the request did not go out whole (or was refused up front)
  kReceive,  // it went out; the final response did not arrive whole
};

struct HttpTransportResult {
  // The final response's status; 0 until its header block is complete, so
  // also after a failure that struck before it.
  int status = 0;
  // The final response's status line and header lines as received, each
  // ended by CR LF; without the blank line and without trailers.
  std::string rawHeaders;
  // The same header lines as "Name: value", blanks around name and value
  // trimmed and folded continuation lines joined to their line.
  std::vector<std::string> headerLines;
  // The final response's body, or what of it arrived; empty with a sink.
  Bytes body;

  TransferPhase failedPhase = TransferPhase::kNone;
  TransferReport report;

  bool ok() const { return failedPhase == TransferPhase::kNone; }
};

// True when libcurl is initialised and speaks http and https.
bool httpTransportAvailable();

// False for a method that cannot stand in a request line: empty, or with a
// control byte or a blank in it. The transport refuses such a request.
bool methodAllowed(std::string_view method);

// False for a header line the transport would refuse: without a colon, with an
// empty name, or with CR, LF or NUL anywhere in it. The transport refuses a
// request with such a line.
bool headerLineAllowed(std::string_view line);

HttpTransportResult performHttpTransport(const HttpTransportRequest& request);

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_HTTP_TRANSPORT_H_
