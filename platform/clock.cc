/*
 * Gives realClock one shared SteadyClock, built on first call, reading now from the steady clock
 * and wallNow from the system clock.
 */
#include "platform/clock.h"

namespace lirabel::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& realClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace lirabel::platform
