// UTF-8 / UTF-16 / GBK conversions: the NUL rules, substitutes instead of
// failures, and the round trip.
#include "text/codepage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lirabel {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Utf8ToLocal, Table) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii unchanged", "<a href=\"x\">", "<a href=\"x\">"},
      // 中文 is E4 B8 AD E6 96 87 in UTF-8 and D6 D0 CE C4 in GBK.
      {"chinese three bytes to two", "a\xe4\xb8\xad\xe6\x96\x87z",
       "a\xd6\xd0\xce\xc4z"},
      {"zero byte ends the text", std::string("ab\0cd", 5), "ab"},
      {"zero byte first", std::string("\0cd", 3), ""},
      // U+1F600 has no GBK form.
      {"character gbk lacks",
       "a\xf0\x9f\x98\x80"
       "b",
       "a?b"},
      {"bad byte",
       "a\xff"
       "b",
       "a?b"},
      {"truncated sequence at the end", "a\xe4\xb8", "a?"},
      // é (U+00E9) is A8 A6 in the Windows table; the euro sign is 0x80.
      {"latin letter with a gbk form", "\xc3\xa9", "\xa8\xa6"},
      {"euro sign", "\xe2\x82\xac", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8ToLocal(bytesOf(c.utf8)), c.expected);
  }
}

TEST(Utf8ToLocal, LongMixedTextConvertsWhole) {
  std::string utf8, gbk;
  for (int i = 0; i < 5000; ++i) {
    utf8 += "line \xe4\xb8\xad ";
    gbk += "line \xd6\xd0 ";
  }
  EXPECT_EQ(utf8ToLocal(bytesOf(utf8)), gbk);
}

TEST(Utf8ToLocalAsWide, GivesWhatTheTwoStepsGiveWhereverThePiecesEnd) {
  // Pieces of 256 KiB: characters and bad sequences of every length are
  // laid across every offset around the first few piece ends.
  const std::vector<std::string> tails = {
      "\xe4\xb8\xad",          // 中, three bytes
      "\xf0\x9f\x98\x80",      // a character GBK lacks, four bytes
      "\xc3\xa9",              // two bytes
      "\xe4\xb8",              // cut short
      "\x80\x80\x80\x80\x80",  // a run of stray continuation bytes
      "\xff",
  };
  for (const std::string& tail : tails) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::string utf8(256 * 1024 - shift, 'a');
      for (int i = 0; i < 3; ++i) utf8 += tail + std::string(256 * 1024, 'b');
      utf8 += tail;
      SCOPED_TRACE(testing::Message()
                   << "tail of " << tail.size() << " bytes, shift " << shift);
      const Bytes data = bytesOf(utf8);
      EXPECT_TRUE(utf8ToLocalAsWide(data) == localToWide(utf8ToLocal(data)));
    }
  }
  const Bytes withZero = bytesOf(std::string("ab\0cd", 5));
  EXPECT_EQ(utf8ToLocalAsWide(withZero), u"ab");
  EXPECT_EQ(utf8ToLocalAsWide({}), u"");
}

TEST(LocalToUtf8, Table) {
  struct Case {
    const char* name;
    std::string local;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii unchanged", "a - b.m4a", "a - b.m4a"},
      {"chinese two bytes to three", "a\xd6\xd0\xce\xc4z",
       "a\xe4\xb8\xad\xe6\x96\x87z"},
      {"zero byte ends the text", std::string("ab\0cd", 5), "ab"},
      // A lead byte with nothing behind it is no character; the result is
      // still UTF-8.
      {"lone lead byte at the end", "a\x81", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localToUtf8(c.local), c.expected);
  }
}

TEST(LocalToWide, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", u""},
      // No terminating unit is part of the result.
      {"one letter", "A", u"A"},
      // 中 is U+4E2D.
      {"chinese", "\xd6\xd0", u"\u4E2D"},
      {"mixed", "a\xd6\xd0", u"a\u4E2D"},
      {"stops at a zero byte", std::string("a\0b", 3), u"a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(localToWide(c.text), c.expected);
  }
}

TEST(WideToLocal, Table) {
  struct Case {
    const char* name;
    std::u16string wide;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", u"", ""},
      {"terminated", std::u16string(u"ab\0", 3), "ab"},
      {"no terminator", u"ab", "ab"},
      {"nul in the middle", std::u16string(u"a\0b", 3), "a"},
      {"chinese", u"\u4E2D\u6587", "\xd6\xd0\xce\xc4"},
      // e followed by U+0301 COMBINING ACUTE ACCENT becomes é (A8 A6).
      {"combining mark precomposed", u"e\u0301x", "\xa8\xa6x"},
      {"already precomposed", u"\u00E9", "\xa8\xa6"},
      // A lone surrogate is not a character.
      {"unpaired surrogate", {u'a', char16_t{0xD800}, u'b'}, "a?b"},
      {"character gbk lacks", u"\U0001F600", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wideToLocal(c.wide), c.expected);
  }
}

TEST(WideToLocal, RoundTripOfAsciiAndChinese) {
  const std::vector<std::string> texts = {
      "a",
      "Set-Cookie: sid=1",
      "\xd6\xd0\xce\xc4",                     // 中文
      "x\xb0\xa1y\xd2\xfd\xba\xc5 \xa1\xa1",  // x啊y引号, full-width space
      "\x81\x40\xfe\x4f",  // first and late GBK extension rows
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(wideToLocal(localToWide(t)), t);
  }
}

// A page reader may take a page's UTF-8 for its local text as far as no
// character turns into ASCII, vanishes or splits there. The characters that
// do so are few; wherever one stands in a long stretch of Chinese and
// markup, it is found, and the stretch without it is clear.
TEST(MayChangeAsciiInLocal, FindsAChangingCharacterWhereverItStands) {
  struct Character {
    const char* name;
    std::string utf8;
    bool changes;
  };
  const std::vector<Character> characters = {
      {"a with circumflex, written as a", "\xc3\xa2", true},
      {"zero-width space, dropped", "\xe2\x80\x8b", true},
      {"ideograph", "\xe6\xad\x8c", false},
      {"fullwidth comma", "\xef\xbc\x8c", false},
      {"ideographic full stop", "\xe3\x80\x82", false},
      {"hangul, a substitute", "\xea\xb0\x80", false},
      {"emoji, a substitute", "\xf0\x9f\x98\x80", false},
      {"broken sequence, a substitute", "\xe4\xb8", false},
      {"stray continuation byte", "\x80", false},
      {"byte that starts nothing", "\xff", false},
  };
  // 64 bytes of ordinary page text: ideographs, punctuation and markup.
  const std::string filler =
      "<li>\xe6\xad\x8c\xe6\x89\x8b\xef\xbc\x8c\xe6\x96\xb0"
      "\xe6\xad\x8c</li><a href=\"/w/1\">\xe3\x80\x82\xe4\xb8\xad"
      "\xe6\x96\x87xyz";
  for (const Character& c : characters) {
    // The character alone against what the conversion makes of it.
    const std::u16string wide = utf8ToLocalAsWide(bytesOf(c.utf8));
    const bool changesAlone =
        !(wide.size() == 1 && (wide[0] >= 0x80 || wide[0] == u'?'));
    EXPECT_EQ(changesAlone, c.changes) << c.name;
    EXPECT_EQ(mayChangeAsciiInLocal(c.utf8), c.changes) << c.name;
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      // Only at character boundaries of the filler.
      if (at < filler.size() &&
          (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) {
        continue;
      }
      std::string text = filler;
      text.insert(at, c.utf8);
      const std::string twice = text + filler + filler;
      EXPECT_EQ(mayChangeAsciiInLocal(twice), c.changes)
          << c.name << " at byte " << at;
    }
  }
  EXPECT_FALSE(mayChangeAsciiInLocal(filler + filler + filler));
  EXPECT_FALSE(mayChangeAsciiInLocal(""));
}

}  // namespace
}  // namespace lirabel
