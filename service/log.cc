/*
 * Builds the UTF-8 lines that lirabel-watch prints and writes them through WatchLog, whose methods
 * all take mutex_ before touching out_, errors_ or their state. The free functions only format:
 * eventText picks a wording per event kind and uses failureText, workTimeText and clockTime for
 * its parts. WatchLog decides what quiet hides and keeps a timer per address in transfers_ for
 * progress lines. progressShown_ marks that out_ ends in an unfinished progress line, and
 * writeLine and error erase that line before writing their own.
 */
#include "service/log.h"

#include <time.h>

#include <cinttypes>
#include <cstdlib>

#include "text/codepage.h"

namespace lirabel {
namespace {

// Erases the progress line on a terminal: back to its start, clear to the
// end.
constexpr std::string_view kClearLine = "\r\033[K";
// Decimal units, not 1024: 1500 bytes reads "1.5 KB".
constexpr double kKilo = 1000.0;

// Picks the largest unit the value reaches: 999 gives "999 B", 2500000 gives "2.5 MB", and
// anything from 1e9 up is in GB with two decimals.
std::string byteText(double bytes) {
  char text[32];
  if (bytes < kKilo) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < kKilo * kKilo) {
    std::snprintf(text, sizeof text, "%.1f KB", bytes / kKilo);
  } else if (bytes < kKilo * kKilo * kKilo) {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / kKilo / kKilo);
  } else {
    std::snprintf(text, sizeof text, "%.2f GB", bytes / kKilo / kKilo / kKilo);
  }
  return text;
}

// Both times go through isoLocalTime, so their date parts can be compared as text up to the 'T'.
// The date and time read "2026-12-12T23:10:05+01:00". For today this gives "23:10:05", and for
// another day "2026-12-12 23:10:05". The zone offset is dropped in both cases.
std::string clockTime(std::chrono::system_clock::time_point when) {
  // Only the time of day, or the date too when it is not today.
  const std::string now = isoLocalTime(std::chrono::system_clock::now());
  const std::string then = isoLocalTime(when);
  const std::size_t dateEnd = then.find('T');
  if (now.compare(0, dateEnd, then, 0, dateEnd) == 0) {
    return then.substr(dateEnd + 1, 8);
  }
  return then.substr(0, dateEnd) + " " + then.substr(dateEnd + 1, 8);
}

}  // namespace

// localtime_r failing gives "?". The offset is built from tm_gmtoff, which counts seconds east of
// UTC. The sign is taken first and the minutes from the absolute value, so -16200 gives minutes
// 270 and "-04:30" rather than a negative remainder.
std::string isoLocalTime(std::chrono::system_clock::time_point when) {
  const time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[40];
  const std::size_t length =
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = std::labs(offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return std::string(text, length) + zone;
}

// A time workTimePoint cannot turn into a time point is shown as the bare number, so a line is
// never lost over a bad value.
std::string workTimeText(std::int64_t time) {
  if (const auto when = workTimePoint(time)) return isoLocalTime(*when);
  return std::to_string(time);
}

// httpStatus is used only for kHttpStatus. kNone, and any value outside the listed kinds, get the
// generic text at the end.
std::string failureText(FailureReason reason, int httpStatus) {
  switch (reason) {
    case FailureReason::kNone:
      break;
    case FailureReason::kWorkPageUnreadable:
      return "the work page could not be read";
    case FailureReason::kNoMediaAddress:
      return "the work page names no media";
    case FailureReason::kNoFolder:
      return "there is no folder to save into";
    case FailureReason::kCannotCreateFile:
      return "no file could be made in the folder (is it writable?)";
    case FailureReason::kNoAnswer:
      return "the media server did not answer in full (no connection, "
             "timed out or broke off)";
    case FailureReason::kHttpStatus:
      return "the media server answered HTTP " + std::to_string(httpStatus);
    case FailureReason::kPartial:
      return "refused as partial: the media server answered 206 Partial "
             "Content";
    case FailureReason::kEmpty:
      return "the media server answered with nothing";
    case FailureReason::kMarkupPage:
      return "refused as a page: the media server sent a web page, not a "
             "work";
    case FailureReason::kCutShort:
      return "refused as partial: the media ended before its own length";
    case FailureReason::kNoSpace:
      return "no space left on the disk";
    case FailureReason::kWriteFailed:
      return "the file could not be written";
    case FailureReason::kNameUnavailable:
      return "the file could not be given a free name";
  }
  return "it could not be saved";
}

std::string eventText(const WatchEvent& event, std::string_view address,
                      bool atStart, std::chrono::system_clock::time_point now) {
  const std::string at(address);
  const std::string link = localToUtf8(event.link);
  switch (event.kind) {
    case WatchEventKind::kBaselineTaken:
      // caughtUp means the starting point came from the archive rather than from a fresh read of
      // the homepage.
      if (event.caughtUp) {
        return "watching " + at + ": caught up from the archive at work time " +
               std::to_string(event.time);
      }
      return "watching " + at + ": baseline at work time " +
             std::to_string(event.time) +
             "; works published after it will be saved";
    case WatchEventKind::kHomepageRead:
      return "the homepage " + at + " was read again";
    case WatchEventKind::kHomepageUnreadable:
      // At start no baseline exists yet, so the wording warns that the first successful read will
      // save everything listed.
      if (atStart) {
        return "watching " + at +
               ": the homepage could not be read (no answer, an error status "
               "or no list of works), so no baseline was taken: the first "
               "check that reads it saves the works it lists";
      }
      return "the homepage " + at +
             " could not be read (no answer, an error status or no list of "
             "works); it is tried again at every check";
    case WatchEventKind::kNewWork:
      return "new work on " + at + ": " + link;
    case WatchEventKind::kSaved: {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f s", event.seconds);
      return "saved \"" + event.fileName + "\" (" + byteText(event.bytes) +
             " in " + seconds + ") from " + at;
    }
    case WatchEventKind::kFailed: {
      std::string next = "tried again at the next check";
      // retryAfter is a steady_clock span. It is turned into a wall-clock time by adding it to
      // now, so the user sees when the next try may happen. A zero or negative span means the very
      // next check.
      if (event.retryAfter > std::chrono::steady_clock::duration::zero()) {
        next =
            "tried again at the first check after " +
            clockTime(
                now +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    event.retryAfter));
      }
      return "download failed: " + link + " from " + at + ": " +
             failureText(event.reason, event.httpStatus) + "; " + next;
    }
    case WatchEventKind::kGivenUp:
      return "given up after failing for 24 hours: " + link + " from " + at +
             ": " + failureText(event.reason, event.httpStatus);
    case WatchEventKind::kGap:
      return "works may be missing on " + at +
             ": every work the homepage lists is newer than the last one seen "
             "(published " +
             workTimeText(event.time) +
             "), so works published in between are no longer listed and "
             "cannot be saved";
    case WatchEventKind::kRemoved:
      return "removed from " + at + ": \"" + event.fileName + "\" (published " +
             workTimeText(event.time) +
             ") is no longer listed by the singer; the file is kept";
    case WatchEventKind::kListedAgain:
      return "listed again on " + at + ": \"" + event.fileName +
             "\" is back on the homepage";
  }
  // Reached only for a kind outside the enum; the empty text still gets a time stamp if written.
  return {};
}

std::string progressText(std::string_view address, std::uint64_t bytes,
                         double seconds) {
  // A zero elapsed time gives a rate of 0 instead of a division by zero. For example, 1500000
  // bytes over 12.5 s reads "1.5 MB, 120.0 KB/s".
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  return "downloading from " + std::string(address) + ": " +
         byteText(static_cast<double>(bytes)) + ", " + byteText(rate) + "/s";
}

std::string summaryLine(std::int64_t count) {
  return "本次一共下载了" + std::to_string(count) + "首作品";
}

WatchLog::WatchLog(std::FILE* out, std::FILE* errors, bool quiet, bool terminal)
    : out_(out), errors_(errors), quiet_(quiet), terminal_(terminal) {}

void WatchLog::event(const WatchEvent& event, std::string_view address,
                     bool atStart) {
  // With quiet, only these kinds are written; kHomepageRead, kNewWork, kBaselineTaken,
  // kListedAgain and notes are dropped.
  const bool shownWhenQuiet =
      event.kind == WatchEventKind::kSaved ||
      event.kind == WatchEventKind::kGivenUp ||
      event.kind == WatchEventKind::kFailed ||
      event.kind == WatchEventKind::kHomepageUnreadable ||
      event.kind == WatchEventKind::kGap ||
      event.kind == WatchEventKind::kRemoved;
  // The text is built before the lock is taken, so formatting does not hold up other threads.
  const std::string text =
      eventText(event, address, atStart, std::chrono::system_clock::now());
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == WatchEventKind::kSaved ||
      event.kind == WatchEventKind::kFailed ||
      event.kind == WatchEventKind::kGivenUp) {
    // A finished download forgets its timer even when quiet hides the line. The next download from
    // the same address then starts timing from zero.
    transfers_.erase(std::string(address));
  }
  if (quiet_ && !shownWhenQuiet) return;
  writeLine(text);
}

void WatchLog::note(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!quiet_) writeLine(text);
}

// The first call for an address only starts its timer and prints nothing. Later calls print once
// kProgressAfter has passed since the start, and again only after kProgressEvery since the last
// print. Calls at 0, 1.9, 2.1, 2.3 and 2.7 s print at 2.1 and 2.7.
void WatchLog::progress(std::string_view address, std::uint64_t bytes) {
  if (!terminal_ || quiet_) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto [found, fresh] =
      transfers_.try_emplace(std::string(address), Transfer{now, now});
  Transfer& transfer = found->second;
  if (fresh || now - transfer.began < kProgressAfter ||
      now - transfer.shown < kProgressEvery) {
    return;
  }
  transfer.shown = now;
  const double seconds =
      std::chrono::duration<double>(now - transfer.began).count();
  const std::string text =
      std::string(kClearLine) + progressText(address, bytes, seconds);
  // Written without a newline, so the next line or error can erase it with kClearLine.
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  progressShown_ = true;
}

// The summary ignores quiet and is always written.
void WatchLog::summary(std::int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLine(summaryLine(count));
}

// The progress line on out_ is erased first, so an error does not appear after half a progress
// line when both streams show on one terminal.
void WatchLog::error(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (progressShown_) {
    std::fwrite(kClearLine.data(), 1, kClearLine.size(), out_);
    std::fflush(out_);
    progressShown_ = false;
  }
  const std::string line = "lirabel-watch: " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), errors_);
  std::fflush(errors_);
}

// Callers hold mutex_. The time stamp is taken here, at writing, not when the event happened.
void WatchLog::writeLine(std::string_view text) {
  std::string line;
  if (progressShown_) line = kClearLine;
  progressShown_ = false;
  line += isoLocalTime(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace lirabel
