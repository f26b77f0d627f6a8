// lirabel-watch end to end: the real program as a child process with no
// display, against the fixture site on 127.0.0.1, saving into a scratch
// folder. The period is the shortest the program takes, 10 s, so a test
// that waits for a check takes a little over that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/fixture_server.h"
#include "tests/support/site_pages.h"
#include "tests/support/watch_fakes.h"

namespace lirabel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program each test starts as a child process; its path comes from the build. kPeriod, the
// text passed to --period, and kPeriodTime, the time the waits below are sized by, must name the
// same number of seconds.
constexpr char kProgram[] = LIRABEL_WATCH_PROGRAM;
constexpr char kPeriod[] = "10";
constexpr auto kPeriodTime = 10s;
// 歌手 in UTF-8, the nickname of every work page here.
const std::string kSinger = "\xE6\xAD\x8C\xE6\x89\x8B";

// The homepage before the new work: four old works.
std::string oldWorksHomepage(const FixtureServer& site,
                             const std::string& prefix = "") {
  // Works are listed newest first with their publication times as text, so 900 is the newest work
  // the baseline sees. The prefix lets a second singer on the same site, such as /a, get work
  // paths of its own.
  return homepageFor({{site.url(prefix + "/work/o1"), "900"},
                      {site.url(prefix + "/work/o2"), "800"},
                      {site.url(prefix + "/work/o3"), "700"},
                      {site.url(prefix + "/work/o4"), "600"}});
}

// The singer at path: the baseline sees the old works, every check after it
// one new work, /work/new, whose media is media.
void publishAfterBaseline(FixtureServer& site, const std::string& path,
                          const FixtureResponse& media) {
  // A vector of answers is served in order, one per fetch of the path, so the baseline fetch gets
  // the old homepage and later fetches get the one with the new work.
  site.route(path,
             std::vector<FixtureResponse>{page(oldWorksHomepage(site)),
                                          page(oneNewWorkHomepage(site))});
  // The work page points at /media/new, so the media response under test is what a check downloads
  // for the new work.
  site.route("/work/new", page(workPageUtf8("song", site.url("/media/new"))));
  site.route("/media/new", media);
}

// Folder and period come first and the caller's words follow, so {"--once", url} becomes --folder
// <path> --period 10 --once <url>, with addresses after the options.
std::vector<std::string> watchArguments(const ScratchFolder& folder,
                                        std::vector<std::string> more) {
  std::vector<std::string> arguments = {"--folder", folder.path(), "--period",
                                        kPeriod};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// Polls done every 10 ms until it holds or the limit passes. done is checked before the clock, so
// a condition that already holds returns true at once, even with a zero limit.
bool eventually(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The drip homepage sends 1000 bytes at half a second each, about 500 s, so the program's fetch of
// it never finishes while the test runs.
TEST(WatchCliTest, ADrippingSingerDoesNotDelayTheOther) {
  FixtureServer site;
  ScratchFolder folder;
  // A byte every half second, for far longer than the test.
  site.route("/drip", trickle("x", 1000, 0.5, "text/html"));
  publishAfterBaseline(site, "/singer",
                       page(mediaBody("the media"), "audio/mp4"));
  ChildProcess watch(kProgram, watchArguments(folder, {site.url("/drip"),
                                                       site.url("/singer")}));
  ASSERT_TRUE(watch.waitForOutput("watching " + site.url("/singer"), 10s))
      << watch.out() << watch.err();
  // Timing starts once the singer's baseline is announced. Its next check falls one period later,
  // so the save must land within the period plus 2 s even while the drip fetch is still open.
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(watch.waitForOutput("saved \"", kPeriodTime + 5s))
      << watch.out() << watch.err();
  EXPECT_LT(Clock::now() - started, kPeriodTime + 2s);
  EXPECT_EQ(folder.read(kSinger + " - song.m4a"), mediaBody("the media"));

  // SIGTERM must end the run with code 0 and the summary counting the one save. An empty standard
  // error means the unfinished drip fetch left nothing there.
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.waitForExit(5s), 0) << watch.out() << watch.err();
  EXPECT_NE(watch.out().find("本次一共下载了1首作品"), std::string::npos)
      << watch.out();
  EXPECT_EQ(watch.err(), "");
}

TEST(WatchCliTest, OnceCatchesUpFromTheArchiveAndSaysWhetherAllWasSaved) {
  struct Case {
    const char* what;
    FixtureResponse media;
    int exitCode;
    std::string said;
  };
  FixtureResponse unavailable = page("busy", "text/plain");
  unavailable.status = 503;
  unavailable.reason = "Service Unavailable";
  const FixtureResponse good = page(mediaBody("the media"), "audio/mp4");
  const std::string savedLine = "saved \"" + kSinger + " - song.m4a\"";
  // Exit code 1 marks a run that did not save every work it found; the summary text each case
  // expects is a part of standard output.
  const std::vector<Case> cases = {
      {"saved", good, 0, savedLine},
      {"503", unavailable, 1,
       "the media server answered HTTP 503; tried again at the next check"},
      {"a page of the site", page("<html><body>busy</body></html>"), 1,
       "refused as a page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FixtureServer site;
    ScratchFolder folder;
    publishAfterBaseline(site, "/singer", c.media);
    // Each call starts a new --once run on the same folder and site, so state the program keeps in
    // the folder carries over from one run to the next.
    const auto once = [&] {
      return std::make_unique<ChildProcess>(
          kProgram, watchArguments(folder, {"--once", site.url("/singer")}));
    };
    // The first run meets the singer: it takes the baseline, saves nothing.
    auto first = once();
    EXPECT_EQ(first->waitForExit(30s), 0) << first->out() << first->err();
    EXPECT_TRUE(namesBesideArchive(folder).empty());
    // The singer publishes; the next run catches up from the archive.
    auto next = once();
    EXPECT_EQ(next->waitForExit(30s), c.exitCode) << next->out() << next->err();
    // 900 is the newest work the first run's baseline saw, so the catch-up starts from it.
    EXPECT_NE(next->out().find("caught up from the archive at work time 900"),
              std::string::npos)
        << next->out();
    EXPECT_NE(next->out().find(c.said), std::string::npos) << next->out();
    // A failed download must leave no file beside the archive, only the saved one on success.
    EXPECT_EQ(namesBesideArchive(folder).size(), c.exitCode == 0 ? 1u : 0u);
    if (c.exitCode == 0) continue;
    // A work that failed waits in the archive; the run after the media is
    // back saves it.
    site.route("/media/new", good);
    auto last = once();
    EXPECT_EQ(last->waitForExit(30s), 0) << last->out() << last->err();
    EXPECT_NE(last->out().find(savedLine), std::string::npos) << last->out();
    EXPECT_EQ(namesBesideArchive(folder),
              std::vector<std::string>{kSinger + " - song.m4a"});
  }
}

// The singer at /singer lists the works from down to to, newest first;
// work n, published at 100 * n, is the song "song<n>".
void listWorks(FixtureServer& site, int from, int to,
               const std::vector<int>& removed = {}) {
  // With removed empty, listWorks(site, 12, 1) lists works 12 down to 1, that is, times 1200 down
  // to 100.
  std::vector<std::pair<std::string, std::string>> listed;
  for (int n = from; n >= to; --n) {
    if (std::find(removed.begin(), removed.end(), n) != removed.end()) {
      continue;
    }
    const std::string id = std::to_string(n);
    listed.emplace_back(site.url("/work/" + id), std::to_string(100 * n));
    site.route("/work/" + id,
               page(workPageUtf8("song" + id, site.url("/media/" + id))));
    site.route("/media/" + id, page(mediaBody("media " + id), "audio/mp4"));
  }
  site.route("/singer", page(homepageFor(listed)));
}

TEST(WatchCliTest, OnceSavesEveryWorkSinceTheLastRunAndSaysWhatIsMissing) {
  FixtureServer site;
  ScratchFolder folder;
  const std::string singer = site.url("/singer");
  // Each run is waited for up to 30 s here, so the later waitForExit(0s) calls only read the exit
  // code the run already has.
  const auto once = [&] {
    auto run = std::make_unique<ChildProcess>(
        kProgram, watchArguments(folder, {"--once", singer}));
    run->waitForExit(30s);
    return run;
  };
  listWorks(site, 12, 1);
  ASSERT_EQ(once()->waitForExit(0s), 0);

  // Six works while the program was not running; the page lists twelve.
  listWorks(site, 18, 7);
  // The last work seen was 12. The page now lists 18 to 7, and 12 is still on it, so exactly 13 to
  // 18 are new and nothing counts as missing.
  auto caughtUp = once();
  EXPECT_EQ(caughtUp->waitForExit(0s), 0) << caughtUp->out() << caughtUp->err();
  EXPECT_EQ(ChildProcess::occurrences(caughtUp->out(), "saved \""), 6)
      << caughtUp->out();
  EXPECT_LT(caughtUp->out().find("song13.m4a"),
            caughtUp->out().find("song18.m4a"))
      << "oldest first";
  EXPECT_EQ(caughtUp->out().find("may be missing"), std::string::npos);
  EXPECT_EQ(namesBesideArchive(folder).size(), 6u);

  // Twenty-two more: the page's twelve are saved, and the ten before them
  // are said to be missing, with exit code 1.
  listWorks(site, 40, 29);
  // The last work seen was 18. The page lists 40 to 29, all newer, so its twelve are saved, and 19
  // to 28 are ten works the page no longer shows.
  auto gap = once();
  EXPECT_EQ(gap->waitForExit(0s), 1) << gap->out() << gap->err();
  EXPECT_EQ(ChildProcess::occurrences(gap->out(), "saved \""), 12)
      << gap->out();
  EXPECT_EQ(ChildProcess::occurrences(gap->out(), "may be missing"), 1)
      << gap->out();
  EXPECT_NE(gap->out().find("may be missing on " + singer), std::string::npos)
      << gap->out();
  // A run with nothing new exits with 0 and does not repeat the gap.
  EXPECT_EQ(once()->waitForExit(0s), 0) << "told once";

  // The singer removes work 35; the second run that misses it says so.
  listWorks(site, 40, 29, {35});
  // The first run that does not see work 35 prints no removal line; the second run does, and a
  // third stays silent.
  auto firstMiss = once();
  EXPECT_EQ(firstMiss->out().find("removed from"), std::string::npos)
      << firstMiss->out();
  auto secondMiss = once();
  EXPECT_EQ(secondMiss->waitForExit(0s), 0) << secondMiss->out();
  EXPECT_NE(secondMiss->out().find("removed from " + singer + ": \"" + kSinger +
                                   " - song35.m4a\""),
            std::string::npos)
      << secondMiss->out();
  EXPECT_EQ(folder.read(kSinger + " - song35.m4a"), mediaBody("media 35"))
      << "the file is kept";
  EXPECT_EQ(once()->out().find("removed from"), std::string::npos)
      << "said once";
}

TEST(WatchCliTest, OnceWithAHomepageThatCannotBeReadExitsWithOne) {
  FixtureServer site;
  ScratchFolder folder;
  ChildProcess watch(kProgram,
                     watchArguments(folder, {"--once", site.url("/gone")}));
  // /gone has no route on the site, so the homepage cannot be read. A --once run then exits with 1
  // and still prints a summary of zero.
  EXPECT_EQ(watch.waitForExit(30s), 1) << watch.out() << watch.err();
  EXPECT_NE(watch.out().find("could not be read"), std::string::npos)
      << watch.out();
  EXPECT_NE(watch.out().find("本次一共下载了0首作品"), std::string::npos);
}

TEST(WatchCliTest, SigtermDuringASlowMediaFinishesItAndSaysTheSummary) {
  FixtureServer site;
  ScratchFolder folder;
  // 400 KB at about 100 KB/s.
  const std::string piece = mediaBody(std::string(10000, 'm'));
  // 40 pieces, one every 0.1 s, keep the download going for about four seconds after it starts.
  publishAfterBaseline(site, "/singer", trickle(piece, 40, 0.1, "audio/mp4"));
  ChildProcess watch(kProgram, watchArguments(folder, {site.url("/singer")}));
  ASSERT_TRUE(watch.waitForOutput("new work on", kPeriodTime + 10s))
      << watch.out() << watch.err();
  ASSERT_TRUE(
      eventually([&] { return !namesBesideArchive(folder).empty(); }, 5s))
      << "the media begins to arrive";
  // The signal comes half a second after the first bytes appear, while the media is still
  // arriving.
  std::this_thread::sleep_for(500ms);
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.waitForExit(20s), 0) << watch.out() << watch.err();
  EXPECT_NE(watch.out().find("本次一共下载了1首作品"), std::string::npos)
      << watch.out();
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += piece;
  const std::string file = kSinger + " - song.m4a";
  // Only the finished file remains, and it holds all 40 pieces in order: the program finished the
  // download after SIGTERM rather than cutting it off.
  EXPECT_EQ(namesBesideArchive(folder), std::vector<std::string>{file})
      << "no temporary file is left";
  EXPECT_TRUE(folder.read(file) == whole) << "the exact bytes";
}

TEST(WatchCliTest, ASecondSignalEndsWithinASecondAndLeavesNoFile) {
  // The expected codes are 128 plus the signal number: 15 for SIGTERM, 2 for SIGINT.
  const std::vector<std::pair<int, int>> cases = {{SIGTERM, 143},
                                                  {SIGINT, 130}};
  for (const auto& [number, code] : cases) {
    SCOPED_TRACE(number);
    FixtureServer site;
    ScratchFolder folder;
    // 2 MB at about 100 KB/s: in flight for twenty seconds.
    publishAfterBaseline(
        site, "/singer",
        trickle(mediaBody(std::string(10000, 'm')), 200, 0.1, "audio/mp4"));
    ChildProcess watch(kProgram, watchArguments(folder, {site.url("/singer")}));
    ASSERT_TRUE(watch.waitForOutput("new work on", kPeriodTime + 10s))
        << watch.out() << watch.err();
    ASSERT_TRUE(
        eventually([&] { return !namesBesideArchive(folder).empty(); }, 5s))
        << "the temporary file fills";
    watch.signal(number);
    // The first signal only starts the stop, which is announced with "stopping"; the second, 300
    // ms later, must end the process within a second.
    ASSERT_TRUE(watch.waitForOutput("stopping", 5s)) << watch.out();
    std::this_thread::sleep_for(300ms);
    const Clock::time_point second = Clock::now();
    watch.signal(number);
    EXPECT_EQ(watch.waitForExit(5s), code) << watch.out() << watch.err();
    EXPECT_LT(Clock::now() - second, 1s);
    // A stop on the second signal must delete the partly written file.
    EXPECT_TRUE(namesBesideArchive(folder).empty())
        << "the temporary file is removed";
  }
}

TEST(WatchCliTest, SighupStartsAnAddressAddedToTheList) {
  FixtureServer site;
  ScratchFolder folder;
  ScratchFolder home;
  site.route("/a", page(oldWorksHomepage(site, "/a")));
  // /a has no new work, and /b is not in the list yet, so /b's first fetch is its baseline when it
  // is added.
  publishAfterBaseline(site, "/b", page(mediaBody("b's media"), "audio/mp4"));
  const std::string list = home.path() + "/list";
  home.write("list", site.url("/a") + "\n");
  ChildProcess watch(kProgram, watchArguments(folder, {"--list", list}));
  ASSERT_TRUE(watch.waitForOutput("watching " + site.url("/a"), 10s))
      << watch.out() << watch.err();

  // The note B names /b's file in place of the work page's nickname, as the saved line below
  // expects.
  home.write("list", site.url("/a") + "\n" + site.url("/b") + "\tB\n");
  watch.signal(SIGHUP);
  ASSERT_TRUE(watch.waitForOutput("watching " + site.url("/b"), 10s))
      << watch.out() << watch.err();
  ASSERT_TRUE(watch.waitForOutput("saved \"B - song.m4a\"", kPeriodTime + 5s))
      << watch.out() << watch.err();
  // /a must not be started again by the reload: its watching line appears only once.
  EXPECT_EQ(
      ChildProcess::occurrences(watch.out(), "watching " + site.url("/a")), 1)
      << "the address already watched goes on untouched";

  // A list that turns bad is said, and the watches go on as they were.
  home.write("list", site.url("/a") + "\nnonsense\n");
  watch.signal(SIGHUP);
  EXPECT_TRUE(watch.waitForError(list + ":2: not a homepage address", 5s))
      << watch.err();
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.waitForExit(5s), 0) << watch.out() << watch.err();
  EXPECT_NE(watch.out().find("本次一共下载了1首作品"), std::string::npos);
}

TEST(WatchCliTest, RefusesToStartWithCode2BeforeAnyRequest) {
  FixtureServer site;
  ScratchFolder folder;
  ScratchFolder home;
  home.write("bad-list", "# singers\n" + site.url("/a") + "\nnot an address\n");
  home.write("a-file", "");
  const std::string address = site.url("/a");
  struct Case {
    std::vector<std::string> arguments;
    std::string said;  // a part of standard error
  };
  const std::vector<Case> cases = {
      {{"--folder", folder.path(), "--list", home.path() + "/bad-list"},
       home.path() + "/bad-list:3: not a homepage address"},
      {{"--folder", folder.path(), "--list", home.path() + "/missing"},
       "cannot read the list " + home.path() + "/missing"},
      {{"--folder", folder.path()}, "no address to watch"},
      {{"--folder", home.path() + "/none", address},
       "the folder " + home.path() + "/none cannot be used"},
      {{"--folder", home.path() + "/a-file", address}, "is not a folder"},
      // Not even root may make a file there.
      {{"--folder", "/proc", address}, "the folder /proc cannot be written"},
      {{"--folder", folder.path(), "--period", "5", address}, "--period"},
      {{"--folder", folder.path(), "--note", "n", address, address + "2"},
       "--note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ChildProcess watch(kProgram, c.arguments);
    EXPECT_EQ(watch.waitForExit(10s), 2) << watch.out() << watch.err();
    EXPECT_NE(watch.err().find(c.said), std::string::npos) << watch.err();
    EXPECT_EQ(watch.out(), "");
  }
  // All cases share one site, so a single request from any of the refused runs fails this check.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(namesBesideArchive(folder).empty());
}

}  // namespace
}  // namespace lirabel::testing
