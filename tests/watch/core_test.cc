// The watch's decisions with a site in memory: which works a tick takes, in
// what order, what lastSeenTime and downloadCount become, what the status
// label shows, and which files end up in the folder.
#include "watch/core.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/watch_fakes.h"
#include "watch/homepage_snapshot.h"
#include "watch/media_check.h"
#include "watch/work_download.h"

namespace lirabel::testing {
namespace {

using platform::PlaceResult;

struct SiteWork {
  std::string link;
  std::string time;  // as it stands on the page
  std::string song;
  std::string media;  // the media bytes
};

// A site with the given works listed in this order, all saveable.
void serve(FakeNet& net, const std::vector<SiteWork>& works,
           const Text& nick = "singer") {
  std::vector<std::pair<std::string, std::string>> listed;
  for (const SiteWork& work : works) {
    listed.emplace_back(work.link, work.time);
    std::string mediaAddress = "http://127.0.0.1/media" + work.link;
    net.workPages[work.link] = workPageFor(mediaAddress, work.song, nick);
    net.media[mediaAddress] =
        MediaResponse{200, bytesOf(mediaBody(work.media))};
  }
  net.homepage = bytesOf(homepageFor(listed));
}

class WatchCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    state.env.net = &net;
    state.env.outputFolder = folder.path();
  }

  FakeView view;
  FakeNet net;
  ScratchFolder folder;
  WatchState state;
};

// --- snapshot -------------------------------------------------------------

struct SnapshotCase {
  const char* name;
  std::string page;
  bool complete;
  std::vector<std::string> links;   // when complete
  std::vector<std::int64_t> times;  // when complete
};

std::string cover(const std::string& link) {
  return "<a href=\"" + link + "\" class=\"mod_playlist__cover\">";
}
std::string time(const std::string& value) { return "\"time\":" + value + ","; }

// A homepage listing works "/w<n>" .. "/w1", newest first, work k published
// at 1000 + k, with the page's own time first.
SnapshotCase listing(const char* name, int works) {
  SnapshotCase c{name, time("1"), works > 0, {}, {}};
  for (int k = works; k >= 1; --k) {
    const std::string link = "/w" + std::to_string(k);
    c.page += cover(link) + time(std::to_string(1000 + k));
    c.links.push_back(link);
    c.times.push_back(1000 + k);
  }
  return c;
}

TEST(HomepageSnapshotTest, ReadsEveryListedWorkWithTheTimeAfterIt) {
  std::vector<SnapshotCase> cases = {
      listing("no work", 0),
      // A singer new to the service lists fewer than four.
      listing("1 work", 1),
      listing("3 works", 3),
      listing("4 works", 4),
      listing("12 works", 12),
      listing("40 works", 40),
      // The k-th link pairs with the (k+1)-th time: the last link has none.
      {"4 links and 4 times",
       cover("/a") + time("10") + cover("/b") + time("20") + cover("/c") +
           time("30") + cover("/d") + time("40"),
       true,
       {"/a", "/b", "/c"},
       {20, 30, 40}},
      {"a link and one time: no work with a time",
       time("1") + cover("/a"),
       false,
       {},
       {}},
      {"times without links",
       time("1") + time("10") + time("20"),
       false,
       {},
       {}},
      {"3 links and 5 times: the time left over is no work's",
       time("1") + cover("/a") + time("10") + cover("/b") + time("20") +
           cover("/c") + time("30") + time("40"),
       true,
       {"/a", "/b", "/c"},
       {10, 20, 30}},
      // The first time belongs to no work, whatever it is.
      {"first time ignored",
       time("100") + cover("/a") + time("300") + cover("/b") + time("200") +
           cover("/c") + time("250") + cover("/d") + time("150"),
       true,
       {"/a", "/b", "/c", "/d"},
       {300, 200, 250, 150}},
      {"works that share a time",
       time("1") + cover("/a") + time("50") + cover("/b") + time("50") +
           cover("/c") + time("50"),
       true,
       {"/a", "/b", "/c"},
       {50, 50, 50}},
      {"non-numeric times read 0, leading digits count",
       time("1") + cover("/a") + time("null") + cover("/b") + time(" 42abc") +
           cover("/c") + time("-5") + cover("/d") + time("\"x\""),
       true,
       {"/a", "/b", "/c", "/d"},
       {0, 42, -5, 0}},
      {"upper-case tag and attribute names match",
       time("1") + "<A HREF=\"/a\" CLASS=\"MOD_PLAYLIST__COVER\">" +
           time("10") + "<a Href=\"/b\" Class=\"mod_playlist__cover\">" +
           time("20") + cover("/c") + time("30") + cover("/d") + time("40"),
       true,
       {"/a", "/b", "/c", "/d"},
       {10, 20, 30, 40}},
  };
  // A page listing more than any real one is read up to the limit.
  SnapshotCase huge = listing("past the limit: the first ones",
                              static_cast<int>(kMaxListedWorks) + 5);
  huge.links.resize(kMaxListedWorks);
  huge.times.resize(kMaxListedWorks);
  cases.push_back(std::move(huge));
  for (const SnapshotCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    net.homepage = bytesOf(c.page);
    const HomepageSnapshot snapshot =
        takeHomepageSnapshot("http://127.0.0.1/", net, kNeverCancel);
    ASSERT_EQ(snapshot.complete, c.complete);
    ASSERT_EQ(snapshot.entries.size(), c.links.size());
    for (std::size_t k = 0; k < c.links.size(); ++k) {
      EXPECT_EQ(snapshot.entries[k].link, c.links[k]) << "entry " << k + 1;
      EXPECT_EQ(snapshot.entries[k].time, c.times[k]) << "entry " << k + 1;
    }
    // The reader of local text agrees with the one of the UTF-8 body.
    const HomepageSnapshot local = readHomepageSnapshot(Text(c.page));
    EXPECT_EQ(local.complete, snapshot.complete);
    EXPECT_EQ(local.entries.size(), snapshot.entries.size());
  }
}

TEST(HomepageSnapshotTest, ChineseLinksComeBackAsLocalText) {
  FakeNet net;
  // "歌" is E6 AD 8C in UTF-8 and B8 E8 in GBK.
  net.homepage =
      bytesOf(time("1") + cover("/\xE6\xAD\x8C") + time("10") + cover("/b") +
              time("20") + cover("/c") + time("30") + cover("/d") + time("40"));
  HomepageSnapshot snapshot =
      takeHomepageSnapshot("http://127.0.0.1/", net, kNeverCancel);
  ASSERT_TRUE(snapshot.complete);
  EXPECT_EQ(snapshot.entries[0].link, "/\xB8\xE8");
}

// --- baseline ---------------------------------------------------------------

TEST_F(WatchCoreTest, BaselineIsTheLargestEntryTimeOfACompleteSnapshot) {
  struct Case {
    const char* name;
    std::vector<std::string> times;  // the first one of no work
    std::int64_t before;
    std::int64_t after;
  };
  const std::vector<Case> cases = {
      {"the largest of the four entries",
       {"100", "300", "200", "250", "150"},
       7,
       300},
      {"the largest of every listed work, past the fourth",
       {"1", "10", "20", "30", "40", "90", "50"},
       7,
       90},
      {"the first time does not count", {"9999", "1", "2", "3", "4"}, 7, 4},
      {"all zero, negative or not numbers",
       {"5", "0", "-3", "x", "null"},
       7,
       0},
      {"incomplete: no time for any work keeps the old value",
       {"100"},
       777,
       777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = time(c.times[0]);
    const std::size_t works = std::max<std::size_t>(4, c.times.size() - 1);
    for (std::size_t k = 1; k <= works; ++k) {
      page += cover("/w" + std::to_string(k));
      if (k < c.times.size()) page += time(c.times[k]);
    }
    net.homepage = bytesOf(page);
    state.lastSeenTime = c.before;
    takeBaseline(state, view);
    EXPECT_EQ(state.lastSeenTime, c.after);
  }
  EXPECT_TRUE(view.statuses.empty()) << "the baseline shows nothing";
}

TEST_F(WatchCoreTest, BaselineOfAFailedFetchKeepsTheOldValue) {
  net.homepage.clear();
  state.lastSeenTime = 1234;
  takeBaseline(state, view);
  EXPECT_EQ(state.lastSeenTime, 1234);
}

// --- which works a tick takes -----------------------------------------------

TEST_F(WatchCoreTest, TickSavesEveryNewerWorkOldestFirst) {
  struct Case {
    const char* name;
    std::int64_t baseline;
    std::vector<std::string> times;  // of the four listed works, in order
    std::vector<std::string> saved;  // links, in the order fetched
    std::int64_t lastSeen;
  };
  const std::vector<Case> cases = {
      // Newest first: both newer works are taken, the older one first.
      {"falling times",
       1000,
       {"1200", "1100", "900", "800"},
       {"/1", "/0"},
       1200},
      {"rising after an old first entry",
       1000,
       {"500", "1200", "1100", "1300"},
       {"/2", "/1", "/3"},
       1300},
      {"a time equal to lastSeenTime is not taken",
       1000,
       {"1000", "1000", "999", "1"},
       {},
       1000},
      // An old work pinned to the top does not hide the newer ones.
      {"pinned old work first",
       1000,
       {"10", "1300", "1200", "1100"},
       {"/3", "/2", "/1"},
       1300},
      {"equal times in page order",
       1000,
       {"1100", "1100", "900", "1100"},
       {"/0", "/1", "/3"},
       1100},
      {"baseline 0 and all new",
       0,
       {"4", "3", "2", "1"},
       {"/3", "/2", "/1", "/0"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet site;
    ScratchFolder out;
    WatchState fresh;
    fresh.env.net = &site;
    fresh.env.outputFolder = out.path();
    fresh.lastSeenTime = c.baseline;
    std::vector<SiteWork> works;
    for (std::size_t k = 0; k < c.times.size(); ++k) {
      std::string link = "/" + std::to_string(k);
      works.push_back(
          {link, c.times[k], "song" + std::to_string(k), "media of " + link});
    }
    serve(site, works);

    checkForNewWorks(fresh, view);

    EXPECT_EQ(site.fetchedWorkPages, c.saved);
    EXPECT_EQ(fresh.lastSeenTime, c.lastSeen);
    EXPECT_EQ(fresh.downloadCount, static_cast<int>(c.saved.size()));
    std::vector<std::string> expectedFiles;
    for (const std::string& link : c.saved) {
      std::string k = link.substr(1);
      expectedFiles.push_back("singer - song" + k + ".m4a");
      EXPECT_EQ(out.read("singer - song" + k + ".m4a"),
                mediaBody("media of " + link));
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(out.names(), expectedFiles);

    // The next tick over the same page takes nothing more.
    site.fetchedWorkPages.clear();
    checkForNewWorks(fresh, view);
    EXPECT_TRUE(site.fetchedWorkPages.empty());
    EXPECT_EQ(fresh.downloadCount, static_cast<int>(c.saved.size()));
  }
}

TEST_F(WatchCoreTest, IncompleteHomepageEndsTheTickQuietly) {
  net.homepage = bytesOf(cover("/a") + time("5000") + cover("/b"));
  checkForNewWorks(state, view);
  EXPECT_TRUE(net.fetchedWorkPages.empty());
  EXPECT_TRUE(view.statuses.empty());
}

TEST_F(WatchCoreTest, StatusTextsOfATick) {
  // Works in places 1 and 4 are new; the fourth place shows no "等待下载".
  serve(net, {{"/a", "1100", "s1", "m1"},
              {"/b", "500", "s2", "m2"},
              {"/c", "400", "s3", "m3"},
              {"/d", "1200", "s4", "m4"}});
  state.lastSeenTime = 1000;
  checkForNewWorks(state, view);
  EXPECT_EQ(view.statuses,
            (std::vector<Status>{Status::kWaiting, Status::kDownloading,
                                 Status::kDownloaded, Status::kDownloading,
                                 Status::kDownloaded}));
}

// --- failures ----------------------------------------------------------------

TEST_F(WatchCoreTest, FailedWorkLeavesNoFileAndIsSavedOnALaterTick) {
  struct Case {
    const char* name;
    std::function<void(FakeNet&)> breakIt;
  };
  const std::string mediaAddress = "http://127.0.0.1/media/a";
  const std::vector<Case> cases = {
      {"media answers 404 with a page",
       [&](FakeNet& n) {
         n.media[mediaAddress] = MediaResponse{404, bytesOf("<h1>gone</h1>")};
       }},
      {"media answers 500",
       [&](FakeNet& n) {
         n.media[mediaAddress] = MediaResponse{500, bytesOf("oops")};
       }},
      {"media answers 200 with no body",
       [&](FakeNet& n) {
         n.media[mediaAddress] = MediaResponse{200, {}};
       }},
      {"media not fetched",
       [&](FakeNet& n) {
         n.media[mediaAddress] = MediaResponse{0, {}};
       }},
      {"empty work page", [](FakeNet& n) { n.workPages["/a"] = ""; }},
      {"work page without a media address",
       [](FakeNet& n) {
         n.workPages["/a"] = workPageFor("", "song", "singer");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet site;
    ScratchFolder out;
    FakeView window;
    WatchState fresh;
    fresh.env.net = &site;
    fresh.env.outputFolder = out.path();
    fresh.lastSeenTime = 1000;
    serve(site, {{"/a", "1100", "song", "the exact bytes"},
                 {"/old1", "900", "x", "x"},
                 {"/old2", "800", "x", "x"},
                 {"/old3", "700", "x", "x"}});
    auto healthy = site;
    c.breakIt(site);

    checkForNewWorks(fresh, window);
    EXPECT_TRUE(out.names().empty()) << "no file, no temporary file";
    EXPECT_EQ(fresh.downloadCount, 0);
    EXPECT_EQ(fresh.lastSeenTime, 1000);
    ASSERT_FALSE(window.statuses.empty());
    EXPECT_EQ(window.statuses.back(), Status::kDownloadFailed);

    // The site recovers: the next tick saves the work whole.
    site.workPages = healthy.workPages;
    site.media = healthy.media;
    checkForNewWorks(fresh, window);
    EXPECT_EQ(out.names(), std::vector<std::string>{"singer - song.m4a"});
    EXPECT_EQ(out.read("singer - song.m4a"), mediaBody("the exact bytes"));
    EXPECT_EQ(fresh.downloadCount, 1);
    EXPECT_EQ(fresh.lastSeenTime, 1100);
    EXPECT_EQ(window.statuses.back(), Status::kDownloaded);
  }
}

TEST_F(WatchCoreTest, FailedWorkHoldsLastSeenTimeBackButNotTheOthers) {
  serve(net, {{"/new", "1300", "newer", "n"},
              {"/bad", "1100", "broken", "b"},
              {"/ok", "1200", "fine", "f"},
              {"/old", "900", "old", "o"}});
  net.media["http://127.0.0.1/media/bad"] = MediaResponse{404, {}};
  state.lastSeenTime = 1000;

  checkForNewWorks(state, view);
  // Both works after the failed one are saved, but lastSeenTime stays below
  // the failed one so that it is looked at again.
  EXPECT_EQ(net.fetchedWorkPages,
            (std::vector<std::string>{"/bad", "/ok", "/new"}));
  EXPECT_EQ(state.downloadCount, 2);
  EXPECT_EQ(state.lastSeenTime, 1000);

  net.fetchedWorkPages.clear();
  net.media["http://127.0.0.1/media/bad"] =
      MediaResponse{200, bytesOf(mediaBody("b"))};
  checkForNewWorks(state, view);
  EXPECT_EQ(net.fetchedWorkPages, std::vector<std::string>{"/bad"})
      << "saved works are not fetched again";
  EXPECT_EQ(state.downloadCount, 3);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"singer - broken.m4a",
                                                      "singer - fine.m4a",
                                                      "singer - newer.m4a"}));
}

TEST(RetryGapTest, DoublesFromOneMinuteUpToAnHour) {
  struct Case {
    int failures;
    int minutes;
  };
  const std::vector<Case> cases = {
      {1, 0},  // the first failure is tried again at the next tick
      {2, 1},  {3, 2},     {4, 4},        {5, 8},
      {6, 16}, {7, 32},    {8, 60},  // the doubling stops at an hour
      {9, 60}, {1000, 60}, {INT_MAX, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryGap(c.failures), std::chrono::minutes(c.minutes))
        << "after " << c.failures << " failures";
  }
}

constexpr auto kTick = std::chrono::seconds(30);

TEST_F(WatchCoreTest, WorkThatNeverSavesIsTriedLessOftenAndGivenUpAfterADay) {
  ManualClock clock;
  state.env.clock = &clock;
  serve(net, {{"/never", "1100", "never", "x"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"},
              {"/o3", "700", "x", "x"}});
  net.workPages["/never"] = workPageFor("", "never", "singer");
  state.lastSeenTime = 1000;

  // A tick every 30 s for 25 hours; the ticks that fetched the work page.
  std::vector<int> fetchingTicks;
  for (int tick = 0; tick < 3000; ++tick) {
    const std::size_t before = net.fetchedWorkPages.size();
    checkForNewWorks(state, view);
    if (net.fetchedWorkPages.size() > before) fetchingTicks.push_back(tick);
    clock.advance(kTick);
  }
  // At once, at the next tick, after 1, 2, 4, 8, 16 and 32 minutes, then
  // every hour (120 ticks) until a failure a day after the first: 31 page
  // fetches instead of one per tick.
  std::vector<int> expected = {0, 1, 3, 7, 15, 31, 63, 127};
  for (int tick = 247; tick <= 2887; tick += 120) expected.push_back(tick);
  EXPECT_EQ(fetchingTicks, expected);
  EXPECT_TRUE(net.fetchedMedia.empty()) << "no request for an empty address";
  EXPECT_EQ(state.downloadCount, 0);
  EXPECT_TRUE(state.retries["/never"].givenUp);
  EXPECT_EQ(state.lastSeenTime, 1000) << "held back while it was tried";

  // Given up, it no longer holds lastSeenTime back.
  serve(net, {{"/fresh", "1200", "fresh", "f"},
              {"/never", "1100", "never", "x"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"}});
  net.workPages["/never"] = workPageFor("", "never", "singer");
  net.fetchedWorkPages.clear();
  checkForNewWorks(state, view);
  EXPECT_EQ(net.fetchedWorkPages, std::vector<std::string>{"/fresh"});
  EXPECT_EQ(state.downloadCount, 1);
  EXPECT_EQ(state.lastSeenTime, 1200);
}

TEST_F(WatchCoreTest, LinkLongerThanAnyRealOneIsNoWork) {
  // Both new; the longer one by a byte is skipped, the other one saved.
  const std::string longest = "/" + std::string(kMaxLinkBytes - 1, 'a');
  const std::string tooLong = "/" + std::string(kMaxLinkBytes, 'b');
  serve(net, {{tooLong, "1200", "too long", "x"},
              {longest, "1100", "longest", "y"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"}});
  state.lastSeenTime = 1000;
  for (int tick = 0; tick < 3; ++tick) checkForNewWorks(state, view);
  EXPECT_EQ(net.fetchedWorkPages, std::vector<std::string>{longest});
  EXPECT_EQ(folder.names(), std::vector<std::string>{"singer - longest.m4a"});
  EXPECT_TRUE(state.retries.empty());
  EXPECT_TRUE(state.untriedLinks.empty());
}

TEST_F(WatchCoreTest, RetryRecordsStayBelowTheirLimitOldestGoingFirst) {
  ManualClock clock;
  state.env.clock = &clock;
  state.lastSeenTime = 1000;
  // Every tick the page lists four new works whose pages never come.
  constexpr int kTicks = 300;
  std::vector<std::string> links;
  for (int tick = 0; tick < kTicks; ++tick) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (int k = 3; k >= 0; --k) {
      const int n = 4 * tick + k;
      listed.emplace_back("/w" + std::to_string(n), std::to_string(2000 + n));
    }
    for (int k = 0; k < 4; ++k)
      links.push_back("/w" + std::to_string(4 * tick + k));
    net.homepage = bytesOf(homepageFor(listed));
    checkForNewWorks(state, view);
    ASSERT_LE(state.retries.size(), kMaxRetryRecords) << "tick " << tick;
    clock.advance(kTick);
  }
  // The works that failed first are the ones forgotten.
  std::vector<std::string> kept;
  for (const auto& [link, record] : state.retries) kept.push_back(link);
  std::vector<std::string> newest(links.end() - kMaxRetryRecords, links.end());
  std::sort(kept.begin(), kept.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(kept, newest);
}

// The media of the one new work, /a at 1100 ("first"), that the server
// refuses with 503 while it is down.
const Text kDownMedia = "http://127.0.0.1/media/a";
const MediaResponse kDown{503, bytesOf("down for maintenance")};

// A site whose one new work is /a, its media down; returns the whole media.
MediaResponse serveWithMediaDown(FakeNet& net) {
  serve(net, {{"/a", "1100", "first", "first bytes"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"},
              {"/o3", "700", "x", "x"}});
  const MediaResponse whole = net.media[kDownMedia];
  net.media[kDownMedia] = kDown;
  return whole;
}

TEST_F(WatchCoreTest, MediaServerDownForTenMinutesLosesNothing) {
  ManualClock clock;
  state.env.clock = &clock;
  const MediaResponse whole = serveWithMediaDown(net);
  state.lastSeenTime = 1000;

  bool published = false;
  for (int tick = 0; tick < 80; ++tick) {
    if (tick == 10) {
      // A second work appears while the first one waits; it is saved at
      // once, but lastSeenTime stays below the waiting one.
      serve(net, {{"/b", "1200", "second", "second bytes"},
                  {"/a", "1100", "first", "first bytes"},
                  {"/o1", "900", "x", "x"},
                  {"/o2", "800", "x", "x"}});
      net.media[kDownMedia] = kDown;
      published = true;
    }
    if (tick == 20) net.media[kDownMedia] = whole;  // back after ten minutes
    checkForNewWorks(state, view);
    if (published && tick < 31) {
      EXPECT_EQ(state.lastSeenTime, 1000) << "tick " << tick;
    }
    clock.advance(kTick);
  }
  // Tried at ticks 0, 1, 3, 7 and 15 while down, saved at tick 31.
  EXPECT_EQ(std::count(net.fetchedWorkPages.begin(), net.fetchedWorkPages.end(),
                       "/a"),
            6);
  EXPECT_EQ(std::count(net.fetchedWorkPages.begin(), net.fetchedWorkPages.end(),
                       "/b"),
            1);
  EXPECT_EQ(folder.read("singer - first.m4a"), mediaBody("first bytes"));
  EXPECT_EQ(folder.read("singer - second.m4a"), mediaBody("second bytes"));
  EXPECT_EQ(folder.names().size(), 2u);
  EXPECT_EQ(state.downloadCount, 2);
  EXPECT_EQ(state.lastSeenTime, 1200);
  EXPECT_TRUE(state.retries.empty());
}

// A failed work comes back by its retry record, whatever the list and
// lastSeenTime say by then.
TEST(WatchRetryTest, FailedWorkIsSavedOnceItsMediaIsBack) {
  struct Case {
    const char* name;
    // What happens while the media is down, after the first failure.
    std::function<void(FakeNet&, WatchState&, FakeView&)> meanwhile;
    std::int64_t lastSeenTime;  // at the end
    int downloads;              // at the end
  };
  const std::vector<Case> cases = {
      {"four newer works push it off the list",
       [](FakeNet& net, WatchState&, FakeView&) {
         serve(net, {{"/e", "1500", "e", "e"},
                     {"/d", "1400", "d", "d"},
                     {"/c", "1300", "c", "c"},
                     {"/b", "1200", "b", "b"}});
       },
       1500, 5},
      {"Stop, then a new Start's baseline passes it",
       [](FakeNet&, WatchState& state, FakeView& view) {
         takeBaseline(state, view);
         EXPECT_EQ(state.lastSeenTime, 1100);
       },
       1100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    FakeView view;
    ScratchFolder folder;
    ManualClock clock;
    WatchState state;
    state.env.net = &net;
    state.env.clock = &clock;
    state.env.outputFolder = folder.path();
    const MediaResponse whole = serveWithMediaDown(net);
    state.lastSeenTime = 1000;
    checkForNewWorks(state, view);
    ASSERT_TRUE(state.retries.contains("/a"));

    c.meanwhile(net, state, view);
    for (int tick = 0; tick < 10; ++tick) {
      if (tick == 3) net.media[kDownMedia] = whole;
      clock.advance(kTick);
      checkForNewWorks(state, view);
    }
    EXPECT_EQ(folder.read("singer - first.m4a"), mediaBody("first bytes"));
    EXPECT_EQ(state.downloadCount, c.downloads);
    EXPECT_EQ(state.lastSeenTime, c.lastSeenTime);
    EXPECT_TRUE(state.retries.empty());
    for (const std::string link : {"/b", "/e"}) {
      EXPECT_LE(std::count(net.fetchedWorkPages.begin(),
                           net.fetchedWorkPages.end(), link),
                1)
          << link << ": a saved work is not fetched again";
    }
  }
}

// --- media checks
// -------------------------------------------------------------

// A box of the MP4 container: 32-bit size, type, payload.
std::string box(const std::string& type, const std::string& payload,
                std::uint32_t declared = 0) {
  const std::uint32_t size =
      declared ? declared : static_cast<std::uint32_t>(8 + payload.size());
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((size >> shift) & 0xFF);
  }
  return out + type + payload;
}

// A box with a 64-bit size after the type.
std::string largeBox(const std::string& type, const std::string& payload,
                     std::uint64_t declared) {
  std::string out = std::string("\0\0\0\x01", 4) + type;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((declared >> shift) & 0xFF);
  }
  return out + payload;
}

// checkMedia of a body in memory.
MediaVerdict checkBody(int status, BodyFraming framing,
                       const std::string& body) {
  return checkMedia(
      status, framing, body.size(),
      [&body](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > body.size() || size > body.size() - offset) {
          return false;
        }
        std::copy_n(body.data() + offset, size, out);
        return true;
      });
}

TEST(MediaCheckTest, TellsAWholeWorkFromWhatASiteSendsInstead) {
  const std::string ftyp = box("ftyp", std::string("M4A \0\0\0\0M4A isom", 16));
  const std::string whole = ftyp + box("moov", std::string(40, 'v')) +
                            box("mdat", std::string(300, 'd'));
  struct Case {
    const char* name;
    int status;
    BodyFraming framing;
    std::string body;
    MediaVerdict expected;
  };
  const std::vector<Case> cases = {
      {"200 with an MP4", 200, BodyFraming::kContentLength, whole,
       MediaVerdict::kWhole},
      {"any other 2xx", 203, BodyFraming::kContentLength, whole,
       MediaVerdict::kWhole},
      // Asked for nothing partial, so a part is no work.
      {"206", 206, BodyFraming::kContentLength, whole,
       MediaVerdict::kNotSuccess},
      {"no answer", 0, BodyFraming::kContentLength, "",
       MediaVerdict::kNotSuccess},
      {"199", 199, BodyFraming::kContentLength, whole,
       MediaVerdict::kNotSuccess},
      {"300", 300, BodyFraming::kContentLength, whole,
       MediaVerdict::kNotSuccess},
      {"404 page", 404, BodyFraming::kContentLength, "<html>",
       MediaVerdict::kNotSuccess},
      {"empty", 200, BodyFraming::kContentLength, "", MediaVerdict::kEmpty},
      {"HTML page", 200, BodyFraming::kContentLength, "<!DOCTYPE html>",
       MediaVerdict::kMarkupPage},
      {"JSON after white space", 200, BodyFraming::kChunked,
       " \r\n\t\f\v{\"code\":1}", MediaVerdict::kMarkupPage},
      {"white space only", 200, BodyFraming::kContentLength, " \n ",
       MediaVerdict::kTextPage},
      {"a markup character later on", 200, BodyFraming::kContentLength,
       std::string("ID3\x04\0<{", 6), MediaVerdict::kWhole},
      // HTTP vouches for a framed body; a short one failed as a transfer.
      {"framed MP4, boxes past the end", 200, BodyFraming::kContentLength,
       whole.substr(0, 100), MediaVerdict::kWhole},
      {"close-delimited MP4, whole", 200, BodyFraming::kConnectionClose, whole,
       MediaVerdict::kWhole},
      {"close-delimited MP4 cut in a box", 200, BodyFraming::kConnectionClose,
       whole.substr(0, 100), MediaVerdict::kCutShort},
      {"close-delimited MP4 cut in a box header", 200,
       BodyFraming::kConnectionClose, whole.substr(0, ftyp.size() + 5),
       MediaVerdict::kCutShort},
      {"close-delimited MP4 cut in the file type box", 200,
       BodyFraming::kConnectionClose, ftyp.substr(0, 12),
       MediaVerdict::kCutShort},
      {"64-bit box size, whole", 200, BodyFraming::kConnectionClose,
       ftyp + largeBox("mdat", std::string(50, 'd'), 66), MediaVerdict::kWhole},
      {"64-bit box size past the end", 200, BodyFraming::kConnectionClose,
       ftyp + largeBox("mdat", std::string(50, 'd'), 1ull << 40),
       MediaVerdict::kCutShort},
      {"64-bit size cut off", 200, BodyFraming::kConnectionClose,
       ftyp + largeBox("mdat", "", 66).substr(0, 12), MediaVerdict::kCutShort},
      {"last box runs to the end", 200, BodyFraming::kConnectionClose,
       ftyp + box("mdat", std::string(50, 'd'), 0), MediaVerdict::kWhole},
      // Not a size any writer makes: not judged rather than refused.
      {"box smaller than its header", 200, BodyFraming::kConnectionClose,
       ftyp + box("free", "", 3) + std::string(10, 'x'), MediaVerdict::kWhole},
      // Any other format is taken as it comes.
      {"close-delimited, not MP4", 200, BodyFraming::kConnectionClose,
       std::string("ID3\x04\0", 5) + std::string(30, 'a'),
       MediaVerdict::kWhole},
      {"close-delimited, shorter than a box header", 200,
       BodyFraming::kConnectionClose, "\xFF\xF1\x50", MediaVerdict::kWhole},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkBody(c.status, c.framing, c.body), c.expected) << c.name;
  }
}

// UTF-16 of an ASCII text, in either byte order.
std::string utf16(std::string_view ascii, bool bigEndianOrder) {
  std::string out;
  for (char c : ascii) {
    out += bigEndianOrder ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

TEST(MediaCheckTest, PageThatBeginsAsTextIsNoWorkWhateverItsShape) {
  const std::string html = "<!DOCTYPE html><html><body>busy</body></html>";
  // 系统繁忙 in UTF-8 and in UTF-16LE.
  const std::string busyUtf8 =
      "\xE7\xB3\xBB\xE7\xBB\x9F\xE7\xB9\x81\xE5\xBF\x99";
  const std::string busyUtf16 = "\xFB\x7C\xDF\x7E\x41\x7E\xD9\x5F";
  // A page much longer than the part that is read, cut inside a character.
  std::string longPage = "<p>";
  while (longPage.size() < 5000) longPage += busyUtf8;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"HTML after a UTF-8 byte-order mark", "\xEF\xBB\xBF" + html},
      {"UTF-16LE HTML with its mark", "\xFF\xFE" + utf16(html, false)},
      {"UTF-16BE HTML with its mark", "\xFE\xFF" + utf16(html, true)},
      {"UTF-16LE HTML without a mark", utf16(html, false)},
      {"UTF-16BE HTML without a mark", utf16(html, true)},
      {"UTF-16LE Chinese JSON without a mark",
       utf16("[{\"msg\":\"", false) + busyUtf16 + utf16("\"}]", false)},
      {"HTML after a no-break space", "\xC2\xA0" + html},
      {"JSON list with Chinese",
       "[{\"code\":-1000,\"msg\":\"" + busyUtf8 + "\"}]"},
      {"JSON null", "null"},
      {"JSON string", "\"busy\""},
      {"plain text", "Server busy, try again later.\r\n"},
      // 系统繁忙 in GBK, the site's own charset.
      {"plain GBK text", "\xCF\xB5\xCD\xB3\xB7\xB1\xC3\xA6"},
      {"text far past the part read", "\xEF\xBB\xBF" + longPage.substr(3)},
  };
  for (const auto& [name, body] : cases) {
    // One that opens with markup is refused by the older check already.
    const MediaVerdict verdict =
        checkBody(200, BodyFraming::kContentLength, body);
    EXPECT_TRUE(verdict == MediaVerdict::kTextPage ||
                verdict == MediaVerdict::kMarkupPage)
        << name << ": verdict " << static_cast<int>(verdict);
  }
}

TEST(MediaCheckTest, RealMediaBeginningsAreNotText) {
  const std::string ftyp = box("ftyp", std::string("M4A \0\0\0\0M4A isom", 16));
  // A first box of 2 KiB of printable payload: a NUL in its size comes first.
  const std::string bigFirstBox = box("ftyp", "M4A " + std::string(2040, 'a')) +
                                  box("mdat", std::string(100, 'd'));
  // An ID3v2.4 tag of 0x21 bytes and the frame after it.
  const std::string id3 = std::string("ID3\x04\0\0\0\0\0\x21", 10) +
                          std::string("TIT2\0\0\0\x06\0\0\x03title", 16) +
                          std::string(50, ' ');
  // An ADTS header of AAC, then a frame of printable-looking bytes.
  const std::string adts =
      "\xFF\xF1\x50\x80\x2E\x7F\xFC" + std::string(900, 'A');
  // UTF-16 look-alikes: zero every other byte, but the others no text.
  std::string zeroEveryOther;
  for (int i = 0; i < 600; ++i) zeroEveryOther += std::string{'\x01', '\0'};
  std::string loneSurrogate =
      "\xFF\xFE" + utf16("<html>", false) + std::string("\x00\xDC", 2);
  // A body as printable as binary comes, save one control byte at its end.
  std::string almostText(1000, 'x');
  almostText += '\x02';
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"MP4 file type box", ftyp + box("mdat", std::string(300, 'd'))},
      {"MP4 whose first box is large", bigFirstBox},
      {"ID3 tag", id3},
      {"ADTS header", adts},
      {"zero every other byte, controls between", zeroEveryOther},
      {"UTF-16 with a lone low surrogate", loneSurrogate},
      {"one control byte in the part read", almostText},
      {"DEL bytes", std::string(50000, '\x7F')},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(checkBody(200, BodyFraming::kContentLength, body),
              MediaVerdict::kWhole)
        << name;
  }
}

TEST(MediaCheckTest, BodyThatCannotBeReadBackIsNoWork) {
  const BodyReader failing = [](std::uint64_t, std::uint8_t*, std::size_t) {
    return false;
  };
  EXPECT_EQ(checkMedia(200, BodyFraming::kConnectionClose, 1000, failing),
            MediaVerdict::kUnreadable);
}

// --- file names --------------------------------------------------------------

TEST_F(WatchCoreTest, FileNamesAreCleanedAndStayInTheFolder) {
  struct Case {
    const char* name;
    Text note;
    Text nick;
    Text song;
    std::string file;  // UTF-8
  };
  const std::vector<Case> cases = {
      // A double quote ends the field on the page, so the nickname can hold
      // only the other eight; the note holds all nine.
      {"the removed characters go from the nickname", "", "a\\b/c:d*e?f<g>h|i",
       "song", "abcdefghi - song.m4a"},
      {"the nine characters go from the note", "a\\b/c:d*e?f\"g<h>i|j", "",
       "song", "abcdefghij - song.m4a"},
      // 0x81 0x5C is 乗 and 0xB0 0x7C is 皘: the trail bytes are "\" and "|".
      {"a double-byte character with such a trail byte stays whole", "",
       "\x81\x5C\xB0\x7C", "song", "\xE4\xB9\x97\xE7\x9A\x98 - song.m4a"},
      {"a song name cannot name another folder", "", "singer",
       "../../etc/passwd", "singer - ....etcpasswd.m4a"},
      {"the note is cleaned too", "..\\x/y", "ignored", "song",
       "xy - song.m4a"},
      {"no hidden file", ".hidden", "", "song", "hidden - song.m4a"},
      {"control bytes go", "",
       "a\x01"
       "b\tc",
       "s\x1Fo\rng", "abc - song.m4a"},
      {"spaces in the note count as a name", "  ", "nick", "song",
       "   - song.m4a"},
      {"empty nickname and song", "", "", "", " - .m4a"},
      // 歌手 is B8 E8 CA D6 in GBK.
      {"Chinese names are written in UTF-8", "", "\xB8\xE8\xCA\xD6", "\xB8\xE8",
       "\xE6\xAD\x8C\xE6\x89\x8B - \xE6\xAD\x8C.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder parent;
    std::string out = parent.path() + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    FakeNet site;
    FakeView window;
    window.note = c.note;
    WatchState fresh;
    fresh.env.net = &site;
    fresh.env.outputFolder = out;
    site.workPages["/w"] = workPageFor("http://127.0.0.1/m", c.song, c.nick);
    site.media["http://127.0.0.1/m"] =
        MediaResponse{200, bytesOf(mediaBody("data"))};

    EXPECT_EQ(downloadWork(fresh, window, c.note, "/w", kUnknownWorkTime, true),
              DownloadOutcome::kSaved);
    EXPECT_EQ(parent.names(), std::vector<std::string>{"out"});
    EXPECT_EQ(namesIn(out), std::vector<std::string>{c.file});
  }
}

TEST_F(WatchCoreTest, SameSingerAndSongTwiceKeepsBoth) {
  folder.write("singer - song.m4a", "an earlier work");
  serve(net, {{"/second", "1200", "song", "second recording"},
              {"/first", "1100", "song", "first recording"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"}});
  state.lastSeenTime = 1000;
  checkForNewWorks(state, view);
  EXPECT_EQ(state.downloadCount, 2);
  EXPECT_EQ(folder.read("singer - song.m4a"), "an earlier work");
  EXPECT_EQ(folder.read("singer - song (2).m4a"), mediaBody("first recording"));
  EXPECT_EQ(folder.read("singer - song (3).m4a"),
            mediaBody("second recording"));
  EXPECT_EQ(folder.names().size(), 3u) << "no temporary file is left";
}

TEST(WorkFileNameTest, LongNamesAreCutAtACharacterBoundary) {
  struct Case {
    const char* name;
    Text singer;
    Text song;
    int copy;
    std::string ending;
  };
  // 歌 is B8 E8 in GBK and three bytes in UTF-8.
  Text longSong;
  for (int i = 0; i < 200; ++i) longSong += "\xB8\xE8";
  const std::vector<Case> cases = {
      {"long Chinese song", "singer", longSong, 1, ".m4a"},
      {"long Chinese song, a copy", "singer", longSong, 12, " (12).m4a"},
      {"long ASCII song", "s", std::string(400, 'x'), 1, ".m4a"},
      {"long singer as well", std::string(300, 'y'), longSong, 1, ".m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = workFileName(c.singer, c.song, c.copy);
    EXPECT_LE(name.size() + 1 + platform::kTempNameExtraBytes,
              platform::kMaxFileNameBytes);
    EXPECT_GE(name.size() + 3, kMaxWorkFileNameBytes) << "cut no more than a "
                                                         "character";
    ASSERT_GE(name.size(), c.ending.size());
    EXPECT_EQ(name.substr(name.size() - c.ending.size()), c.ending);
    // Every character whole: the text before the ending is valid UTF-8.
    std::string body = name.substr(0, name.size() - c.ending.size());
    for (std::size_t i = 0; i < body.size();) {
      unsigned char lead = static_cast<unsigned char>(body[i]);
      std::size_t length = lead < 0x80 ? 1 : lead >= 0xE0 ? 3 : 2;
      ASSERT_LE(i + length, body.size()) << "a character is cut at " << i;
      i += length;
    }
  }
}

TEST(WorkFileNameTest, NoByteBehindALeadByteCanHideASeparator) {
  struct Case {
    std::string name;
    Text song;             // raw bytes, as a GBK work page may hold them
    std::string expected;  // the UTF-8 song part, when it is known
  };
  std::vector<Case> cases = {
      // Lead bytes GBK never uses: the slash behind them is a slash.
      {"ff 2f 78", "\xFF/x", ""},
      {"80 2f 78", "\x80/x", ""},
      // A real lead byte, but "/" is no trail byte: still a slash.
      {"81 2f 78", "\x81/x", ""},
      {"81 7f 78", "\x81\x7Fx", ""},  // nor is DEL
      {"81 5c 78", "\x81\\x", ""},    // nor a backslash after a bad pair
      {"lead byte at the end", "x\xB8", ""},
      // Valid characters whose trail byte is "\\" or "|" stay whole: 乗, 皘.
      {"81 5c", "\x81\x5C", "\xE4\xB9\x97"},
      {"b0 7c", "\xB0\x7C", "\xE7\x9A\x98"},
      {"fe 5c then a slash", "\xFE\x5C/", ""},
  };
  // Every byte that could start a double-byte character, with "/" and each
  // of the other separators behind it.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (char follower : std::string("/\\:*?\"<>|\x01\x7F")) {
      char label[32];
      std::snprintf(label, sizeof label, "%02x then %02x", lead,
                    static_cast<unsigned char>(follower));
      cases.push_back({label,
                       std::string(1, static_cast<char>(lead)) + follower + "x",
                       ""});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleaned as the watch cleans, and raw: the name is safe either way.
    for (bool cleaned : {true, false}) {
      const Text song = cleaned ? cleanNamePart(c.song) : c.song;
      const std::string name = workFileName("n", song, 1);
      EXPECT_EQ(fileNameFault(name), "") << name << (cleaned ? "" : " (raw)");
      ASSERT_EQ(name.rfind("n - ", 0), 0u) << name;
      if (!c.expected.empty()) {
        EXPECT_EQ(name, "n - " + c.expected + ".m4a");
      }
    }
  }
}

TEST_F(WatchCoreTest, LongSongNameIsSavedShortened) {
  Text longSong;
  for (int i = 0; i < 200; ++i) longSong += "\xB8\xE8";
  net.workPages["/w"] = workPageFor("http://127.0.0.1/m", longSong, "singer");
  net.media["http://127.0.0.1/m"] =
      MediaResponse{200, bytesOf(mediaBody("data"))};
  ASSERT_EQ(downloadWork(state, view, "", "/w", kUnknownWorkTime, true),
            DownloadOutcome::kSaved);
  ASSERT_EQ(folder.names().size(), 1u);
  EXPECT_EQ(folder.read(folder.names()[0]), mediaBody("data"));
}

// --- writing -----------------------------------------------------------------

// A real temporary file with one step made to fail.
class FailingTemporaryFile : public ForwardingTemporaryFile {
 public:
  FailingTemporaryFile(std::unique_ptr<platform::TemporaryFile> real,
                       bool failAppend, bool failFlush, bool failPlace)
      : ForwardingTemporaryFile(std::move(real)),
        failAppend_(failAppend),
        failFlush_(failFlush),
        failPlace_(failPlace) {}
  bool append(const std::uint8_t* data, std::size_t size) override {
    return !failAppend_ && ForwardingTemporaryFile::append(data, size);
  }
  bool flush() override {
    return !failFlush_ && ForwardingTemporaryFile::flush();
  }
  PlaceResult placeAs(const std::string& path) override {
    if (failPlace_) return PlaceResult::kFailed;
    return ForwardingTemporaryFile::placeAs(path);
  }

 private:
  bool failAppend_, failFlush_, failPlace_;
};

// The real file system with one step made to fail.
class FailingFileSystem : public ForwardingFileSystem {
 public:
  bool failCreate = false;
  bool failAppend = false;
  bool failFlush = false;
  bool failPlace = false;

  std::unique_ptr<platform::TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& stem) override {
    if (failCreate) return nullptr;
    auto file = ForwardingFileSystem::createTemporaryFile(folder, stem);
    if (!file) return nullptr;
    return std::make_unique<FailingTemporaryFile>(std::move(file), failAppend,
                                                  failFlush, failPlace);
  }
};

TEST_F(WatchCoreTest, WorkThatCannotBeWrittenIsNotCounted) {
  struct Case {
    const char* name;
    bool failCreate;
    bool failAppend;
    bool failFlush;
    bool failPlace;
    bool folderIsAFile;
  };
  const std::vector<Case> cases = {
      {"the folder is not a folder", false, false, false, false, true},
      {"the temporary file cannot be made", true, false, false, false, false},
      {"the media cannot be written", false, true, false, false, false},
      {"the file cannot be flushed", false, false, true, false, false},
      {"the finished file cannot be renamed", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder out;
    FailingFileSystem files;
    files.failCreate = c.failCreate;
    files.failAppend = c.failAppend;
    files.failFlush = c.failFlush;
    files.failPlace = c.failPlace;
    FakeNet site;
    FakeView window;
    WatchState fresh;
    fresh.env.net = &site;
    fresh.env.files = &files;
    fresh.env.outputFolder = out.path();
    if (c.folderIsAFile) {
      out.write("plain", "x");
      fresh.env.outputFolder = out.path() + "/plain";
    }
    fresh.lastSeenTime = 1000;
    serve(site, {{"/a", "1100", "song", "bytes"},
                 {"/o1", "900", "x", "x"},
                 {"/o2", "800", "x", "x"},
                 {"/o3", "700", "x", "x"}});
    checkForNewWorks(fresh, window);
    EXPECT_EQ(fresh.downloadCount, 0);
    EXPECT_EQ(fresh.lastSeenTime, 1000);
    EXPECT_EQ(window.statuses.back(), Status::kDownloadFailed);
    EXPECT_EQ(out.names(), c.folderIsAFile ? std::vector<std::string>{"plain"}
                                           : std::vector<std::string>{})
        << "no temporary file is left";
    EXPECT_TRUE(fresh.retries.contains("/a"));
  }
}

// The real file system, but for the room it reports: scripted answers in
// turn, the last one repeating.
class CrampedFileSystem : public ForwardingFileSystem {
 public:
  std::vector<std::optional<platform::FolderSpace>> answers;
  std::vector<std::string> askedFor;

  std::optional<platform::FolderSpace> spaceOf(
      const std::string& folder) override {
    askedFor.push_back(folder);
    const std::size_t k = std::min(askedFor.size(), answers.size()) - 1;
    return answers[k];
  }
};

TEST_F(WatchCoreTest, SaveStopsBeforeTheDiskIsFull) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  const platform::FolderSpace large{2 * kGiB, 500 * kGiB};
  struct Case {
    const char* name;
    std::vector<std::optional<platform::FolderSpace>> answers;
    bool saved;
  };
  const std::vector<Case> cases = {
      {"2 GiB free of 500 GiB", {large}, true},
      // The room kept is 1 GiB, and the next stretch may write 4 MiB.
      {"1 GiB and 1 MiB free of 500 GiB", {{{kGiB + kMiB, 500 * kGiB}}}, false},
      // On 10 GiB, 5 % is less than 1 GiB: 512 MiB are kept.
      {"600 MiB free of 10 GiB", {{{600 * kMiB, 10 * kGiB}}}, true},
      {"514 MiB free of 10 GiB", {{{514 * kMiB, 10 * kGiB}}}, false},
      {"the room cannot be told", {std::nullopt}, true},
      // Room at first, then another program fills the disk mid-save.
      {"space runs out midway", {large, {{kGiB, 500 * kGiB}}}, false},
  };
  // 12 MiB in pieces of 64 KiB, as a transfer brings it.
  const std::string media = mediaBody(std::string(12 * kMiB, 'm'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder out;
    CrampedFileSystem files;
    files.answers = c.answers;
    FakeNet site;
    site.mediaPieceBytes = 64 * 1024;
    FakeView window;
    WatchState fresh;
    fresh.env.net = &site;
    fresh.env.files = &files;
    fresh.env.outputFolder = out.path();
    site.workPages["/w"] = workPageFor("http://127.0.0.1/m", "song", "singer");
    site.media["http://127.0.0.1/m"] = MediaResponse{200, bytesOf(media)};

    const DownloadOutcome outcome =
        downloadWork(fresh, window, "", "/w", kUnknownWorkTime, true);
    EXPECT_EQ(outcome,
              c.saved ? DownloadOutcome::kSaved : DownloadOutcome::kFailed);
    EXPECT_EQ(out.names(), c.saved
                               ? std::vector<std::string>{"singer - song.m4a"}
                               : std::vector<std::string>{})
        << "no temporary file is left";
    ASSERT_FALSE(files.askedFor.empty());
    EXPECT_EQ(files.askedFor[0], out.path());
    // Asked before the first bytes and about every 4 MiB, not per piece.
    EXPECT_LE(files.askedFor.size(), 4u);
    EXPECT_EQ(fresh.retries.contains("/w"), !c.saved);
  }
}

TEST_F(WatchCoreTest, StartUpClearsDebrisAndSurvivesAFileSizeLimit) {
  folder.write(".singer - old.m4a.Ab3xY9.lirabel-part", "left by a killed run");
  folder.write("singer - kept.m4a", "a saved work");
  folder.write(".hidden notes", "the user's");
  serve(net, {{"/a", "1100", "song", std::string(64 * 1024, 'm')},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"},
              {"/o3", "700", "x", "x"}});
  state.lastSeenTime = 1000;

  // In a child, under a limit far below the work's size: the program would
  // be killed in the middle of the write unless start-up prepared it.
  pid_t child = ::fork();
  if (child == 0) {
    prepareWatch(state.env);
    struct rlimit bound = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(90);
    checkForNewWorks(state, view);
    ::_exit(state.downloadCount == 0 && !view.statuses.empty() &&
                    view.statuses.back() == Status::kDownloadFailed
                ? 0
                : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the work failed cleanly";
  EXPECT_EQ(folder.names(),
            (std::vector<std::string>{".hidden notes", "singer - kept.m4a"}))
      << "the debris is gone, no temporary file is left, the rest is kept";
}

// --- Stop and Exit ---------------------------------------------------------

TEST_F(WatchCoreTest, StopDuringAWorkPageAbandonsItAndStartsNoFurtherWork) {
  serve(net, {{"/c", "1300", "third", "3"},
              {"/b", "1200", "second", "2"},
              {"/a", "1100", "first", "1"},
              {"/o", "900", "x", "x"}});
  state.lastSeenTime = 1000;
  net.duringWorkPage = [&](const Text&) { state.stopping = true; };
  checkForNewWorks(state, view);
  EXPECT_EQ(net.fetchedWorkPages, std::vector<std::string>{"/a"});
  EXPECT_TRUE(net.fetchedMedia.empty());
  EXPECT_EQ(state.downloadCount, 0);
  EXPECT_EQ(state.lastSeenTime, 1000);
  EXPECT_TRUE(folder.names().empty());
  EXPECT_TRUE(state.retries.empty()) << "abandoned is not failed";
  EXPECT_EQ(view.statuses, std::vector<Status>{Status::kWaiting});

  // The next watch takes all three, as if nothing had happened, although
  // its Start's baseline is past them.
  net.duringWorkPage = nullptr;
  state.stopping = false;
  takeBaseline(state, view);
  EXPECT_EQ(state.lastSeenTime, 1300);
  checkForNewWorks(state, view);
  EXPECT_EQ(state.downloadCount, 3);
  EXPECT_EQ(state.lastSeenTime, 1300);
  EXPECT_TRUE(state.untriedLinks.empty());
}

TEST_F(WatchCoreTest, StopDuringAMediaTransferFinishesAndCountsThatWork) {
  serve(net, {{"/b", "1200", "second", "2"},
              {"/a", "1100", "first", "the first work"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"}});
  state.lastSeenTime = 1000;
  net.duringMedia = [&](const Text&) { state.stopping = true; };
  checkForNewWorks(state, view);
  EXPECT_EQ(net.fetchedWorkPages, std::vector<std::string>{"/a"})
      << "no further work starts";
  EXPECT_EQ(state.downloadCount, 1);
  EXPECT_EQ(state.lastSeenTime, 1100);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"singer - first.m4a"});
  EXPECT_EQ(folder.read("singer - first.m4a"), mediaBody("the first work"));
}

TEST_F(WatchCoreTest, WorksLeftUntriedByStopStayNewForTheNextWatch) {
  // /c was saved on an earlier tick while an older work still waited.
  serve(net, {{"/c", "1300", "third", "3"},
              {"/b", "1200", "second", "2"},
              {"/a", "1100", "first", "1"},
              {"/o", "900", "x", "x"}});
  state.savedLinks.insert("/c");
  state.lastSeenTime = 1000;
  net.duringMedia = [&](const Text&) { state.stopping = true; };
  checkForNewWorks(state, view);
  EXPECT_EQ(state.lastSeenTime, 1100) << "not past /b, which was not tried";

  // The same watch's next tick, and a new Start's first tick, both save /b.
  for (bool newStart : {false, true}) {
    SCOPED_TRACE(newStart ? "after a new Start" : "same watch");
    WatchState next;
    next.env = state.env;
    next.savedLinks = state.savedLinks;
    next.untriedLinks = state.untriedLinks;
    next.lastSeenTime = state.lastSeenTime;
    ScratchFolder out;
    next.env.outputFolder = out.path();
    net.duringMedia = nullptr;
    if (newStart) takeBaseline(next, view);
    checkForNewWorks(next, view);
    EXPECT_EQ(out.names(), std::vector<std::string>{"singer - second.m4a"});
    EXPECT_EQ(next.lastSeenTime, 1300);
  }
}

TEST_F(WatchCoreTest, WorkListedTwiceAndSavedBeforeAStopIsNotSavedAgain) {
  // A page may list one work twice; Stop comes while its media arrives.
  serve(net, {{"/a", "1100", "first", "1"},
              {"/a", "1100", "first", "1"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"}});
  state.lastSeenTime = 1000;
  net.duringMedia = [&](const Text&) { state.stopping = true; };
  checkForNewWorks(state, view);
  EXPECT_EQ(state.downloadCount, 1);

  // Newer works have pushed it off the list by the next Start.
  serve(net, {{"/d", "1400", "d", "4"},
              {"/c", "1300", "c", "3"},
              {"/b", "1200", "b", "2"},
              {"/o1", "900", "x", "x"}});
  net.duringMedia = nullptr;
  state.stopping = false;
  takeBaseline(state, view);
  checkForNewWorks(state, view);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"singer - first.m4a"});
  EXPECT_TRUE(state.untriedLinks.empty());
}

TEST_F(WatchCoreTest, ExitDuringAMediaTransferLeavesNoFile) {
  serve(net, {{"/a", "1100", "first", "the first work"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"},
              {"/o3", "700", "x", "x"}});
  state.lastSeenTime = 1000;
  net.duringMedia = [&](const Text&) {
    state.stopping = true;
    state.exiting = true;
    EXPECT_EQ(folder.names().size(), 1u) << "the temporary file exists";
  };
  checkForNewWorks(state, view);
  EXPECT_TRUE(folder.names().empty()) << "and is gone";
  EXPECT_EQ(state.downloadCount, 0);
  EXPECT_EQ(state.lastSeenTime, 1000);
  EXPECT_TRUE(state.retries.empty());
}

TEST_F(WatchCoreTest, TickAfterStopDoesNothing) {
  serve(net, {{"/a", "1100", "song", "bytes"},
              {"/o1", "900", "x", "x"},
              {"/o2", "800", "x", "x"},
              {"/o3", "700", "x", "x"}});
  state.stopping = true;
  checkForNewWorks(state, view);
  EXPECT_EQ(net.homepageFetches, 0);
  EXPECT_TRUE(view.statuses.empty());
}

}  // namespace
}  // namespace lirabel::testing
