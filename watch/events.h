// What the watch tells whoever runs it, beyond the status label: a
// homepage read or not, a baseline taken, a new work found, saved, failed or
// given up, works that may be missing, a saved work the singer removed, and
// how far a media transfer has come. The program without a window prints one
// line for each; the window tells only of works that may be missing.
//
// Events are made on the watch's own thread and handed to WatchView::report
// by reference; a receiver that keeps one must copy it.
#ifndef LIRABEL_WATCH_EVENTS_H_
#define LIRABEL_WATCH_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "text/text.h"

namespace lirabel {

enum class WatchEventKind {
  kBaselineTaken,       // Start's fetch read the homepage; time = lastSeenTime
  kHomepageRead,        // a tick read the homepage
  kHomepageUnreadable,  // a baseline or a tick could not read the homepage
  kNewWork,             // a listed work newer than lastSeenTime, first try
  kSaved,               // fileName, bytes, seconds
  kFailed,              // reason, httpStatus, retryAfter
  kGivenUp,             // the last failure (reason, httpStatus) ended its tries
  // Every work the homepage lists is newer than the last one seen (time):
  // works published in between are no longer listed and cannot be saved.
  // Said once per gap; the front end tells the user and then calls
  // gapTold (watch/records.h), until which the archive keeps it.
  kGap,
  // A saved work (link, fileName, time) is no longer listed although older
  // works still are: the singer removed it. Its file is kept.
  kRemoved,
  kListedAgain,  // a work recorded as removed is listed again (link, fileName)
};

// Why a work could not be saved, in terms a user can act on.
enum class FailureReason {
  kNone,
  kWorkPageUnreadable,  // the work page did not come back
  kNoMediaAddress,      // the work page names no media
  kNoFolder,            // no folder to save into
  kCannotCreateFile,    // the folder refused a new file
  kNoAnswer,            // the media transfer failed or broke off
  kHttpStatus,          // the media answered with httpStatus, not a success
  kPartial,             // the media answered 206 Partial Content
  kEmpty,               // the media answered with no body
  kMarkupPage,          // the media answered with an HTML or JSON page
  kCutShort,            // the media ended before its own length
  kNoSpace,             // the disk or the quota is full
  kWriteFailed,         // any other write, read-back or flush failure
  kNameUnavailable,     // the file could not be given a free name
};

struct WatchEvent {
  WatchEvent(WatchEventKind eventKind, Text workLink = {})
      : kind(eventKind), link(std::move(workLink)) {}

  WatchEventKind kind;
  Text link;  // the work's link, local text
  // Publication time of a work, or lastSeenTime (of a baseline, or the last
  // work seen before a gap).
  std::int64_t time = 0;
  // The baseline came from the archive's record rather than from the page.
  bool caughtUp = false;
  std::string fileName;  // UTF-8, of a saved, removed or relisted work
  std::uint64_t bytes = 0;
  double seconds = 0;
  int httpStatus = 0;  // of the media answer; 0 when there was none
  FailureReason reason = FailureReason::kNone;
  // How long until the next try of a failed work may be taken; zero means
  // at the next tick.
  std::chrono::steady_clock::duration retryAfter{};
};

// The site gives a work's publication time as seconds since 1970. A value
// that cannot be one (not after 1970, past the year 9999) has no calendar
// time and is shown as the number it is.
inline constexpr std::int64_t kLastCalendarSecond = 253402300799;
inline std::optional<std::chrono::system_clock::time_point> workTimePoint(
    std::int64_t time) {
  if (time <= 0 || time > kLastCalendarSecond) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(time));
}

}  // namespace lirabel

#endif  // LIRABEL_WATCH_EVENTS_H_
