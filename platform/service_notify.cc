#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace lirabel::platform {
namespace {

constexpr const char* kNotifySocketVariable = "NOTIFY_SOCKET";
// What takes the place of a byte sequence that is not UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The library's variables stay in the environment (unset_environment 0):
// the program notifies many times over its run, and the library would
// otherwise remove NOTIFY_SOCKET after the first message.
constexpr int kKeepEnvironment = 0;

NotifyResult send(const char* message) {
  const int sent = sd_notify(kKeepEnvironment, message);
  if (sent > 0) return NotifyResult::kSent;
  return sent == 0 ? NotifyResult::kNoServiceManager : NotifyResult::kFailed;
}

// The length of the well-formed UTF-8 sequence at the start of text, or 0
// when it does not start with one.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
  };
  const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80,
                                std::uint8_t high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // No overlong forms (E0) and no surrogates (ED).
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // No overlong forms (F0) and nothing past U+10FFFF (F4).
    const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4
                                                                            : 0;
  }
  return 0;
}

// "STATUS=" and text as one line of UTF-8 of at most kMaxStatusBytes bytes
// of text.
std::string statusAssignment(std::string_view text) {
  std::string line = "STATUS=";
  const std::size_t start = line.size();
  while (!text.empty()) {
    const std::size_t length = utf8SequenceLength(text);
    std::string_view piece = text.substr(0, length == 0 ? 1 : length);
    text.remove_prefix(piece.size());
    if (length == 0) {
      piece = kReplacementCharacter;
    } else if (length == 1 && (static_cast<std::uint8_t>(piece[0]) < 0x20 ||
                               piece[0] == 0x7F)) {
      // A newline would start a field of the text's choosing.
      piece = " ";
    }
    if (line.size() - start + piece.size() > kMaxStatusBytes) break;
    line += piece;
  }
  return line;
}

}  // namespace

NotifyResult notifyReady() { return send("READY=1"); }

NotifyResult notifyStatus(std::string_view text) {
  // Without a manager there is no one to read the text: skip making it.
  if (std::getenv(kNotifySocketVariable) == nullptr) {
    return NotifyResult::kNoServiceManager;
  }
  return send(statusAssignment(text).c_str());
}

NotifyResult notifyWatchdog() { return send("WATCHDOG=1"); }

NotifyResult notifyStopping() { return send("STOPPING=1"); }

std::chrono::microseconds watchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(kKeepEnvironment, &usec) <= 0) {
    return std::chrono::microseconds::zero();
  }
  // The library takes any figure below 2^64; past what the duration holds
  // it is as good as no watchdog at all.
  constexpr auto kLongest = std::chrono::microseconds::max();
  if (usec > static_cast<std::uint64_t>(kLongest.count())) return kLongest;
  return std::chrono::microseconds(static_cast<std::int64_t>(usec));
}

}  // namespace lirabel::platform
