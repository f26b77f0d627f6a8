#include "app/homepage_snapshot.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstddef>
#include <string>

#include "platform/codepage_converter.h"
#include "platform/regex_engine.h"
#include "text/codepage.h"

namespace lirabel {
namespace {

using platform::CodePage;

// The two patterns, searched as a RegexObject searches with its defaults:
// letter case ignored, multi-line, every match.
constexpr std::u16string_view kLinkPattern =
    u"<a href=\"(.*?)\" class=\"mod_playlist__cover\"";
constexpr std::u16string_view kTimePattern = u"time\":(.*?),";
constexpr platform::RegexOptions kSearchOptions = {.ignoreCase = true,
                                                   .multiLine = true};
// The first time on the page belongs to no work.
constexpr int kTimeMatchesNeeded = kSnapshotEntries + 1;
constexpr std::size_t kFirstGroup = 1;

// The first `needed` matches of pattern in page, or fewer when the page has
// fewer (or the search fails). A page may hold millions of matches; only
// those read are kept.
platform::MatchList firstMatches(std::u16string_view page,
                                 std::u16string_view pattern, int needed) {
  platform::MatchList matches;
  const platform::CompiledRegex regex =
      platform::CompiledRegex::compile(pattern, kSearchOptions);
  if (!regex || !regex.findMatches(page, /*global=*/true, &matches,
                                   static_cast<std::size_t>(needed))) {
    matches.offsets.clear();
  }
  return matches;
}

// Group 1 of match m, back in local text.
Text groupText(std::u16string_view page, const platform::MatchList& matches,
               std::size_t m) {
  if (matches.slotsPerMatch <= kFirstGroup) return {};
  const std::size_t start = matches.start(m, kFirstGroup);
  const std::size_t end = matches.end(m, kFirstGroup);
  if (start == platform::MatchList::kUnsetOffset || end < start) return {};
  return platform::wideToMultiByte(CodePage::kGbk,
                                   page.substr(start, end - start));
}

// The allocator keeps the memory of a large page once it is freed; after a
// page this large it is handed back, so that the program between ticks is
// as small as it was before.
constexpr std::size_t kTrimAfterPageBytes = std::size_t{1} << 20;

void returnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace

HomepageSnapshot readHomepageSnapshot(const Text& page) {
  // One conversion serves both patterns, as the engine sees characters.
  return readHomepageSnapshot(localToWide(page));
}

HomepageSnapshot readHomepageSnapshot(std::u16string_view page) {
  HomepageSnapshot snapshot;
  const platform::MatchList links =
      firstMatches(page, kLinkPattern, kSnapshotEntries);
  if (links.count() < kSnapshotEntries) return snapshot;
  for (int k = 0; k < kSnapshotEntries; ++k) {
    snapshot.entries[k].link = groupText(page, links, k);
  }
  const platform::MatchList times =
      firstMatches(page, kTimePattern, kTimeMatchesNeeded);
  if (times.count() < kTimeMatchesNeeded) return HomepageSnapshot{};
  for (int k = 0; k < kSnapshotEntries; ++k) {
    snapshot.entries[k].time = toInt64(groupText(page, times, k + 1));
  }
  snapshot.complete = true;
  return snapshot;
}

HomepageSnapshot takeHomepageSnapshot(const Text& address, WatchNet& net,
                                      const CancelFlag& cancel) {
  // The body goes straight to the UTF-16 form of its local text, and is
  // dropped before the search: a large page is never held three times.
  std::size_t pageBytes = 0;
  HomepageSnapshot snapshot;
  {
    std::u16string wide;
    {
      const Bytes body = net.fetchHomepage(address, cancel);
      pageBytes = body.size();
      wide = utf8ToLocalAsWide(body);
    }
    snapshot = readHomepageSnapshot(wide);
  }
  if (pageBytes > kTrimAfterPageBytes) returnFreedMemory();
  return snapshot;
}

}  // namespace lirabel
