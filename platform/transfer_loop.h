// TransferLoop runs many HTTP exchanges at once on one thread of its own,
// over one libcurl multi handle: each with exactly the rules and limits of
// performHttpTransport (platform/http_transport.h), and each ending with the
// result that performHttpTransport would have given it. It is for a program
// that watches thousands of addresses: they share one thread and a bounded
// number of connections instead of holding a thread each.
//
// Turns: at most maxInFlight exchanges run at once, and at most maxPerHost
// of them to one host (scheme, host and port of the hop they are on; a
// redirect to another host waits for a turn there). The others wait in
// submission order, holding no descriptor and no libcurl handle, and their
// limits (connect, idle, low-speed floor) count from when they start, not
// from when they were submitted: waiting for a turn is not a failure.
//
// Host names: looked up on the lookup threads of platform/host_lookup.h,
// never by libcurl. One lookup of a name serves every exchange that needs it
// while it runs, and a name found is remembered for lookupCacheTime. An
// exchange whose lookup cannot start yet (kMaxLookupThreads are busy) waits
// for its turn like any other, not started; once started, its connect limit
// covers its lookup.
//
// Wake-ups: with nothing to do, the thread sleeps until a submit or the
// destructor wakes it; with exchanges started or waiting, it wakes when
// libcurl has work and otherwise every kPollIntervalMs, to look at the
// cancel flags and the limits.
//
// Ownership: the loop owns its thread, its multi handle and every exchange
// until its callback has been called; idle connections are kept for reuse,
// at most maxInFlight of them. A request's body, body sink and cancel flag
// stay the caller's and must stay valid until its callback is called.
//
// Threads: submit may be called from any thread, also from a callback.
// Callbacks, and the body sinks of the requests, run on the loop's thread:
// they must be short and must not block or throw, since every other exchange
// waits while one runs. Setting a request's cancel flag ends that exchange
// within a fraction of a second, whether it has started or still waits. No
// call may race with the destructor, except from a callback.
//
// Destruction ends every exchange not yet reported: its callback is called
// once, on the loop's thread, with report.cancelled set (and failedPhase
// kConnect for one that never started), as a set cancel flag would have
// ended it; one that had ended already gets its own result. A submit from a
// callback meanwhile is ended the same way. It returns without waiting for
// the network: a lookup still running ends on its own thread later, holding
// nothing of the loop's.
#ifndef LIRABEL_PLATFORM_TRANSFER_LOOP_H_
#define LIRABEL_PLATFORM_TRANSFER_LOOP_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/host_lookup.h"
#include "platform/http_transport.h"

namespace lirabel::platform {

// Each exchange in flight holds a connection (a descriptor) and its buffers;
// this many keep a line busy with small pages and stay far below the 1,024
// descriptors a process gets by default, whatever else it has open.
inline constexpr int kMaxExchangesInFlight = 64;
// What a browser opens to one host at most, so that a site sees no more of
// us than of one visitor, and one slow host can take only a few of the
// turns.
inline constexpr int kMaxExchangesPerHost = 6;
// Long enough that a round of checks of many homepages on one host costs
// one lookup; short enough that a host that moves is followed within a
// minute (libcurl keeps names as long).
inline constexpr std::chrono::milliseconds kLookupCacheTime =
    std::chrono::seconds(60);

// Starts a host lookup as startHostLookup does (platform/host_lookup.h).
using HostLookupStarter =
    std::function<bool(const std::string& host, HostLookupDone done)>;

struct TransferLoopSettings {
  int maxInFlight = kMaxExchangesInFlight;  // taken as 1 when below
  int maxPerHost = kMaxExchangesPerHost;    // taken as 1 when below
  // Zero keeps no name.
  std::chrono::milliseconds lookupCacheTime = kLookupCacheTime;
  // Tests put in one that counts, holds or refuses lookups.
  HostLookupStarter startLookup = startHostLookup;
};

// Told how an exchange ended, on the loop's thread.
using TransferDone = std::function<void(HttpTransportResult result)>;

class TransferLoop {
 public:
  // Starts the thread. Throws std::system_error when no thread can be
  // started, std::runtime_error when libcurl cannot make its multi handle.
  explicit TransferLoop(TransferLoopSettings settings = {});
  // Ends every exchange and joins the thread; see above.
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Queues the exchange and returns at once; done is called once, with its
  // result, when it ends. A request that performHttpTransport refuses up
  // front is refused the same way, through done.
  void submit(HttpTransportRequest request, TransferDone done);

 private:
  struct Inbox;
  class Engine;
  std::shared_ptr<Inbox> inbox_;  // shared with lookups still running
  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_TRANSFER_LOOP_H_
