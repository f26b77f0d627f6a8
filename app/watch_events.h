// What the watch tells whoever runs it, beyond the status label: a
// homepage read or not, a baseline taken, a new work found, saved, failed or
// given up, and how far a media transfer has come. The window ignores these;
// the program without a window prints one line for each.
//
// Events are made on the watch's own thread and handed to WatchView::report
// by reference; a receiver that keeps one must copy it.
#ifndef LIRABEL_APP_WATCH_EVENTS_H_
#define LIRABEL_APP_WATCH_EVENTS_H_

#include <chrono>
#include <cstdint>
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
  Text link;              // the work's link, local text
  std::int64_t time = 0;  // publication time of a work, or lastSeenTime
  // The baseline came from the archive's record rather than from the page.
  bool caughtUp = false;
  std::string fileName;  // UTF-8, of a saved work
  std::uint64_t bytes = 0;
  double seconds = 0;
  int httpStatus = 0;  // of the media answer; 0 when there was none
  FailureReason reason = FailureReason::kNone;
  // How long until the next try of a failed work may be taken; zero means
  // at the next tick.
  std::chrono::steady_clock::duration retryAfter{};
};

}  // namespace lirabel

#endif  // LIRABEL_APP_WATCH_EVENTS_H_
