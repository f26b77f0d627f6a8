// What lirabel-watch makes of its command line, of a list file, and the
// lines it prints for the watch's events.
#include "service/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/log.h"

namespace lirabel {
namespace {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += "[" + argument + "]";
  return text;
}

TEST(WatchCliOptionsTest, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // a part of the error, or "" when none
    WatchCliOptions expected;
  };
  const auto options = [](auto change) {
    WatchCliOptions made;
    change(made);
    return made;
  };
  const std::vector<Case> cases = {
      // Every option, in both spellings.
      {{"--folder", "/d", "--list=l.txt", "--note", "歌手", "--once",
        "--period", "45", "--quiet", "http://h/s"},
       "",
       options([](WatchCliOptions& o) {
         o.folder = "/d";
         o.listFile = "l.txt";
         o.note = "歌手";
         o.once = true;
         o.period = 45s;
         o.quiet = true;
         o.addresses = {"http://h/s"};
       })},
      // Defaults; addresses keep their order, "--" ends the options.
      {{"https://b/1", "--", "http://a/2"}, "", options([](WatchCliOptions& o) {
         o.addresses = {"https://b/1", "http://a/2"};
       })},
      // The shortest period allowed, and the limits around it.
      {{"--period=10"}, "", options([](WatchCliOptions& o) {
         o.period = 10s;
       })},
      {{"--period", "9"}, "--period", {}},
      {{"--period", "10x"}, "--period", {}},
      {{"--period", "-30"}, "--period", {}},
      {{"--period", "99999999999999999999"}, "--period", {}},
      // An option without its value, an unknown one, a word that is not an
      // address.
      {{"--folder"}, "--folder needs a value", {}},
      {{"--foo"}, "unknown option --foo", {}},
      {{"singer"}, "not a homepage address: \"singer\"", {}},
      {{"--help"}, "", options([](WatchCliOptions& o) { o.help = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    const CommandLine parsed = parseCommandLine(c.arguments);
    if (!c.error.empty()) {
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
      continue;
    }
    EXPECT_EQ(parsed.error, "");
    const WatchCliOptions& got = parsed.options;
    EXPECT_EQ(got.folder, c.expected.folder);
    EXPECT_EQ(got.listFile, c.expected.listFile);
    EXPECT_EQ(got.note, c.expected.note);
    EXPECT_EQ(got.once, c.expected.once);
    EXPECT_EQ(got.period, c.expected.period);
    EXPECT_EQ(got.quiet, c.expected.quiet);
    EXPECT_EQ(got.help, c.expected.help);
    EXPECT_EQ(got.addresses, c.expected.addresses);
  }
}

TEST(WatchCliOptionsTest, TellsAddressesFromOtherText) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8765/singer", true},
      {"HTTPS://kg.example/s?uid=1", true},  // the scheme in any case
      {"http://例子.测试/主页", true},       // UTF-8 is taken as it is
      {"ftp://h/s", false},                  // not a scheme the watch fetches
      {"http://", false},                    // no host
      {"http:///path", false},
      {"http://h/a b", false},   // a blank inside
      {"http://h/\x01", false},  // a control character
      {"www.example.com/s", false},
      {"http://h/" + std::string(kMaxAddressBytes, 'a'), false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(isWatchAddress(text), expected) << text;
  }
}

TEST(WatchCliOptionsTest, ReadsAListAndNamesTheLineThatIsNot) {
  struct Case {
    std::string content;
    std::vector<WatchEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Notes after a TAB, comments, blank lines, CR LF, a byte order mark.
      {"\xEF\xBB\xBF# singers\r\n"
       "http://h/a\t歌手甲\r\n"
       "\r\n"
       "   \n"
       "http://h/b\n"
       "https://h/c\t\n",
       {{"http://h/a", "歌手甲"}, {"http://h/b", ""}, {"https://h/c", ""}},
       ""},
      // Blanks around the address go; the note is kept as written.
      {"  http://h/a \t a note \n", {{"http://h/a", " a note "}}, ""},
      // The first line that is not an address, by its number.
      {"http://h/a\n\n# x\nh/b\thello\nnot either\n", {}, "l.txt:4: "},
      {"http://h/a\nhttp://h/b c\n", {}, "l.txt:2: "},
      // An empty list is a list with no entries; "no address" is the
      // caller's to say.
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const WatchList list = parseWatchList(c.content, "l.txt");
    if (c.error.empty()) {
      EXPECT_EQ(list.error, "");
    } else {
      EXPECT_EQ(list.error.rfind(c.error, 0), 0u) << list.error;
    }
    EXPECT_EQ(list.entries, c.entries);
  }
}

TEST(WatchCliOptionsTest, MergesTheCommandLineBeforeTheListOnceEach) {
  WatchCliOptions options;
  options.addresses = {"http://h/a", "http://h/b", "http://h/a"};
  options.note = "n";
  const std::vector<WatchEntry> listed = {{"http://h/c", "c"},
                                          {"http://h/b", "other"}};
  const std::vector<WatchEntry> expected = {
      {"http://h/a", "n"}, {"http://h/b", "n"}, {"http://h/c", "c"}};
  EXPECT_EQ(mergeEntries(options, listed), expected);
}

TEST(WatchLogTest, SaysWhatHappenedInWordsAUserCanActOn) {
  const auto now = std::chrono::system_clock::now();
  const auto event = [](WatchEventKind kind, auto change) {
    WatchEvent made(kind, "http://h/work/1");
    change(made);
    return made;
  };
  struct Case {
    WatchEvent event;
    std::string expected;  // a part of the line
  };
  const std::vector<Case> cases = {
      {event(WatchEventKind::kBaselineTaken,
             [](WatchEvent& e) { e.time = 1100; }),
       "watching http://h/s: baseline at work time 1100"},
      {event(WatchEventKind::kNewWork, [](WatchEvent&) {}),
       "new work on http://h/s: http://h/work/1"},
      {event(WatchEventKind::kSaved,
             [](WatchEvent& e) {
               e.fileName = "歌手 - song.m4a";
               e.bytes = 1500000;
               e.seconds = 2.5;
             }),
       "saved \"歌手 - song.m4a\" (1.5 MB in 2.5 s) from http://h/s"},
      {event(WatchEventKind::kFailed,
             [](WatchEvent& e) {
               e.reason = FailureReason::kHttpStatus;
               e.httpStatus = 503;
             }),
       "answered HTTP 503; tried again at the next check"},
      {event(WatchEventKind::kFailed,
             [](WatchEvent& e) {
               e.reason = FailureReason::kPartial;
               e.retryAfter = std::chrono::minutes(4);
             }),
       "refused as partial"},
      {event(WatchEventKind::kFailed,
             [](WatchEvent& e) {
               e.reason = FailureReason::kMarkupPage;
               e.retryAfter = std::chrono::minutes(4);
             }),
       "refused as a page"},
      {event(WatchEventKind::kFailed,
             [](WatchEvent& e) { e.reason = FailureReason::kNoSpace; }),
       "no space left on the disk"},
      {event(WatchEventKind::kGivenUp,
             [](WatchEvent& e) { e.reason = FailureReason::kNoAnswer; }),
       "given up after failing for 24 hours: http://h/work/1"},
      // The last work seen, as a time when it is one, else as it is.
      {event(WatchEventKind::kGap, [](WatchEvent& e) { e.time = 1100; }),
       "works may be missing on http://h/s: every work the homepage lists is "
       "newer than the last one seen (published " +
           isoLocalTime(std::chrono::system_clock::time_point(
               std::chrono::seconds(1100)))},
      {event(WatchEventKind::kGap, [](WatchEvent& e) { e.time = -4; }),
       "(published -4)"},
      {event(WatchEventKind::kRemoved,
             [](WatchEvent& e) {
               e.fileName = "歌手 - song.m4a";
               e.time = 1797030669;
             }),
       "removed from http://h/s: \"歌手 - song.m4a\" (published "},
      {event(WatchEventKind::kRemoved,
             [](WatchEvent& e) { e.fileName = "a.m4a"; }),
       "is no longer listed by the singer; the file is kept"},
      {event(WatchEventKind::kListedAgain,
             [](WatchEvent& e) { e.fileName = "a.m4a"; }),
       "listed again on http://h/s: \"a.m4a\""},
  };
  for (const Case& c : cases) {
    const std::string line = eventText(c.event, "http://h/s", false, now);
    EXPECT_NE(line.find(c.expected), std::string::npos)
        << line << "\nshould hold: " << c.expected;
  }
  // A later try names its time.
  WatchEvent later(WatchEventKind::kFailed, "http://h/work/1");
  later.reason = FailureReason::kEmpty;
  later.retryAfter = std::chrono::minutes(4);
  const std::string when = isoLocalTime(now + std::chrono::minutes(4));
  const std::string today = isoLocalTime(now).substr(0, 10);
  // The date goes before the time when the try falls on another day.
  const std::string expected =
      "first check after " +
      (when.substr(0, 10) == today ? "" : when.substr(0, 10) + " ") +
      when.substr(11, 8);
  const std::string line = eventText(later, "http://h/s", false, now);
  EXPECT_NE(line.find(expected), std::string::npos)
      << line << "\nshould hold: " << expected;
}

TEST(WatchLogTest, WritesTheLocalTimeInIso8601AndTheSummary) {
  const std::string time = isoLocalTime(std::chrono::system_clock::now());
  // "2026-12-12T23:10:05+01:00": d stands for a digit, z for the sign.
  const std::string shape = "dddd-dd-ddTdd:dd:ddzdd:dd";
  bool fits = time.size() == shape.size();
  for (std::size_t i = 0; fits && i < shape.size(); ++i) {
    const char c = time[i];
    if (shape[i] == 'd') {
      fits = c >= '0' && c <= '9';
    } else if (shape[i] == 'z') {
      fits = c == '+' || c == '-';
    } else {
      fits = c == shape[i];
    }
  }
  EXPECT_TRUE(fits) << time;
  EXPECT_EQ(summaryLine(3), "本次一共下载了3首作品");
  EXPECT_EQ(progressText("http://h/s", 3000000, 2.0),
            "downloading from http://h/s: 3.0 MB, 1.5 MB/s");
}

}  // namespace
}  // namespace lirabel
