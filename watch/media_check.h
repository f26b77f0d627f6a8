// Whether an answer to a media request is the whole work, judged before it
// is saved. A site that is down or broken answers in ways that a plain
// download would save as a work: a partial answer, its own error page with
// status 200, or a body cut short when the connection dropped. Each of these
// fails the download, so that the work is tried again instead of being kept
// damaged.
//
// The checks read the body through a callback, so that they work the same on
// bytes in memory and on a file already written.
#ifndef LIRABEL_WATCH_MEDIA_CHECK_H_
#define LIRABEL_WATCH_MEDIA_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/http_transport.h"

namespace lirabel {

// How the body of the answer was delimited on the wire: only one that ended
// when the connection closed is one HTTP cannot vouch for.
using platform::BodyFraming;

// Copies size bytes from offset into out; false when they cannot be read.
using BodyReader = std::function<bool(std::uint64_t offset, std::uint8_t* out,
                                      std::size_t size)>;

// How much of a body the text check reads.
inline constexpr std::size_t kTextProbeBytes = 1024;

enum class MediaVerdict {
  kWhole,
  kNotSuccess,  // no 2xx status, or 206 Partial Content, never asked for
  kEmpty,       // no body at all
  kMarkupPage,  // an HTML or JSON page of the site, not a work
  kTextPage,    // a body that begins as text: a page in any shape, not a work
  kCutShort,    // a close-delimited MP4 whose boxes run past its end
  kUnreadable,  // the body could not be read back
};

// Judges an answer: its status, how its body was delimited, and the body of
// bodySize bytes behind read.
//
// A work's media is binary, a page of the site is text: a body whose first
// kTextProbeBytes (or all of it, when shorter) read as text is refused,
// whatever page it is. Text here is, after an optional byte-order mark,
// well-formed UTF-8, GBK (the site's own charset) or UTF-16 in either byte
// order, without control characters other than TAB, LF, FF and CR. UTF-16
// without a mark counts only when at least half of its characters have a
// zero byte, as markup has (every other byte zero).
MediaVerdict checkMedia(int status, BodyFraming framing, std::uint64_t bodySize,
                        const BodyReader& read);

}  // namespace lirabel

#endif  // LIRABEL_WATCH_MEDIA_CHECK_H_
