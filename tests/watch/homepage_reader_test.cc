// The homepage read straight from its UTF-8 body against the long way
// (the body turned into local text, then UTF-16, then searched by the
// regular-expression engine): for every page both must give the same
// snapshot, down to the bytes of each link and the value of each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "text/codepage.h"
#include "watch/homepage_snapshot.h"

namespace lirabel::testing {
namespace {

// What the watch read before it learnt to read UTF-8 itself.
HomepageSnapshot readTheLongWay(const Bytes& body) {
  return readHomepageSnapshot(utf8ToLocalAsWide(body));
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// Both readings of page, compared; returns whether the snapshot was
// complete.
bool expectSameSnapshot(const std::string& page) {
  const Bytes body = bytesOf(page);
  const HomepageSnapshot expected = readTheLongWay(body);
  const HomepageSnapshot actual = readHomepageBody(body);
  const std::string shown =
      ::testing::PrintToString(page.size() > 600 ? page.substr(0, 600) : page);
  EXPECT_EQ(actual.complete, expected.complete) << "page " << shown;
  EXPECT_EQ(actual.entries.size(), expected.entries.size()) << "page " << shown;
  const std::size_t both =
      std::min(actual.entries.size(), expected.entries.size());
  for (std::size_t k = 0; k < both; ++k) {
    EXPECT_EQ(actual.entries[k].link, expected.entries[k].link)
        << "entry " << k + 1 << " of page " << shown;
    EXPECT_EQ(actual.entries[k].time, expected.entries[k].time)
        << "entry " << k + 1 << " of page " << shown;
  }
  return expected.complete;
}

std::string cover(const std::string& link) {
  return "<a href=\"" + link + "\" class=\"mod_playlist__cover\">\n";
}
std::string time(const std::string& value) {
  return "{\"time\":" + value + ",\"n\":1}\n";
}
// Four cover links and five times, each after its own line break.
std::string listing() {
  return time("1") + cover("/a") + time("10") + cover("/b") + time("20") +
         cover("/c") + time("30") + cover("/d") + time("40");
}

// The long way converts 256 KiB of UTF-8 at a time.
constexpr std::size_t kConversionPiece = 256 * 1024;

// A page whose first link holds group text from at bytes before the first
// conversion piece ends.
std::string linkAcrossThePieceEnd(std::size_t at, const std::string& group) {
  const std::string opening = "<a href=\"";
  std::string page(kConversionPiece - at - opening.size(), ' ');
  for (std::size_t i = 80; i < page.size(); i += 80) page[i] = '\n';
  page += opening + group + "\" class=\"mod_playlist__cover\">\n";
  return page + cover("/b") + cover("/c") + cover("/d") + time("1") +
         time("2") + time("3") + time("4") + time("5");
}

TEST(HomepageReaderTest, TrickyPagesReadAsTheLongWayReadsThem) {
  struct Case {
    const char* name;
    std::string page;
    bool complete;  // as the long way reads it
  };
  const std::vector<Case> cases = {
      {"an ordinary listing", listing(), true},
      {"tags, names and keys in upper case",
       "TIME\":1,<A HREF=\"/a\" CLASS=\"MOD_PLAYLIST__COVER\"Time\":2,"
       "<a hReF=\"/b\" class=\"Mod_Playlist__Cover\" tImE\":3," +
           cover("/c") + time("4") + cover("/d") + time("5"),
       true},
      // "." stops at a line feed only: CR, NEL and the line separator are
      // taken into the group, a line feed is not.
      {"line breaks inside links",
       cover("/x\ny") + cover("/a\rb") + cover("/c\xC2\x85") +
           cover("/\xE2\x80\xA8"
                 "d") +
           cover("/e\r\n") + cover("/f") + listing(),
       true},
      {"a line break inside a time", "\"time\":1\n2," + listing(), true},
      // The lazy group stops at the first closing, even one that holds the
      // start of a second link.
      {"an opening inside a link",
       "<a href=\"<a href=\"/x\" class=\"mod_playlist__cover\"\n" + listing(),
       true},
      {"a quote inside a link",
       "<a href=\"/a\" title=\"b\" class=\"mod_playlist__cover\"\n" + listing(),
       true},
      {"empty groups",
       "<a href=\"\" class=\"mod_playlist__cover\"time\":,time\":," + listing(),
       true},
      // Matches do not overlap: the fourth link's group runs over what
      // would have been the fifth opening, and the time searched after it
      // starts again where the last one ended.
      {"the fourth link swallows the fifth opening",
       cover("/a") + cover("/b") + cover("/c") +
           "<a href=\"/d <a href=\"/e\" class=\"mod_playlist__cover\"\n" +
           "time\":time\":1,2,3," + time("4") + time("5") + time("6") +
           time("7"),
       true},
      // The fourth link has no time after the first: three works.
      {"exactly four links and four times",
       cover("/a") + cover("/b") + cover("/c") + cover("/d") + time("1") +
           time("2") + time("3") + time("4"),
       true},
      {"four links and one time",
       cover("/a") + cover("/b") + cover("/c") + cover("/d") + time("1"),
       false},
      {"three links", cover("/a") + cover("/b") + cover("/c") + listing(),
       true},
      {"no closing at all", "<a href=\"/a\"\ntime\":1\n", false},
      {"an opening cut at the end", listing() + "<a href", true},
      // Text in GBK, text GBK lacks ('?'), and bytes that are no UTF-8.
      {"Chinese, emoji and broken UTF-8 in the groups",
       cover("/\xE6\xAD\x8C\xE6\x89\x8B") + cover("/\xF0\x9F\x98\x80") +
           cover("/\x80\xE4\xB8 \xC0\x80\xED\xA0\x80\xF5\xFF") +
           cover("/\xE4\xB8\x80\x80\x80\x80\x80") + time("1") +
           time("\xEF\xBC\x91\xEF\xBC\x92") + time("3") + time("4") + time("5"),
       true},
      // Letters that fold to 's' and 'k' in Unicode are not in GBK: they
      // become '?' and match nothing.
      {"long s and the Kelvin sign in a closing",
       "<a href=\"/a\" cla\xC5\xBFs=\"mod_playlist__cover\"\n"
       "<a href=\"/\xE2\x84\xAA\" class=\"mod_playlist__cover\"\n" +
           listing(),
       true},
      // GBK writes some letters without their accents and drops some
      // characters altogether: these pages are read the long way.
      {"a look-alike letter in an opening",
       "<\xC3\xA2 href=\"/x\" class=\"mod_playlist__cover\"\n" + listing(),
       true},
      {"a look-alike '<' in an opening",
       "\xEF\xBF\xA9"
       "a href=\"/x\" class=\"mod_playlist__cover\"\n" +
           listing(),
       true},
      {"a zero-width space in a key", "\"ti\xE2\x80\x8Bme\":7,\n" + listing(),
       true},
      {"a variation selector in a key", "\"time\"\xEF\xB8\x8F:7,\n" + listing(),
       true},
      {"a soft hyphen in a group",
       cover("/\xC2\xAD") + cover("/b") + cover("/c") + cover("/d") +
           time("\xC2\xAD"
                "1") +
           time("2") + time("3") + time("4") + time("5"),
       true},
      {"a byte-order mark first", "\xEF\xBB\xBF" + listing(), true},
      {"look-alikes only after what is read",
       listing() + "<\xC3\xA2 \xE2\x80\x8B\xEF\xBF\xA9", true},
      {"look-alikes in a page with too few links",
       cover("/a") + "<\xC3\xA2 href=\"/b\" class=\"mod_playlist__cover\"\n" +
           time("1"),
       false},
      // The page ends at its first zero byte.
      {"a zero byte before the last link",
       cover("/a") + cover("/b") + cover("/c") + std::string(1, '\0') +
           cover("/d") + listing(),
       false},
      {"a zero byte after what is read",
       listing() + std::string(1, '\0') + "<\xC3\xA2", true},
      {"a zero byte before the last time",
       cover("/a") + cover("/b") + cover("/c") + cover("/d") + time("1") +
           time("2") + time("3") + time("4") + std::string(1, '\0') + time("5"),
       true},
      // Thousands of openings that never close on their line.
      {"crowded lines",
       [] {
         std::string page;
         for (int i = 0; i < 5000; ++i) page += "<a href=\"time\":";
         return page + "\n" + listing();
       }(),
       true},
      // The long way converts in pieces; a character broken by a piece's
      // end reads as it does there.
      {"an emoji broken by the conversion's piece",
       linkAcrossThePieceEnd(4, "\xF0\x9F\x98\x80\x80\x80\x80\x80"), true},
      {"Chinese across the conversion's piece",
       linkAcrossThePieceEnd(5, "/\xE6\xAD\x8C\xE6\x89\x8B"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expectSameSnapshot(c.page), c.complete);
  }
}

TEST(HomepageReaderTest, GeneratedPagesReadAsTheLongWayReadsThem) {
  // What pages are made of: the patterns whole and in part, in every case,
  // line breaks, GBK's characters and ones it lacks or writes as ASCII or
  // as nothing, and bytes that are no UTF-8.
  const std::vector<std::string> pieces = {"<a href=\"",
                                           "<A HREF=\"",
                                           "<a Href=\"",
                                           "<a hre",
                                           "\" class=\"mod_playlist__cover\"",
                                           "\" CLASS=\"MOD_PLAYLIST__COVER\"",
                                           "\" class=\"mod_playlist__cov",
                                           "time\":",
                                           "TIME\":",
                                           "Time\"",
                                           ",",
                                           ",",
                                           "\"",
                                           " ",
                                           "\n",
                                           "\r",
                                           "\r\n",
                                           "/w",
                                           "12",
                                           "-7",
                                           "x",
                                           "\xE6\xAD\x8C",
                                           "\xEF\xBC\x8C",
                                           "\xF0\x9F\x98\x80",
                                           "\xC5\xBF",
                                           "\xE2\x84\xAA",
                                           "\xC2\x85",
                                           "\xE2\x80\xA8",
                                           "\x80",
                                           "\xE4\xB8",
                                           "\xC0\x80",
                                           "\xED\xA0\x80",
                                           "\xFF",
                                           "\xF4\x90\x80\x80"};
  const std::vector<std::string> changing = {
      "\xC3\xA2",     "\xEF\xBF\xA9", "\xE2\x80\x8B", "\xEF\xBB\xBF",
      "\xEF\xB8\x8F", "\xC2\xAD",     "\xC3\xB0",     std::string(1, '\0')};
  constexpr int kPages = 4000;
  constexpr int kLargePages = 12;
  constexpr unsigned kPieces = 60;
  constexpr unsigned kFewPieces = 3;
  std::mt19937 random(20260518);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  int complete = 0;
  for (int n = 0; n < kPages + kLargePages; ++n) {
    // Half start from a listing and have a few pieces put in anywhere; the
    // rest are pieces alone. One page in four has a character that GBK
    // changes into ASCII or drops.
    const bool fromListing = n % 2 == 0;
    std::string page = fromListing ? listing() : std::string();
    const int count =
        1 + static_cast<int>(random() % (fromListing ? kFewPieces : kPieces));
    const bool withChanging = random() % 4 == 0;
    for (int i = 0; i < count; ++i) {
      const std::string piece =
          withChanging && random() % 8 == 0 ? pick(changing) : pick(pieces);
      page.insert(random() % (page.size() + 1), piece);
    }
    if (n >= kPages) {
      // Pieces around the end of the long way's first conversion piece.
      const std::size_t filler = kConversionPiece - random() % 64;
      page = std::string(filler, '\x80') + page;
    }
    complete += expectSameSnapshot(page) ? 1 : 0;
    if (HasFailure()) break;
  }
  // The generator must make pages that read, or the comparison is weak.
  EXPECT_GT(complete, kPages / 10);
}

}  // namespace
}  // namespace lirabel::testing
