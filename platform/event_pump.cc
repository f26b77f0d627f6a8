#include "platform/event_pump.h"

#include <mutex>
#include <utility>

namespace lirabel::platform {

namespace {

// The hook is set on the window's thread (at start-up, and by tests) and
// read on whichever thread runs a request, the watch's own among them; the
// lock keeps the two apart. The pump itself runs outside the lock and does
// nothing off the window's thread.
std::mutex& pumpLock() {
  static std::mutex lock;
  return lock;
}

EventPump& installedPump() {
  static EventPump pump;
  return pump;
}

}  // namespace

EventPump setEventPump(EventPump pump) {
  std::lock_guard<std::mutex> lock(pumpLock());
  return std::exchange(installedPump(), std::move(pump));
}

void letPendingEventsThrough() {
  // A copy, so a handler that runs here may replace the hook safely.
  EventPump pump;
  {
    std::lock_guard<std::mutex> lock(pumpLock());
    pump = installedPump();
  }
  if (pump) pump();
}

}  // namespace lirabel::platform
