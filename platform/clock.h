// Clock: the watch's sense of elapsed time, for spacing out the tries of a
// work that failed. It is monotonic, so setting the wall clock neither
// hastens nor delays a try.
//
// realClock() is the process's steady clock; tests put in a clock they move
// by hand. Any thread may call now().
#ifndef LIRABEL_PLATFORM_CLOCK_H_
#define LIRABEL_PLATFORM_CLOCK_H_

#include <chrono>

namespace lirabel::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // The calendar time, for what must keep its meaning across a restart.
  virtual WallTime wallNow() = 0;
};

Clock& realClock();

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_CLOCK_H_
