// A host-name lookup that its caller can walk away from. The system resolver
// (getaddrinfo) cannot be interrupted, and libcurl's threaded resolver joins
// its thread when a handle is cleaned up, so a name server that never answers
// would hold a cancelled transfer for as long as the resolver's own time-out.
// lookUpHost runs getaddrinfo on a detached thread of its own instead and
// waits for it in short steps; a caller that stops waiting leaves the thread
// behind, and the thread frees what it shares with the caller when it ends.
// startHostLookup starts the same thread without waiting, for a caller that
// waits for many things at once (the transfer loop) and is told by a
// callback.
//
// Ownership: the thread and the state it shares with its caller are owned
// jointly (a shared_ptr); neither outlives the later of the two.
//
// Threads: any thread may call either; calls are independent. At most
// kMaxLookupThreads lookups are alive at once in the process, those left
// behind included; past that a lookup fails at once rather than piling up
// threads behind a dead name server.
#ifndef LIRABEL_PLATFORM_HOST_LOOKUP_H_
#define LIRABEL_PLATFORM_HOST_LOOKUP_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lirabel::platform {

inline constexpr int kMaxLookupThreads = 4;

enum class LookupOutcome {
  kFound,
  kNotFound,  // the resolver answered, without an address
  kTimedOut,  // the deadline passed first
  kStopped,   // the caller's stop test turned true first
  kBusy,      // kMaxLookupThreads lookups are alive; none was started
};

struct HostLookup {
  LookupOutcome outcome = LookupOutcome::kNotFound;
  // Numeric addresses in the resolver's order, without repeats; an IPv6
  // address in brackets ("[::1]").
  std::vector<std::string> addresses;
};

// Looks host up, waiting until the deadline at the latest. shouldStop is
// asked every few tens of milliseconds while the lookup runs.
HostLookup lookUpHost(const std::string& host,
                      std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& shouldStop);

// Told how a lookup ended: kFound or kNotFound.
using HostLookupDone = std::function<void(HostLookup found)>;

// Starts looking host up on a thread of its own and returns at once. done is
// called once, on that thread, when the resolver answers, however long that
// takes; it must be short and must not throw, and it must hold only what
// may outlive its caller. False, and done is never called, when
// kMaxLookupThreads lookups are alive or no thread could be started (what
// lookUpHost reports as kBusy). The live count is down again before done is
// called, so done may start the next lookup.
bool startHostLookup(const std::string& host, HostLookupDone done);

// True when host is an IPv4 address or an IPv6 address in brackets: there
// is nothing to look up.
bool isAddressLiteral(const std::string& host);

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_HOST_LOOKUP_H_
