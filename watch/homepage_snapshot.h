// What one fetch of the singer homepage tells the watch: the link of every
// work it lists and the publication time of each. The page is read through
// two patterns only; nothing else of its layout is relied on.
#ifndef LIRABEL_WATCH_HOMEPAGE_SNAPSHOT_H_
#define LIRABEL_WATCH_HOMEPAGE_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/text.h"
#include "watch/net.h"

namespace lirabel {

// A real homepage lists a few dozen works at most; a page that lists more is
// read up to this many, so that a hostile page cannot make the watch hold
// millions of links.
inline constexpr std::size_t kMaxListedWorks = 1000;

struct HomepageSnapshot {
  struct Entry {
    Text link;              // verbatim href of the k-th cover link
    std::int64_t time = 0;  // the (k+1)-th "time" value
  };
  // The page lists at least one work with its time: one link match and two
  // time matches, as the first time on the page belongs to no work.
  bool complete = false;
  // Every work the page lists, in page order, as far as its links and times
  // pair up: a link past the last time has none and is left out. Empty
  // unless complete.
  std::vector<Entry> entries;
};

// Reads a homepage already turned into local text, or into UTF-16 from it.
HomepageSnapshot readHomepageSnapshot(const Text& page);
HomepageSnapshot readHomepageSnapshot(std::u16string_view page);

// Reads a homepage body as it arrives, in UTF-8: the same snapshot as
// readHomepageSnapshot(utf8ToLocalAsWide(body)) for every body, made
// without turning the page into UTF-16 first. Only the sub-matches are
// converted; a page with characters that would read as ASCII (or vanish)
// in local text where the patterns were searched is read the long way.
HomepageSnapshot readHomepageBody(const Bytes& body);

// Fetches the homepage and reads it. An unusable page, a failed or a
// cancelled fetch gives complete false.
HomepageSnapshot takeHomepageSnapshot(const Text& address, WatchNet& net,
                                      const CancelFlag& cancel);

}  // namespace lirabel

#endif  // LIRABEL_WATCH_HOMEPAGE_SNAPSHOT_H_
