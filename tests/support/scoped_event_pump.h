// ScopedEventPump installs an event pump for as long as it lives and puts
// back the one that was installed before when it goes; PumpCounter is one
// that counts how often pending window events are let through. Both belong
// to the test's thread, the window thread.
#ifndef LIRABEL_TESTS_SUPPORT_SCOPED_EVENT_PUMP_H_
#define LIRABEL_TESTS_SUPPORT_SCOPED_EVENT_PUMP_H_

#include <utility>

#include "platform/event_pump.h"

namespace lirabel::testing {

class ScopedEventPump {
 public:
  explicit ScopedEventPump(platform::EventPump pump)
      : previous_(platform::setEventPump(std::move(pump))) {}
  ~ScopedEventPump() { platform::setEventPump(std::move(previous_)); }
  ScopedEventPump(const ScopedEventPump&) = delete;
  ScopedEventPump& operator=(const ScopedEventPump&) = delete;

 private:
  platform::EventPump previous_;
};

class PumpCounter {
 public:
  PumpCounter() : pump_([this] { ++count_; }) {}
  int count() const { return count_; }

 private:
  int count_ = 0;
  ScopedEventPump pump_;
};

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_SCOPED_EVENT_PUMP_H_
