#include "platform/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace lirabel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting caller asks whether it should stop.
constexpr std::chrono::milliseconds kStopPollInterval{50};
// A hostile name server may answer with any number of addresses; a
// connection tries only the first few anyway.
constexpr std::size_t kMaxAddresses = 16;

// Lookups alive in the process, those left behind included. An atomic of a
// trivial type, so a thread still running at exit never meets a destroyed
// counter.
std::atomic<int> liveLookups{0};

// What a lookup thread and its caller share.
struct LookupState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;  // guarded by mutex, as is the rest
  bool found = false;
  std::vector<std::string> addresses;
};

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

std::string numericAddress(const addrinfo& entry) {
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
      return {};
    }
    return text;
  }
  if (entry.ai_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) {
      return {};
    }
    return "[" + std::string(text) + "]";
  }
  return {};
}

// The resolver's answer: numeric addresses, or none.
std::vector<std::string> resolve(const std::string& host) {
  std::vector<std::string> addresses;
  try {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* first = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &first) == 0) {
      const AddrInfoList list(first);
      for (const addrinfo* entry = list.get();
           entry != nullptr && addresses.size() < kMaxAddresses;
           entry = entry->ai_next) {
        std::string address = numericAddress(*entry);
        if (!address.empty() && std::find(addresses.begin(), addresses.end(),
                                          address) == addresses.end()) {
          addresses.push_back(std::move(address));
        }
      }
    }
  } catch (...) {
    addresses.clear();  // out of memory: as good as no answer
  }
  return addresses;
}

void runLookup(const std::string& host, const HostLookupDone& done) {
  HostLookup found;
  found.addresses = resolve(host);
  found.outcome = found.addresses.empty() ? LookupOutcome::kNotFound
                                          : LookupOutcome::kFound;
  liveLookups.fetch_sub(1);
  try {
    done(std::move(found));
  } catch (...) {
    // Nobody is left on this thread to tell; the caller's own limits end
    // its wait.
  }
}

}  // namespace

bool startHostLookup(const std::string& host, HostLookupDone done) {
  if (liveLookups.fetch_add(1) >= kMaxLookupThreads) {
    liveLookups.fetch_sub(1);
    return false;
  }
  try {
    std::thread(runLookup, host, std::move(done)).detach();
  } catch (...) {
    // No memory or no thread: nothing runs that would count itself out.
    liveLookups.fetch_sub(1);
    return false;
  }
  return true;
}

HostLookup lookUpHost(const std::string& host, Clock::time_point deadline,
                      const std::function<bool()>& shouldStop) {
  HostLookup result;
  std::shared_ptr<LookupState> state;
  try {
    state = std::make_shared<LookupState>();
  } catch (...) {
    result.outcome = LookupOutcome::kBusy;
    return result;
  }
  // The thread holds the state, not this call: it may end long after the
  // call has returned.
  const bool started = startHostLookup(host, [state](HostLookup found) {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->found = found.outcome == LookupOutcome::kFound;
      state->addresses = std::move(found.addresses);
    }
    state->done.notify_all();
  });
  if (!started) {
    result.outcome = LookupOutcome::kBusy;
    return result;
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->finished) {
    if (shouldStop && shouldStop()) {
      result.outcome = LookupOutcome::kStopped;
      return result;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.outcome = LookupOutcome::kTimedOut;
      return result;
    }
    state->done.wait_until(lock, std::min(now + kStopPollInterval, deadline));
  }
  result.outcome =
      state->found ? LookupOutcome::kFound : LookupOutcome::kNotFound;
  result.addresses = std::move(state->addresses);
  return result;
}

bool isAddressLiteral(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

}  // namespace lirabel::platform
