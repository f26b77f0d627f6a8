#include "watch/homepage_snapshot.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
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
constexpr std::size_t kFirstGroup = 1;

// The first time on the page belongs to no work: the k-th link pairs with
// the (k+1)-th time.
std::size_t timesToPair(std::size_t links) { return links + 1; }
std::size_t pairedEntries(std::size_t links, std::size_t times) {
  return times == 0 ? 0 : std::min(links, times - 1);
}

// The first `needed` matches of pattern in page, or fewer when the page has
// fewer (or the search fails). A page may hold millions of matches; only
// those read are kept.
platform::MatchList firstMatches(std::u16string_view page,
                                 std::u16string_view pattern,
                                 std::size_t needed) {
  platform::MatchList matches;
  const platform::CompiledRegex regex =
      platform::CompiledRegex::compile(pattern, kSearchOptions);
  if (!regex || !regex.findMatches(page, /*global=*/true, &matches, needed)) {
    matches.offsets.clear();
  }
  return matches;
}

// The patterns as the UTF-8 reader takes them: the literal text before
// "(.*?)" and after it. Every character of both is ASCII and none is "?",
// so in local text only ASCII bytes of the body can match them.
struct LiteralPattern {
  std::u16string_view pattern;
  std::string_view opening;
  std::string_view closing;
  // A character of each literal that is not a letter, looked for first.
  std::size_t openingAnchor;
  std::size_t closingAnchor;
};
constexpr LiteralPattern kLinkLiterals = {
    kLinkPattern, "<a href=\"", "\" class=\"mod_playlist__cover\"", 0, 12};
constexpr LiteralPattern kTimeLiterals = {kTimePattern, "time\":", ",", 5, 0};
constexpr std::u16string_view kLazyGroup = u"(.*?)";

constexpr bool spellsPattern(const LiteralPattern& literals) {
  const std::u16string_view p = literals.pattern;
  const std::size_t opening = literals.opening.size();
  const std::size_t closing = literals.closing.size();
  if (p.size() != opening + kLazyGroup.size() + closing) return false;
  if (p.substr(opening, kLazyGroup.size()) != kLazyGroup) return false;
  for (std::size_t i = 0; i < opening; ++i) {
    if (p[i] != static_cast<char16_t>(literals.opening[i])) return false;
  }
  for (std::size_t i = 0; i < closing; ++i) {
    if (p[opening + kLazyGroup.size() + i] !=
        static_cast<char16_t>(literals.closing[i])) {
      return false;
    }
  }
  const auto isLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  return !isLetter(literals.opening[literals.openingAnchor]) &&
         !isLetter(literals.closing[literals.closingAnchor]);
}
static_assert(spellsPattern(kLinkLiterals) && spellsPattern(kTimeLiterals));

// Where needle first stands in page at or after from, letter case ignored
// (ASCII only, as in local text no other byte can be part of a match);
// npos when nowhere. anchor is the index in needle of a byte that is not a
// letter, searched for with memchr.
std::size_t findIgnoringCase(std::string_view page, std::string_view needle,
                             std::size_t anchor, std::size_t from) {
  if (needle.size() > page.size()) return std::string_view::npos;
  const std::size_t lastStart = page.size() - needle.size();
  while (from <= lastStart) {
    const void* hit = std::memchr(page.data() + from + anchor, needle[anchor],
                                  lastStart - from + 1);
    if (hit == nullptr) break;
    const std::size_t start =
        static_cast<std::size_t>(static_cast<const char*>(hit) - page.data()) -
        anchor;
    if (platform::equalsIgnoringAsciiCase(page.substr(start, needle.size()),
                                          needle)) {
      return start;
    }
    from = start + 1;
  }
  return std::string_view::npos;
}

struct GroupBytes {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Group 1 of the first `needed` matches of the pattern in page, fewer when
// the page has fewer, as the engine finds them in the page's local text
// when no byte that is not ASCII turns into ASCII there: the leftmost
// opening, then the nearest closing after it with no line feed between
// (the lazy "." takes anything but a line feed), the next search from the
// end of the match. Returns how much of the page the result depends on.
std::size_t findGroups(std::string_view page, const LiteralPattern& literals,
                       std::size_t needed, std::vector<GroupBytes>* groups) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t from = 0;
  // The first closing at or after some earlier group start: still the first
  // after a later one, as long as it does not lie before it.
  std::size_t closing = npos;
  bool closingKnown = false;
  while (groups->size() < needed) {
    const std::size_t opening =
        findIgnoringCase(page, literals.opening, literals.openingAnchor, from);
    if (opening == npos) return page.size();
    const std::size_t begin = opening + literals.opening.size();
    if (!closingKnown || (closing != npos && closing < begin)) {
      closing = findIgnoringCase(page, literals.closing, literals.closingAnchor,
                                 begin);
      closingKnown = true;
    }
    // No closing after this opening: none after any later one either.
    if (closing == npos) return page.size();
    const void* lineEnd =
        std::memchr(page.data() + begin, '\n', closing - begin);
    if (lineEnd != nullptr) {
      // Every opening up to that line feed fails the same way.
      from = static_cast<std::size_t>(static_cast<const char*>(lineEnd) -
                                      page.data()) +
             1;
      continue;
    }
    groups->push_back({begin, closing});
    from = closing + literals.closing.size();
  }
  return from;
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
      firstMatches(page, kLinkPattern, kMaxListedWorks);
  if (links.count() == 0) return snapshot;
  const platform::MatchList times =
      firstMatches(page, kTimePattern, timesToPair(links.count()));
  const std::size_t paired = pairedEntries(links.count(), times.count());
  if (paired == 0) return snapshot;
  snapshot.entries.resize(paired);
  for (std::size_t k = 0; k < paired; ++k) {
    snapshot.entries[k].link = groupText(page, links, k);
    snapshot.entries[k].time = toInt64(groupText(page, times, k + 1));
  }
  snapshot.complete = true;
  return snapshot;
}

HomepageSnapshot readHomepageBody(const Bytes& body) {
  std::string_view page(reinterpret_cast<const char*>(body.data()),
                        body.size());
  // The conversion ends at the first zero byte.
  if (const void* zero =
          page.empty() ? nullptr : std::memchr(page.data(), 0, page.size())) {
    page = page.substr(0, static_cast<std::size_t>(
                              static_cast<const char*>(zero) - page.data()));
  }
  std::vector<GroupBytes> links, times;
  std::size_t read = findGroups(page, kLinkLiterals, kMaxListedWorks, &links);
  if (!links.empty()) {
    read = std::max(read, findGroups(page, kTimeLiterals,
                                     timesToPair(links.size()), &times));
  }
  // The matches above are those of the local text only if every character
  // they depend on that is not ASCII stays clear of ASCII there.
  if (mayChangeAsciiInLocal(page.substr(0, read))) {
    return readHomepageSnapshot(utf8ToLocalAsWide(body));
  }
  HomepageSnapshot snapshot;
  const std::size_t paired = pairedEntries(links.size(), times.size());
  if (paired == 0) return snapshot;
  snapshot.entries.resize(paired);
  for (std::size_t k = 0; k < paired; ++k) {
    snapshot.entries[k].link =
        utf8RangeToLocal(body, links[k].begin, links[k].end);
    const GroupBytes& time = times[k + 1];
    snapshot.entries[k].time =
        toInt64(utf8RangeToLocal(body, time.begin, time.end));
  }
  snapshot.complete = true;
  return snapshot;
}

HomepageSnapshot takeHomepageSnapshot(const Text& address, WatchNet& net,
                                      const CancelFlag& cancel) {
  // The body is dropped before the memory goes back: a large page's
  // buffers are free by then.
  std::size_t pageBytes = 0;
  HomepageSnapshot snapshot;
  {
    const Bytes body = net.fetchHomepage(address, cancel);
    pageBytes = body.size();
    snapshot = readHomepageBody(body);
  }
  if (pageBytes > kTrimAfterPageBytes) returnFreedMemory();
  return snapshot;
}

}  // namespace lirabel
