// Telling the service manager (systemd) how the program is doing: that it
// is ready, what it is doing in a few words, that it is alive, that it is
// stopping. A thin layer over libsystemd's sd_notify.
//
// The manager names its socket in NOTIFY_SOCKET; the program is not run by
// one when that is unset, and every call is then a cheap no-op that says
// kNoServiceManager. Nothing here ever fails the program: a message that
// cannot be sent says kFailed and the caller may log it. The environment is
// read on every call and never changed, so the program may call these as
// often as it likes for its whole run, from any thread, as long as no
// thread changes the environment meanwhile.
#ifndef LIRABEL_PLATFORM_SERVICE_NOTIFY_H_
#define LIRABEL_PLATFORM_SERVICE_NOTIFY_H_

#include <chrono>
#include <cstddef>
#include <string_view>

namespace lirabel::platform {

enum class NotifyResult {
  kSent,              // the manager's socket took the message
  kNoServiceManager,  // NOTIFY_SOCKET is unset: nothing to tell
  kFailed,            // the socket is named but the message did not go
};

// The longest status text sent, in bytes; the manager drops a whole message
// past its own size limit, and a status is a line, not a log. A longer text
// is cut at a character boundary.
inline constexpr std::size_t kMaxStatusBytes = 1024;

// Start-up is done ("READY=1"); a Type=notify unit counts as started now.
NotifyResult notifyReady();

// The text the manager shows for the service ("STATUS=..."). It stays one
// field of one line whatever it holds: control characters (a newline among
// them) become spaces and bytes that are not UTF-8 become U+FFFD, since the
// manager ignores a status that is not UTF-8.
NotifyResult notifyStatus(std::string_view text);

// The program is alive ("WATCHDOG=1"); due at least every
// watchdogInterval(), best at half of it.
NotifyResult notifyWatchdog();

// Shutting down has begun ("STOPPING=1").
NotifyResult notifyStopping();

// How often the manager wants notifyWatchdog(): WATCHDOG_USEC when it is set
// for this process (WATCHDOG_PID, when set, names it); zero when there is no
// watchdog or its variables cannot be read.
std::chrono::microseconds watchdogInterval();

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_SERVICE_NOTIFY_H_
