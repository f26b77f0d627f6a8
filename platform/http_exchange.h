// One HTTP exchange as a state machine, for the drivers inside the platform
// layer only: performHttpTransport (a multi handle of its own, one exchange,
// blocking) and TransferLoop (one multi handle, many exchanges, one thread).
// It holds everything an exchange is: the request's checks, the hops of a
// redirect chain followed by our own rules, the libcurl callbacks, the
// limits (connect, idle, low-speed floor, body size, cancel flag) and the
// result. The driver only decides when a hop may start, looks its host up,
// and lets libcurl move the bytes; so both drivers give the same result for
// the same exchange.
//
// The steps, in order, for each hop:
//   kStartHop  the driver calls startHop() when the hop may go (at once, or
//              when its turn comes); the hop's connect limit counts from
//              then, and the time a redirect's next hop waited for its turn
//              counts for neither the idle limit nor the low-speed floor.
//   kLookUp    the driver looks lookupHost() up (before lookupDeadline())
//              and hands the outcome to lookedUp().
//   kTransfer  the hop's easy handle is in the driver's multi handle; the
//              driver runs it, asks mustStop() between two waits, and calls
//              hopEnded() once libcurl is done with it or mustStop() said so.
//   kDone      takeResult() gives the result.
// A followed redirect leads from hopEnded() back to kStartHop.
//
// Ownership: the exchange owns its easy handle (made when the first hop
// starts, not before, so that an exchange waiting for its turn holds no
// libcurl handle and no descriptor) and takes it out of the multi handle
// when a hop ends or the exchange goes. The request and the multi handle
// are the caller's and must outlive the exchange.
//
// Threads: one thread at a time drives an exchange, and libcurl's callbacks
// run on it; only the request's cancel flag may be written elsewhere.
#ifndef LIRABEL_PLATFORM_HTTP_EXCHANGE_H_
#define LIRABEL_PLATFORM_HTTP_EXCHANGE_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/host_lookup.h"
#include "platform/http_transport.h"

namespace lirabel::platform {

enum class ExchangeStep { kStartHop, kLookUp, kTransfer, kDone };

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  // Checks the request; one that cannot go out is kDone at once, failed in
  // kSend. multi may be null, which fails the exchange the same way.
  Exchange(const HttpTransportRequest& request, CURLM* multi);
  ~Exchange();
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) = delete;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ExchangeStep step() const;

  // Of the hop that starts next or runs now: "scheme://host:port", the host
  // in lower case; empty when the address cannot be read. For limits per
  // host.
  const std::string& hopOrigin() const;
  // Of the same hop: the host name that must be looked up (in lower case,
  // as punycode), or nothing when libcurl finds the address without one.
  const std::optional<std::string>& lookupHost() const;

  // kStartHop: the hop goes; the connect limit counts from now.
  ExchangeStep startHop(Clock::time_point now);
  // kLookUp: the lookup must have ended by then, or the hop fails.
  Clock::time_point lookupDeadline() const;
  // kLookUp: how the lookup ended (kTimedOut, kStopped and kBusy fail the
  // hop as kNotFound does).
  ExchangeStep lookedUp(const HostLookup& found);
  // kTransfer: the handle in the driver's multi handle.
  CURL* easyHandle() const;
  // True when the exchange must stop although libcurl would go on: the
  // cancel flag, or once connected the idle limit or the low-speed floor.
  bool mustStop(Clock::time_point now);
  // True when the request's cancel flag is set.
  bool cancelRequested() const;
  // kTransfer: libcurl is done with the hop (completed: it ended with
  // CURLE_OK), or the driver stops it after mustStop().
  ExchangeStep hopEnded(bool completed);
  // Any step: ends the exchange as cancelled, as if the cancel flag had
  // been set, wherever it stands.
  ExchangeStep abandon();

  // kDone: the result; once.
  HttpTransportResult takeResult();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_HTTP_EXCHANGE_H_
