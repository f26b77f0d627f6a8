// The watch over real HTTP: a fixture site on 127.0.0.1 serves the homepage,
// the work pages and the media, and breaks them on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/site_pages.h"
#include "tests/support/watch_fakes.h"
#include "watch/core.h"
#include "watch/homepage_snapshot.h"

namespace lirabel::testing {
namespace {

struct Work {
  std::string id;
  std::string time;
  std::string song;   // UTF-8
  std::string media;  // the exact bytes
};

class WatchSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test before any watch call when the scratch folder has no path, so nothing is
    // written with an empty output folder.
    ASSERT_FALSE(folder.path().empty());
    state.env.outputFolder = folder.path();
    view.address = server.url("/singer");
  }

  // The homepage lists works by absolute URL, while mediaPath returns only the path, because
  // route() and requestsFor() both work on paths.
  std::string workLink(const std::string& id) {
    return server.url("/work/" + id);
  }
  std::string mediaPath(const std::string& id) { return "/media/" + id; }

  // Routes the homepage listing the works in this order, and each work's
  // page (UTF-8, declared by a meta charset) and media.
  void publish(const std::vector<Work>& works) {
    // Pairs of (work link, time), kept in the order given, so the homepage lists the works exactly
    // in that order.
    std::vector<std::pair<std::string, std::string>> listed;
    for (const Work& work : works) {
      listed.emplace_back(workLink(work.id), work.time);
      // The work page names its media by absolute URL on the same server, so the watch's media
      // request reaches the route set just below.
      server.route(
          "/work/" + work.id,
          page(workPageUtf8(work.song, server.url(mediaPath(work.id)))));
      server.route(mediaPath(work.id),
                   page(mediaBody(work.media), "audio/mp4"));
    }
    server.route("/singer", page(homepageFor(listed)));
  }

  // Counts recorded requests whose request line holds the path with a space on each side, so the
  // target must match exactly: " /media/new " does not match "GET /media/newer HTTP/1.1".
  int requestsFor(const std::string& path) {
    int count = 0;
    for (const RecordedRequest& request : server.requests()) {
      if (request.requestLine.find(" " + path + " ") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }

  FixtureServer server;
  ScratchFolder folder;
  FakeView view;
  WatchState state;
};

// 歌手 in UTF-8, as the file names hold it.
const std::string kSinger = "\xE6\xAD\x8C\xE6\x89\x8B";

// takeBaseline takes the newest listed time (1000) and saves nothing. Works 6 and 5 are newer; 4
// and 3 are not, so the tick asks only for 5 and 6, and saves 5 before 6 although the page lists 6
// first.
TEST_F(WatchSiteTest, StartThenTickSavesTheNewWorksOldestFirst) {
  publish({{"4", "1000", "four", "m4"},
           {"3", "900", "three", "m3"},
           {"2", "800", "two", "m2"},
           {"1", "700", "one", "m1"}});
  takeBaseline(state, view);
  EXPECT_EQ(state.lastSeenTime, 1000);

  // Two works arrive between ticks; the page lists them newest first.
  publish({{"6", "1200", "six", "media six"},
           {"5", "1100", "five", "media five"},
           {"4", "1000", "four", "m4"},
           {"3", "900", "three", "m3"}});
  // Drops the baseline's requests, so that order below holds only this tick's requests.
  server.clearRequests();
  checkForNewWorks(state, view);

  std::vector<std::string> order;
  for (const RecordedRequest& request : server.requests()) {
    // Cuts each request line before " HTTP", so "GET /work/5 HTTP/1.1" becomes "GET /work/5".
    order.push_back(
        request.requestLine.substr(0, request.requestLine.find(" HTTP")));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GET /singer", "GET /work/5",
                                             "GET /media/5", "GET /work/6",
                                             "GET /media/6"}));
  // Each file is named kSinger, " - ", the song from the work page, then ".m4a".
  EXPECT_EQ(folder.names(), (std::vector<std::string>{kSinger + " - five.m4a",
                                                      kSinger + " - six.m4a"}));
  EXPECT_EQ(folder.read(kSinger + " - five.m4a"), mediaBody("media five"));
  EXPECT_EQ(folder.read(kSinger + " - six.m4a"), mediaBody("media six"));
  // lastSeenTime moves to the newest saved time, 1200, only after both works are saved.
  EXPECT_EQ(state.lastSeenTime, 1200);
  EXPECT_EQ(state.downloadCount, 2);
}

// In every case one route answers broken the first time and good the second, so a failed try must
// leave nothing behind and the next check must save the work whole.
TEST_F(WatchSiteTest, BrokenDownloadLeavesNoFileAndIsSavedLater) {
  struct Case {
    const char* name;
    std::string path;  // the route that breaks once
    FixtureResponse broken;
    bool mp4ByClose = false;  // the good media: an MP4 ended by a close
  };
  // The 206 case sends half of these 50000 bytes, 25000, which is why its Content-Range says bytes
  // 0-24999/50000.
  const std::string bytes(50000, '\x7F');
  const std::string mp4 = mp4File(std::string(60000, 'm'));
  FixtureResponse notFound = page("<html>404 gone</html>");
  notFound.status = 404;
  notFound.reason = "Not Found";
  FixtureResponse reset = page(std::string(200000, 'r'), "audio/mp4");
  reset.fault = Fault::kResetAfterHeaders;
  FixtureResponse closed;
  closed.fault = Fault::kCloseBeforeResponse;
  FixtureResponse partial =
      page(bytes.substr(0, bytes.size() / 2), "audio/mp4");
  partial.status = 206;
  partial.reason = "Partial Content";
  partial.headers.push_back({"Content-Range", "bytes 0-24999/50000"});
  // With contentLength off, the end of the body is marked only by the close. The good answer in
  // this case is the whole MP4, also ended by a close, so the watch must tell a whole
  // close-delimited body from a cut one.
  FixtureResponse cutAtClose = page(mp4.substr(0, mp4.size() / 3), "audio/mp4");
  cutAtClose.contentLength = false;
  const std::vector<Case> cases = {
      {"media answers 404", "/media/new", notFound},
      {"media connection reset mid-body", "/media/new", reset},
      {"media answers 206 with half the body", "/media/new", partial},
      {"media answers 200 with an HTML page", "/media/new",
       page(" \r\n<!DOCTYPE html><html>busy</html>")},
      {"media answers 200 with JSON", "/media/new",
       page("\n\t{\"code\":-1,\"msg\":\"limited\"}", "application/json")},
      {"MP4 ended by a close a third of the way in", "/media/new", cutAtClose,
       true},
      {"empty work page", "/work/new", page("")},
      {"work page not answered", "/work/new", closed},
  };
  // Each case builds its own server, folder, view and state, so nothing carries over from one case
  // to the next. lastSeenTime is set to 1000 directly, without a baseline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureServer site;
    ScratchFolder out;
    FakeView window;
    window.address = site.url("/singer");
    WatchState fresh;
    fresh.env.outputFolder = out.path();
    fresh.lastSeenTime = 1000;
    site.route("/singer", page(oneNewWorkHomepage(site)));
    FixtureResponse goodMedia = page(c.mp4ByClose ? mp4 : bytes, "audio/mp4");
    goodMedia.contentLength = !c.mp4ByClose;
    // When the broken route is the work page, the good answer is that page and the media is routed
    // plainly. Otherwise the work page is routed plainly and the good answer is the media.
    FixtureResponse good =
        c.path == "/work/new"
            ? page(workPageUtf8("song", site.url("/media/new")))
            : goodMedia;
    if (c.path == "/work/new") {
      site.route("/media/new", goodMedia);
    } else {
      site.route("/work/new",
                 page(workPageUtf8("song", site.url("/media/new"))));
    }
    site.route(c.path, std::vector<FixtureResponse>{c.broken, good});

    checkForNewWorks(fresh, window);
    EXPECT_TRUE(out.names().empty()) << "no file and no temporary file";
    EXPECT_EQ(fresh.downloadCount, 0);
    // After a failure lastSeenTime stays at 1000, so the second check still treats the work at
    // 1100 as new.
    EXPECT_EQ(fresh.lastSeenTime, 1000);
    ASSERT_FALSE(window.statuses.empty());
    EXPECT_EQ(window.statuses.back(), Status::kDownloadFailed);

    checkForNewWorks(fresh, window);
    EXPECT_EQ(out.names(), std::vector<std::string>{kSinger + " - song.m4a"});
    EXPECT_EQ(out.read(kSinger + " - song.m4a"), c.mp4ByClose ? mp4 : bytes)
        << "the exact bytes";
    EXPECT_EQ(fresh.downloadCount, 1);
    EXPECT_EQ(fresh.lastSeenTime, 1100);
    EXPECT_EQ(window.statuses.back(), Status::kDownloaded);
  }
}

// Five answers in a row at /media/new. The first four are not media, two of them labelled
// audio/mp4; only the fifth is the file.
TEST_F(WatchSiteTest, BusyPagesInPlaceOfTheMediaAreRetriedUntilItComes) {
  ManualClock clock;
  state.env.clock = &clock;
  state.lastSeenTime = 1000;
  const std::string media = mp4File(std::string(30000, 'm'));
  // 系统繁忙 in UTF-8.
  const std::string busy = "\xE7\xB3\xBB\xE7\xBB\x9F\xE7\xB9\x81\xE5\xBF\x99";
  // A two-byte order mark, then each ASCII character followed by a zero byte, which gives a
  // UTF-16LE page.
  std::string utf16Html = "\xFF\xFE";
  for (char c : std::string("<html>busy</html>")) {
    utf16Html += c;
    utf16Html += '\0';
  }
  server.route("/singer", page(oneNewWorkHomepage(server)));
  server.route("/work/new",
               page(workPageUtf8("song", server.url("/media/new"))));
  server.route("/media/new",
               std::vector<FixtureResponse>{
                   page("\xEF\xBB\xBF<html>busy</html>"),
                   page("[{\"code\":-1000,\"msg\":\"" + busy + "\"}]",
                        "application/json"),
                   page(utf16Html, "audio/mp4"),
                   page("null", "audio/mp4"),
                   page(media, "audio/mp4"),
               });

  // A tick every 30 s: the work is tried at once, at the next tick, then
  // after 1 and 2 minutes; the fifth try brings the media.
  std::vector<int> tries;
  // Ticks run 30 s apart, so tick n is at 30n s. The expected tries at ticks 0, 1, 3, 7 and 15
  // fall at 0, 30, 90, 210 and 450 s, with gaps of 30, 60, 120 and 240 s between them.
  for (int tick = 0; tick < 20; ++tick) {
    const int before = requestsFor("/media/new");
    checkForNewWorks(state, view);
    if (requestsFor("/media/new") > before) tries.push_back(tick);
    // The check is skipped from the tick that brings the fifth try, when the media arrives.
    if (tries.size() < 5) {
      EXPECT_TRUE(folder.names().empty()) << "tick " << tick;
      EXPECT_EQ(state.downloadCount, 0) << "tick " << tick;
      EXPECT_EQ(view.statuses.back(), Status::kDownloadFailed) << tick;
    }
    clock.advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(tries, (std::vector<int>{0, 1, 3, 7, 15}));
  EXPECT_EQ(folder.names(), std::vector<std::string>{kSinger + " - song.m4a"});
  // Compared with == inside EXPECT_TRUE, so a failure prints only the message and not 30000 bytes
  // of media.
  EXPECT_TRUE(folder.read(kSinger + " - song.m4a") == media)
      << "the media whole";
  EXPECT_EQ(state.downloadCount, 1);
  EXPECT_EQ(state.lastSeenTime, 1100);
}

TEST_F(WatchSiteTest, GbkWorkPageKeepsItsCharactersWhole) {
  // 乗 is 0x81 0x5C in GBK: its trail byte is a backslash. 歌 is B8 E8.
  std::string gbkPage =
      "<html><head><meta charset=\"gbk\"></head><script>{\"playurl\":\"" +
      server.url("/media/g") +
      "\",\"song_name\":\"\xB8\xE8\",\"nick\":\"a\x81\x5C"
      "b/c\"}</script>";
  server.route("/work/g", page(gbkPage));
  server.route("/media/g", page(mediaBody("gbk work"), "audio/mp4"));
  // Only g is newer than lastSeenTime (1000). The three older works are listed but never routed,
  // and the watch must not ask for them.
  server.route("/singer", page(homepageFor({{workLink("g"), "1100"},
                                            {workLink("o1"), "900"},
                                            {workLink("o2"), "800"},
                                            {workLink("o3"), "700"}})));
  state.lastSeenTime = 1000;
  checkForNewWorks(state, view);
  // The GBK trail byte 0x5C does not act as a backslash escape: the character comes out whole in
  // UTF-8, and only the slash in the nick is dropped from the file name.
  const std::string name =
      "a\xE4\xB9\x97"
      "bc - \xE6\xAD\x8C.m4a";
  EXPECT_EQ(folder.names(), std::vector<std::string>{name});
  EXPECT_EQ(folder.read(name), mediaBody("gbk work"));
}

}  // namespace
}  // namespace lirabel::testing
