// What the watch reports beside its status texts: each way a work can fail
// comes with the reason a user can act on, a saved work with its file and
// size, the baseline with its time, and the media's progress.
#include "watch/events.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/watch_fakes.h"
#include "watch/core.h"

namespace lirabel::testing {
namespace {

using namespace std::chrono_literals;

// A folder that is full: every write fails as the disk says so.
class FullDisk : public ForwardingFileSystem {
 public:
  // Only the written bytes fail: creating the file still goes through real(), and each append on
  // the returned wrapper fails.
  std::unique_ptr<platform::TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& stem) override {
    class Full : public ForwardingTemporaryFile {
     public:
      using ForwardingTemporaryFile::ForwardingTemporaryFile;
      bool append(const std::uint8_t*, std::size_t) override {
        // errno is set before returning false, so the failed append can be told apart from other
        // write errors; the full-disk test expects kNoSpace from this ENOSPC.
        errno = ENOSPC;
        return false;
      }
    };
    return std::make_unique<Full>(real().createTemporaryFile(folder, stem));
  }
};

// The address that /a's work page names and that net.media is keyed on. The breaking cases
// overwrite this one entry's response.
const Text kMedia = "http://127.0.0.1/media/a";

// The site with one new work, /a (1100), above three seen ones.
void serveOneNewWork(FakeNet& net) {
  // /a's link and its time 1100 are what the kNewWork, kFailed and kBaselineTaken events are
  // expected to carry.
  net.homepage = bytesOf(homepageFor(
      {{"/a", "1100"}, {"/o1", "900"}, {"/o2", "800"}, {"/o3", "700"}}));
  net.workPages["/a"] = workPageFor(kMedia, "song", "singer");
  // The saved-work test measures the size of mediaBody("the exact bytes"), not the length of the
  // raw string.
  net.media[kMedia] = MediaResponse{200, bytesOf(mediaBody("the exact bytes"))};
}

// Each case breaks one step of fetching /a. The homepage is still read and /a is still new, so the
// events are always HomepageRead, NewWork, Failed, and only the reason and status differ.
TEST(WatchEventsTest, AFailedWorkSaysWhy) {
  struct Case {
    const char* name;
    std::function<void(FakeNet&)> breakIt;
    FailureReason reason;
    // Expected as 0 where no HTTP answer came back, and also where the failure came before the
    // media was fetched.
    int httpStatus;
  };
  const std::vector<Case> cases = {
      {"503",
       [](FakeNet& n) {
         n.media[kMedia] = {503, bytesOf("busy")};
       },
       FailureReason::kHttpStatus, 503},
      {"206",
       [](FakeNet& n) {
         n.media[kMedia] = {206, bytesOf("half")};
       },
       FailureReason::kPartial, 206},
      {"a page of the site",
       [](FakeNet& n) {
         n.media[kMedia] = {200, bytesOf("<!DOCTYPE html><html>busy")};
       },
       FailureReason::kMarkupPage, 200},
      {"nothing",
       [](FakeNet& n) {
         // A 200 with no body counts as kEmpty, not as success.
         n.media[kMedia] = {200, {}};
       },
       FailureReason::kEmpty, 200},
      {"no answer",
       [](FakeNet& n) {
         // Status 0 with no body stands for no answer at all.
         n.media[kMedia] = {0, {}};
       },
       FailureReason::kNoAnswer, 0},
      {"no work page", [](FakeNet& n) { n.workPages["/a"] = ""; },
       FailureReason::kWorkPageUnreadable, 0},
      {"no media named",
       [](FakeNet& n) { n.workPages["/a"] = workPageFor("", "song", "s"); },
       FailureReason::kNoMediaAddress, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    ScratchFolder folder;
    WatchAfterBaseline watch(folder.path(), "http://127.0.0.1/singer", &net);
    EventView view;
    serveOneNewWork(net);
    // Runs after serveOneNewWork, so it replaces only the one entry it breaks and leaves the rest
    // of the site as served.
    c.breakIt(net);
    checkForNewWorks(watch.state, view);
    ASSERT_EQ(view.kinds(),
              (std::vector<WatchEventKind>{WatchEventKind::kHomepageRead,
                                           WatchEventKind::kNewWork,
                                           WatchEventKind::kFailed}));
    EXPECT_EQ(view.events[1].link, "/a");
    EXPECT_EQ(view.events[1].time, 1100);
    const WatchEvent& failed = view.events[2];
    EXPECT_EQ(failed.link, "/a");
    EXPECT_EQ(failed.reason, c.reason);
    EXPECT_EQ(failed.httpStatus, c.httpStatus);
    // A first failure waits for nothing. The retry test shows that the second failure waits a
    // minute.
    EXPECT_EQ(failed.retryAfter, 0s) << "tried again at the next tick";
  }
}

TEST(WatchEventsTest, AFullDiskIsSaidAsSuch) {
  FakeNet net;
  FullDisk disk;
  ScratchFolder folder;
  WatchAfterBaseline watch(folder.path(), "http://127.0.0.1/singer", &net);
  // Set after the watch is built, so only the media write goes to the full disk.
  watch.state.env.files = &disk;
  EventView view;
  serveOneNewWork(net);
  checkForNewWorks(watch.state, view);
  ASSERT_EQ(view.events.size(), 3u);
  EXPECT_EQ(view.events[2].reason, FailureReason::kNoSpace);
  // Nothing is left in the folder after the failed write, not even a partial file.
  EXPECT_TRUE(folder.names().empty());
}

TEST(WatchEventsTest, RetriesSayWhenAndTheLastOneGivesUp) {
  FakeNet net;
  ManualClock clock;
  ScratchFolder folder;
  WatchAfterBaseline watch(folder.path(), "http://127.0.0.1/singer", &net);
  watch.state.env.clock = &clock;
  serveOneNewWork(net);
  net.media[kMedia] = {503, bytesOf("busy")};
  EventView view;
  checkForNewWorks(watch.state, view);  // the first failure
  view.events.clear();
  // The clock has not moved since the first failure, yet /a is fetched again and fails with a
  // one-minute wait.
  checkForNewWorks(watch.state, view);  // the second: a minute to wait
  ASSERT_EQ(view.kinds(),
            (std::vector<WatchEventKind>{WatchEventKind::kHomepageRead,
                                         WatchEventKind::kFailed}))
      << "a work tried again is not new";
  EXPECT_EQ(view.events[1].retryAfter, 1min);

  // Once the clock has moved on by kGiveUpAfter, the next failure gives up instead of scheduling
  // another retry. kGivenUp keeps the last HTTP status, 503.
  clock.advance(kGiveUpAfter);
  view.events.clear();
  checkForNewWorks(watch.state, view);
  ASSERT_EQ(view.events.size(), 2u);
  EXPECT_EQ(view.events[1].kind, WatchEventKind::kGivenUp);
  EXPECT_EQ(view.events[1].httpStatus, 503);
}

TEST(WatchEventsTest, ASavedWorkNamesItsFileAndSizeAfterItsProgress) {
  FakeNet net;
  ScratchFolder folder;
  WatchAfterBaseline watch(folder.path(), "http://127.0.0.1/singer", &net);
  serveOneNewWork(net);
  EventView view;
  checkForNewWorks(watch.state, view);
  ASSERT_EQ(view.events.size(), 3u);
  const WatchEvent& saved = view.events[2];
  EXPECT_EQ(saved.kind, WatchEventKind::kSaved);
  EXPECT_EQ(saved.fileName, "singer - song.m4a");
  const std::uint64_t size = mediaBody("the exact bytes").size();
  EXPECT_EQ(saved.bytes, size);
  // A single progress report equal to the whole size: the body arrived in one piece.
  EXPECT_EQ(view.progress, std::vector<std::uint64_t>{size});
}

TEST(WatchEventsTest, TheBaselineSaysItsTimeOrThatThePageWasNotRead) {
  FakeNet net;
  ScratchFolder folder;
  // Built by hand with no baseline yet, so takeBaseline reports the newest time, 1100, and
  // caughtUp stays false.
  WatchState state;
  state.env.net = &net;
  state.env.outputFolder = folder.path();
  serveOneNewWork(net);
  EventView view;
  takeBaseline(state, view);
  ASSERT_EQ(view.events.size(), 1u);
  EXPECT_EQ(view.events[0].kind, WatchEventKind::kBaselineTaken);
  EXPECT_EQ(view.events[0].time, 1100);
  EXPECT_FALSE(view.events[0].caughtUp);

  // With this page, takeBaseline and checkForNewWorks each report kHomepageUnreadable once and
  // nothing else.
  net.homepage = bytesOf("<html>down for maintenance</html>");
  view.events.clear();
  takeBaseline(state, view);
  checkForNewWorks(state, view);
  EXPECT_EQ(view.kinds(),
            (std::vector<WatchEventKind>{WatchEventKind::kHomepageUnreadable,
                                         WatchEventKind::kHomepageUnreadable}));

  // A Stop during the fetch is no failure of the page.
  state.stopping = true;
  view.events.clear();
  // The homepage is still unreadable here, yet because stopping is set, no event is reported.
  takeBaseline(state, view);
  EXPECT_TRUE(view.events.empty());
}

}  // namespace
}  // namespace lirabel::testing
