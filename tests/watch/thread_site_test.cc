// The watch on its own thread against a slow or dripping fixture site on
// 127.0.0.1: the low-speed floor ends a drip, Stop ends a page fetch at once
// but lets a media transfer finish and counts its work, Exit abandons the
// media and leaves no file. Real requests, real files, the real worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/site_pages.h"
#include "tests/support/watch_fakes.h"
#include "watch/homepage_snapshot.h"
#include "watch/worker.h"

namespace lirabel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 歌手 in UTF-8, as the file names hold it.
const std::string kSinger = "\xE6\xAD\x8C\xE6\x89\x8B";

template <typename Done>
bool eventually(Done done, Clock::duration limit = 20s) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

int requestsFor(FixtureServer& server, const std::string& path) {
  int count = 0;
  for (const RecordedRequest& request : server.requests()) {
    if (request.requestLine.find(" " + path + " ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

class WatchThreadSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    startWorker(kStopMediaLimit);
  }

  // A worker saving into folder, past the baseline of the site's old works,
  // that grants a media in flight stopLimit after Stop.
  void startWorker(std::chrono::milliseconds stopLimit) {
    WatchEnv env;
    env.outputFolder = folder.path();
    WatchWorker::Callbacks callbacks;
    callbacks.done = [this](WatchStep, std::int32_t count) {
      lastCount = count;
      ++stepsDone;
    };
    worker = std::make_unique<WatchWorker>(env, WatchWorker::Steps{},
                                           std::move(callbacks), stopLimit);
    worker->state().lastSeenTime = 1000;
  }

  // The homepage lists one new work, /work/new, whose media is route.
  void publishNewWork(const FixtureResponse& media) {
    server.route("/singer", page(oneNewWorkHomepage(server)));
    server.route("/work/new",
                 page(workPageUtf8("song", server.url("/media/new"))));
    server.route("/media/new", media);
  }

  FixtureServer server;
  ScratchFolder folder;
  std::atomic<int> stepsDone{0};
  std::atomic<std::int32_t> lastCount{-1};
  std::unique_ptr<WatchWorker> worker;
};

TEST_F(WatchThreadSiteTest, DrippingHomepageEndsByTheLowSpeedFloor) {
  // A byte every half second: far below 1 KiB in 30 s, yet never silent
  // long enough for the idle limit.
  server.route("/singer", trickle("x", 1000, 0.5, "text/html"));
  const auto began = Clock::now();
  const HomepageSnapshot snapshot =
      takeHomepageSnapshot(server.url("/singer"), realWatchNet(), kNeverCancel);
  const auto took = Clock::now() - began;
  EXPECT_FALSE(snapshot.complete);
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s) << "the drip would go on for 500 s";
}

TEST_F(WatchThreadSiteTest, StopDuringADrippingHomepageEndsItAtOnce) {
  server.route("/singer", trickle("x", 1000, 0.5, "text/html"));
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(eventually([&] { return requestsFor(server, "/singer") == 1; }));
  std::this_thread::sleep_for(300ms);  // a few bytes have dripped in
  const auto stopped = Clock::now();
  worker->stop();
  ASSERT_TRUE(eventually([&] { return stepsDone == 1; }, 5s));
  EXPECT_LT(Clock::now() - stopped, 1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.requests().size(), 1u) << "no request follows";
  EXPECT_TRUE(folder.names().empty());
}

TEST_F(WatchThreadSiteTest, StopDuringASlowMediaFinishesItAndCountsTheWork) {
  // 400 KB at about 100 KB/s.
  const std::string piece = mediaBody(std::string(10000, 'm'));
  publishNewWork(trickle(piece, 40, 0.1, "audio/mp4"));
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(
      eventually([&] { return requestsFor(server, "/media/new") == 1; }));
  std::this_thread::sleep_for(500ms);
  worker->stop();
  ASSERT_TRUE(eventually([&] { return stepsDone == 1; }));
  EXPECT_EQ(lastCount, 1) << "the work in flight is counted";
  const std::string file = kSinger + " - song.m4a";
  EXPECT_EQ(folder.names(), std::vector<std::string>{file})
      << "no temporary file is left";
  std::string whole;
  for (int i = 0; i < 40; ++i) whole += piece;
  EXPECT_TRUE(folder.read(file) == whole) << "the exact bytes";
}

TEST_F(WatchThreadSiteTest, ExitDuringASlowMediaLeavesNoFile) {
  publishNewWork(trickle(std::string(10000, 'm'), 100, 0.1, "audio/mp4"));
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(
      eventually([&] { return requestsFor(server, "/media/new") == 1; }));
  ASSERT_TRUE(eventually([&] { return folder.names().size() == 1; }))
      << "the temporary file fills";
  const auto began = Clock::now();
  EXPECT_TRUE(worker->shutdown(1000ms));
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_TRUE(folder.names().empty()) << "the temporary file is removed";
}

TEST_F(WatchThreadSiteTest, MediaThatOutlastsStopsLimitIsAbandonedAndOwed) {
  // Stands in for the 60 s that Stop grants a media in flight.
  constexpr auto kLimit = 2s;
  worker.reset();
  startWorker(kLimit);
  // 10 KB every 0.1 s, well above the low-speed floor, with a length that
  // announces 100 times what will have come by the limit.
  const std::string piece = mediaBody(std::string(10000, 'm'));
  publishNewWork(trickle(piece, 2000, 0.1, "audio/mp4"));
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(eventually([&] { return folder.names().size() == 1; }))
      << "the temporary file fills";
  const auto stopped = Clock::now();
  worker->stop();
  ASSERT_TRUE(eventually([&] { return stepsDone == 1; }, 10s));
  const auto took = Clock::now() - stopped;
  EXPECT_GE(took, kLimit) << "the media had its time";
  EXPECT_LT(took, kLimit + 1s);
  EXPECT_EQ(lastCount, 0) << "the summary counts nothing";
  EXPECT_TRUE(folder.names().empty()) << "the temporary file is removed";
  EXPECT_TRUE(worker->state().retries.empty()) << "abandoned is not failed";
  EXPECT_TRUE(worker->state().untriedLinks.contains(server.url("/work/new")));

  // The next watch saves it once the media comes whole.
  server.route("/media/new", page(mediaBody("the media"), "audio/mp4"));
  ASSERT_TRUE(worker->takeBaseline(server.url("/singer")));
  ASSERT_TRUE(eventually([&] { return stepsDone == 2; }));
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(eventually([&] { return stepsDone == 3; }));
  EXPECT_EQ(lastCount, 1);
  EXPECT_EQ(folder.read(kSinger + " - song.m4a"), mediaBody("the media"));
}

TEST_F(WatchThreadSiteTest, MediaPastFourGibibytesIsRefusedAtOnce) {
  // The length alone refuses it: nothing of the body is waited for.
  // Without the limit the transfer would wait for the rest until the idle
  // limit of 15 s.
  FixtureResponse huge = page(mediaBody("a beginning"), "audio/mp4");
  huge.contentLength = false;
  huge.headers.push_back({"Content-Length", "4294967297"});
  huge.fault = Fault::kStallAfterHeaders;
  huge.stallSeconds = 30;
  publishNewWork(huge);
  FakeView view;
  view.address = server.url("/singer");
  WatchState state;
  state.env.outputFolder = folder.path();
  state.lastSeenTime = 1000;
  const auto began = Clock::now();
  checkForNewWorks(state, view);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_EQ(view.statuses.back(), Status::kDownloadFailed);
  EXPECT_TRUE(folder.names().empty());
  EXPECT_TRUE(state.retries.contains(server.url("/work/new")));
}

TEST_F(WatchThreadSiteTest,
       StopDuringAWorkPageAbandonsItAndTheNextWatchSavesIt) {
  publishNewWork(page(mediaBody("the media"), "audio/mp4"));
  server.route("/work/new",
               std::vector<FixtureResponse>{
                   trickle("<html>", 100, 0.2, "text/html"),
                   page(workPageUtf8("song", server.url("/media/new")))});
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(
      eventually([&] { return requestsFor(server, "/work/new") == 1; }));
  const auto stopped = Clock::now();
  worker->stop();
  ASSERT_TRUE(eventually([&] { return stepsDone == 1; }, 5s));
  EXPECT_LT(Clock::now() - stopped, 1s);
  EXPECT_EQ(requestsFor(server, "/media/new"), 0);
  EXPECT_EQ(lastCount, 0);
  EXPECT_TRUE(folder.names().empty());

  // A new watch: the work is still new, and is saved.
  ASSERT_TRUE(worker->checkForNewWorks("", server.url("/singer")));
  ASSERT_TRUE(eventually([&] { return stepsDone == 2; }));
  EXPECT_EQ(lastCount, 1);
  EXPECT_EQ(folder.read(kSinger + " - song.m4a"), mediaBody("the media"));
}

}  // namespace
}  // namespace lirabel::testing
