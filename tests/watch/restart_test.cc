// The watch with an archive in its folder, run after run: each "run" is a
// fresh WatchState over a freshly opened archive, as a restart of the
// program makes them, on a site in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/watch_fakes.h"
#include "watch/archive.h"
#include "watch/core.h"
#include "watch/records.h"
#include "watch/work_download.h"

namespace lirabel::testing {
namespace {

using std::chrono::minutes;

constexpr char kHomepage[] = "http://127.0.0.1/singer";

struct ListedWork {
  std::string link;
  std::string time;
};

class WatchRestartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder.path().empty()); }

  // The site lists these works in this order; every work in `works` has a
  // page and a media of its own.
  void list(const std::vector<ListedWork>& works) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const ListedWork& work : works) {
      listed.emplace_back(work.link, work.time);
      const std::string media = "http://127.0.0.1/media" + work.link;
      net.workPages[work.link] = workPageFor(media, "song" + work.link, "s");
      if (!net.media.contains(media)) {
        net.media[media] = MediaResponse{200, bytesOf(mediaBody(work.link))};
      }
    }
    net.homepage = bytesOf(homepageFor(listed));
  }

  void mediaOf(const std::string& link, int status) {
    net.media["http://127.0.0.1/media" + link].status = status;
  }

  // A program start: a new state over the archive opened anew.
  void restart() {
    state = std::make_unique<WatchState>();
    state->env.net = &net;
    state->env.clock = &clock;
    state->env.outputFolder = folder.path();
    WatchArchive::Opened opened = WatchArchive::open(folder.path());
    ASSERT_EQ(opened.problem, "");
    state->env.archive = opened.archive;
    view.address = kHomepage;
  }

  void start() { takeBaseline(*state, view); }
  void tick() { checkForNewWorks(*state, view); }

  std::vector<std::string> works() {
    std::vector<std::string> found;
    for (const std::string& name : folder.names()) {
      if (name.ends_with(".m4a")) found.push_back(name);
    }
    return found;
  }

  ScratchFolder folder;
  FakeNet net;
  ManualClock clock;
  EventView view;
  std::unique_ptr<WatchState> state;
};

// Works /from down to /to, newest first, work n published at 100 * n.
std::vector<ListedWork> worksFrom(int from, int to) {
  std::vector<ListedWork> listed;
  for (int n = from; n >= to; --n) {
    listed.push_back({"/" + std::to_string(n), std::to_string(100 * n)});
  }
  return listed;
}

std::vector<Text> links(int from, int to) {
  std::vector<Text> found;
  for (int n = from; n <= to; ++n) found.push_back("/" + std::to_string(n));
  return found;
}

TEST_F(WatchRestartTest, StartOnAKnownHomepageCatchesUpOnWhatItMissed) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  EXPECT_EQ(state->lastSeenTime, 1000);
  // Exit; the singer publishes two works; the program starts again, and
  // Start comes while the homepage cannot be read.
  list({{"/6", "1200"}, {"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}});
  restart();
  const Bytes page = net.homepage;
  net.homepage.clear();
  start();
  EXPECT_EQ(state->lastSeenTime, 1000) << "the archive's, not the page's";
  net.homepage = page;
  tick();
  EXPECT_EQ(net.fetchedWorkPages, (std::vector<Text>{"/5", "/6"}))
      << "oldest first";
  EXPECT_EQ(state->downloadCount, 2);
  EXPECT_EQ(state->lastSeenTime, 1200);
  EXPECT_EQ(works(),
            (std::vector<std::string>{"s - song5.m4a", "s - song6.m4a"}));
  // Another restart fetches nothing again.
  restart();
  start();
  net.fetchedWorkPages.clear();
  tick();
  EXPECT_TRUE(net.fetchedWorkPages.empty());
  EXPECT_EQ(works().size(), 2u);
}

TEST_F(WatchRestartTest, AHomepageNeverSeenTakesItsBaselineFromTheFirstPage) {
  // Another singer's watch left its lastSeenTime in the run.
  list({{"/a4", "5000"}, {"/a3", "4000"}, {"/a2", "3000"}, {"/a1", "2000"}});
  restart();
  view.address = "http://127.0.0.1/other";
  start();
  EXPECT_EQ(state->lastSeenTime, 5000);

  // Start for a new singer while the network is down: neither the other
  // singer's baseline nor 0 decides; the first page read does.
  view.address = kHomepage;
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  const Bytes page = net.homepage;
  net.homepage.clear();
  start();
  net.homepage = page;
  tick();
  EXPECT_TRUE(net.fetchedWorkPages.empty()) << "nothing listed is saved";
  EXPECT_EQ(state->lastSeenTime, 1000);
  list({{"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}, {"/2", "800"}});
  tick();
  EXPECT_EQ(net.fetchedWorkPages, std::vector<Text>{"/5"});
}

TEST_F(WatchRestartTest, AFailedWorkKeepsItsTriesAcrossARestart) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  list({{"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}, {"/2", "800"}});
  mediaOf("/5", 503);
  tick();  // fails; the next try is at the next tick
  clock.advance(minutes(1));
  tick();  // fails again; the next try a minute later
  ASSERT_EQ(works().size(), 0u);

  // The program closes and comes back 30 minutes later; the singer has
  // published four more works meanwhile, pushing /5 off the list.
  clock.advance(minutes(30));
  list({{"/9", "1500"}, {"/8", "1400"}, {"/7", "1300"}, {"/6", "1200"}});
  mediaOf("/5", 200);
  restart();
  start();
  EXPECT_EQ(state->lastSeenTime, 1000);
  tick();
  EXPECT_EQ(works().size(), 5u) << "/5 from its retry record, four listed";
  EXPECT_EQ(state->downloadCount, 5);
}

TEST_F(WatchRestartTest, AFailedWorkIsGivenUpADayAfterItsFirstFailure) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  list({{"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}, {"/2", "800"}});
  mediaOf("/5", 503);
  tick();
  // Restarts every hour never reset the day.
  int tries = 1;
  for (int hour = 1; hour <= 26; ++hour) {
    clock.advance(minutes(60));
    restart();
    start();
    const std::size_t before = net.fetchedWorkPages.size();
    tick();
    tries += static_cast<int>(net.fetchedWorkPages.size() - before);
  }
  EXPECT_EQ(tries, 25) << "the first failure, then one try an hour to 24 h";
  mediaOf("/5", 200);
  clock.advance(minutes(60));
  restart();
  start();
  tick();
  EXPECT_TRUE(works().empty());
}

TEST_F(WatchRestartTest, ARetryIsDueAtTheTickOneGapAfterTheTickItFailedIn) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  list({{"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}, {"/2", "800"}});
  mediaOf("/5", 503);
  // Each failed download takes five seconds of the tick.
  net.duringMedia = [this](const Text&) {
    clock.advance(std::chrono::seconds(5));
  };
  tick();  // first failure: tried again at the next tick
  clock.advance(std::chrono::seconds(30) - std::chrono::seconds(5));
  tick();  // second failure: the next try is one minute after this tick
  const std::size_t afterSecond = net.fetchedWorkPages.size();
  clock.advance(std::chrono::seconds(30) - std::chrono::seconds(5));
  tick();
  EXPECT_EQ(net.fetchedWorkPages.size(), afterSecond) << "30 s: not due";
  clock.advance(std::chrono::seconds(30));
  tick();
  EXPECT_EQ(net.fetchedWorkPages.size(), afterSecond + 1)
      << "the tick one minute after the failing tick's start takes it";
}

// Every file of a folder with its size and the moment it last changed.
std::map<std::string, std::pair<off_t, std::int64_t>> filesIn(
    const ScratchFolder& folder) {
  std::map<std::string, std::pair<off_t, std::int64_t>> files;
  for (const std::string& name : folder.names()) {
    struct stat info;
    if (::stat((folder.path() + "/" + name).c_str(), &info) != 0) continue;
    files[name] = {info.st_size,
                   info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
  }
  return files;
}

TEST_F(WatchRestartTest, ATickWithNothingNewWritesNothing) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  tick();
  const auto before = filesIn(folder);
  ASSERT_TRUE(before.contains(".lirabel-archive.sqlite3"));
  for (int i = 0; i < 5; ++i) {
    clock.advance(std::chrono::seconds(30));
    tick();
  }
  EXPECT_EQ(filesIn(folder), before);
}

TEST_F(WatchRestartTest, AWorkSavedUnderAnotherHomepageIsNotSavedAgain) {
  list({{"/4", "1000"}, {"/3", "900"}, {"/2", "800"}, {"/1", "700"}});
  restart();
  start();
  list({{"/5", "1100"}, {"/4", "1000"}, {"/3", "900"}, {"/2", "800"}});
  tick();
  ASSERT_EQ(works().size(), 1u);
  // The same work listed by another address, watched by another run.
  restart();
  view.address = "http://127.0.0.1/same-singer-other-address";
  state->lastSeenTime = 0;
  tick();
  EXPECT_EQ(state->downloadCount, 3) << "the three others, not /5";
  for (const std::string& name : works()) {
    EXPECT_EQ(name.find("(2)"), std::string::npos) << name;
  }
}

TEST_F(WatchRestartTest, CatchUpSavesEveryWorkPublishedWhileClosedOldestFirst) {
  // The homepage lists twelve works; six are published while the program
  // is closed.
  list(worksFrom(12, 1));
  restart();
  start();
  ASSERT_EQ(state->lastSeenTime, 1200);
  list(worksFrom(18, 7));
  restart();
  start();
  tick();
  EXPECT_EQ(net.fetchedWorkPages, links(13, 18));
  EXPECT_EQ(state->downloadCount, 6);
  EXPECT_EQ(state->lastSeenTime, 1800);
  EXPECT_TRUE(view.of(WatchEventKind::kGap).empty())
      << "the page still lists works seen before";
}

TEST_F(WatchRestartTest, MoreWorksThanFourInOnePeriodAreAllSaved) {
  list(worksFrom(4, 1));
  restart();
  start();
  // An album: ten works at once, two of them published in the same second.
  std::vector<ListedWork> album = worksFrom(14, 5);
  album[1].time = album[0].time;
  album.insert(album.end(), {{"/4", "400"}, {"/3", "300"}});
  list(album);
  tick();
  EXPECT_EQ(state->downloadCount, 10);
  ASSERT_EQ(net.fetchedWorkPages.size(), 10u);
  EXPECT_EQ(net.fetchedWorkPages.front(), "/5") << "oldest first";
  EXPECT_EQ(state->lastSeenTime, 1400);
  net.fetchedWorkPages.clear();
  tick();
  EXPECT_TRUE(net.fetchedWorkPages.empty()) << "each once";
}

TEST_F(WatchRestartTest, WorksSharingATimeAreAllSavedEvenWhenOneFails) {
  list(worksFrom(4, 1));
  restart();
  start();
  list({{"/b", "500"}, {"/a", "500"}, {"/4", "400"}, {"/3", "300"}});
  mediaOf("/b", 503);
  tick();
  EXPECT_EQ(works(), std::vector<std::string>{"s - songa.m4a"});
  EXPECT_LT(state->lastSeenTime, 500) << "/b still holds it back";
  mediaOf("/b", 200);
  tick();
  EXPECT_EQ(works().size(), 2u);
  EXPECT_EQ(state->lastSeenTime, 500);
}

TEST_F(WatchRestartTest, AGapIsToldOnceAndKeptUntilTheUserHasHeard) {
  list(worksFrom(4, 1));
  restart();
  start();
  EXPECT_TRUE(view.of(WatchEventKind::kGap).empty()) << "a first baseline";
  // Eight works while the program was closed; the page lists six.
  list(worksFrom(12, 7));
  restart();
  start();
  tick();
  const std::vector<WatchEvent> gaps = view.of(WatchEventKind::kGap);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].time, 400) << "the last work seen";
  EXPECT_EQ(state->downloadCount, 6) << "every listed new work is saved";
  tick();
  EXPECT_EQ(view.of(WatchEventKind::kGap).size(), 1u) << "once per gap";

  // Nobody heard of it: the next start tells it again, until told.
  restart();
  view.events.clear();
  start();
  ASSERT_EQ(view.of(WatchEventKind::kGap).size(), 1u);
  EXPECT_EQ(view.of(WatchEventKind::kGap)[0].time, 400);
  gapTold(state->env, kHomepage);
  restart();
  view.events.clear();
  start();
  tick();
  EXPECT_TRUE(view.of(WatchEventKind::kGap).empty());
}

TEST_F(WatchRestartTest, NothingSeenYetIsNoGap) {
  // A baseline whose page had no time above 0 has seen nothing.
  list({{"/2", "null"}, {"/1", "0"}});
  restart();
  start();
  ASSERT_EQ(state->lastSeenTime, 0);
  list(worksFrom(9, 5));
  tick();
  EXPECT_TRUE(view.of(WatchEventKind::kGap).empty());
  EXPECT_EQ(state->downloadCount, 5);
}

TEST_F(WatchRestartTest, ARemovedWorkIsRecordedAfterTwoMissesAndItsFileKept) {
  list(worksFrom(4, 1));
  restart();
  start();
  list(worksFrom(8, 3));
  tick();
  ASSERT_EQ(state->downloadCount, 4);
  const auto saved = filesIn(folder);
  ASSERT_TRUE(saved.contains("s - song6.m4a"));

  // The singer removes /6 from the middle of the list.
  std::vector<ListedWork> without6 = worksFrom(8, 3);
  without6.erase(without6.begin() + 2);
  list(without6);
  tick();
  EXPECT_TRUE(view.of(WatchEventKind::kRemoved).empty())
      << "one odd page proves nothing";
  // The next check misses it again, after a restart.
  restart();
  start();
  tick();
  std::vector<WatchEvent> removed = view.of(WatchEventKind::kRemoved);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].link, "/6");
  EXPECT_EQ(removed[0].fileName, "s - song6.m4a");
  EXPECT_EQ(removed[0].time, 600);
  tick();
  EXPECT_EQ(view.of(WatchEventKind::kRemoved).size(), 1u) << "said once";
  const auto& record = [&] {
    for (const auto& work : state->env.archive->loadHomepage(kHomepage).saved) {
      if (work.link == "/6") return work;
    }
    return ArchivedSavedWork{};
  };
  EXPECT_TRUE(record().removed);

  // It comes back.
  list(worksFrom(8, 3));
  tick();
  ASSERT_EQ(view.of(WatchEventKind::kListedAgain).size(), 1u);
  EXPECT_EQ(view.of(WatchEventKind::kListedAgain)[0].fileName, "s - song6.m4a");
  EXPECT_FALSE(record().removed);

  // Newer works push the saved ones off the end of the list: not removed.
  list(worksFrom(13, 9));
  tick();
  tick();
  tick();
  EXPECT_EQ(view.of(WatchEventKind::kRemoved).size(), 1u);

  // The files were never touched.
  const auto now = filesIn(folder);
  for (const auto& [name, file] : saved) {
    if (!name.ends_with(".m4a")) continue;
    ASSERT_TRUE(now.contains(name)) << name;
    EXPECT_EQ(now.at(name), file) << name;
  }
}

TEST_F(WatchRestartTest, AWorkMissingFromOnePageOnlyIsNotRemoved) {
  list(worksFrom(4, 1));
  restart();
  start();
  list(worksFrom(6, 1));
  tick();
  for (int round = 0; round < 3; ++round) {
    std::vector<ListedWork> odd = worksFrom(6, 1);
    odd.erase(odd.begin());  // /6 missing, older works still listed
    list(odd);
    tick();
    list(worksFrom(6, 1));
    tick();
  }
  EXPECT_TRUE(view.of(WatchEventKind::kRemoved).empty());
}

}  // namespace
}  // namespace lirabel::testing
