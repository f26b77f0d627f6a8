// What lirabel-watch prints: one UTF-8 line per event on standard output,
// each starting with the local time in ISO 8601, the summary at the end,
// and, on a terminal, a progress line for a long download that the next
// line replaces. Errors that stop the program go to standard error.
//
// WatchLog is shared by every watch's thread and the main thread; each line
// is written whole under its lock and flushed, so that a journal or a pipe
// sees it at once. The line texts are pure functions, tested on their own.
#ifndef LIRABEL_SERVICE_LOG_H_
#define LIRABEL_SERVICE_LOG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "watch/events.h"

namespace lirabel {

// A download shows its progress once it has taken this long, at most this
// often.
inline constexpr std::chrono::seconds kProgressAfter{2};
inline constexpr std::chrono::milliseconds kProgressEvery{500};

// "2026-12-12T23:10:05+01:00", the local time of when.
std::string isoLocalTime(std::chrono::system_clock::time_point when);

// The text of an event of the watch of address (UTF-8), without the time;
// atStart: it came from the baseline. now is the wall clock when it
// happened, for the time of a next try. A homepage read is said as read
// again: the caller says it only after a run of failures.
std::string eventText(const WatchEvent& event, std::string_view address,
                      bool atStart, std::chrono::system_clock::time_point now);

// A work's publication time in ISO 8601, local time; the number itself when
// it is no calendar time.
std::string workTimeText(std::int64_t time);

// What a failure says, in words a user can act on.
std::string failureText(FailureReason reason, int httpStatus);

// "downloading from ADDRESS: 1.5 MB, 120 KB/s".
std::string progressText(std::string_view address, std::uint64_t bytes,
                         double seconds);

// "本次一共下载了N首作品".
std::string summaryLine(std::int64_t count);

class WatchLog {
 public:
  // out and errors stay the caller's. quiet: only saved works, give-ups and
  // errors. terminal: out is one, so progress lines may be shown.
  WatchLog(std::FILE* out, std::FILE* errors, bool quiet, bool terminal);

  // A line for an event; homepage events are said once per run of failures
  // by the caller, which knows that run.
  void event(const WatchEvent& event, std::string_view address, bool atStart);
  // A line of the program itself (watch ended, list read again); not shown
  // with quiet.
  void note(std::string_view text);
  // The media of address has bytes so far.
  void progress(std::string_view address, std::uint64_t bytes);
  void summary(std::int64_t count);
  // An error that stops the program, or one the user must see (a list that
  // could not be read again), on standard error.
  void error(std::string_view text);

 private:
  void writeLine(std::string_view text);

  struct Transfer {
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point shown;
  };

  std::FILE* out_;
  std::FILE* errors_;
  const bool quiet_;
  const bool terminal_;
  std::mutex mutex_;
  bool progressShown_ = false;                 // the last thing on out_
  std::map<std::string, Transfer> transfers_;  // by address
};

}  // namespace lirabel

#endif  // LIRABEL_SERVICE_LOG_H_
