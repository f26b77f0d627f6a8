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

}  // namespace
}  // namespace lirabel
