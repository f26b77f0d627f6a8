// lirabel-watch over many singers for a few hundred checks against a
// fixture site that misbehaves: homepages that close without an answer, a
// media server that answers 503 or resets mid-body, a work page that fails.
// Every published work is saved exactly once, whole, and the program's
// descriptors and memory stay flat once its watches have settled.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

constexpr char kProgram[] = LIRABEL_WATCH_PROGRAM;
constexpr int kSingers = 50;
// The baseline and five checks of each singer: 300 homepage fetches.
constexpr int kChecks = 5;
constexpr auto kPeriodTime = 10s;
constexpr int kWorksPerSinger = 3;
// The program holds about 20 MiB here; what the last two checks may add to
// it without counting as growth (allocator caches, a page or two).
constexpr long kResidentGrowthKb = 4096;

int descriptorsOf(pid_t pid) {
  int count = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// The fewest descriptors the process held over a second: connections come
// and go with the checks, a leaked descriptor stays.
int settledDescriptorsOf(pid_t pid) {
  int fewest = descriptorsOf(pid);
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    fewest = std::min(fewest, descriptorsOf(pid));
  }
  return fewest;
}

long residentKbOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string singerName(int i) {
  return "singer" + std::to_string(100 + i).substr(1);
}

// What singer i's site does, one answer per fetch of its homepage:
//   baseline  four old works
//   check 1   the connection closes without an answer
//   check 2   w1 is new; its media answers 503 the first time
//   check 3   w1 again: saved
//   check 4   w2 and w3 are new; w2's media resets mid-body and w3's work
//             page fails, each the first time
//   check 5   both again: saved
void routeSinger(FixtureServer& site, int i) {
  const std::string base = "/s" + std::to_string(i);
  const auto work = [&](const std::string& name) {
    return site.url(base + "/work/" + name);
  };
  const std::string before = homepageFor({{work("o1"), "900"},
                                          {work("o2"), "800"},
                                          {work("o3"), "700"},
                                          {work("o4"), "600"}});
  const std::string one = homepageFor({{work("w1"), "1100"},
                                       {work("o1"), "900"},
                                       {work("o2"), "800"},
                                       {work("o3"), "700"}});
  const std::string three = homepageFor({{work("w3"), "1300"},
                                         {work("w2"), "1200"},
                                         {work("w1"), "1100"},
                                         {work("o1"), "900"}});
  FixtureResponse closed;
  closed.fault = Fault::kCloseBeforeResponse;
  site.route(base + "/home",
             std::vector<FixtureResponse>{page(before), closed, page(one),
                                          page(one), page(three)});
  FixtureResponse unavailable = page("busy", "text/plain");
  unavailable.status = 503;
  FixtureResponse reset = page(mp4File(std::string(20000, '2')), "audio/mp4");
  reset.fault = Fault::kResetAfterHeaders;
  FixtureResponse broken = page("oops", "text/plain");
  broken.status = 500;
  for (const std::string name : {"w1", "w2", "w3"}) {
    site.route(base + "/work/" + name,
               page(workPageUtf8(name, site.url(base + "/media/" + name))));
  }
  site.route(
      base + "/work/w3",
      std::vector<FixtureResponse>{
          broken, page(workPageUtf8("w3", site.url(base + "/media/w3")))});
  const auto media = [&](const std::string& name) {
    return page(mp4File(singerName(i) + name), "audio/mp4");
  };
  site.route(base + "/media/w1",
             std::vector<FixtureResponse>{unavailable, media("w1")});
  site.route(base + "/media/w2",
             std::vector<FixtureResponse>{reset, media("w2")});
  site.route(base + "/media/w3", media("w3"));
}

TEST(WatchCliSoakTest, ManySingersWithFaultsSaveEveryWorkOnceAndStayFlat) {
  FixtureServer site;
  ScratchFolder folder;
  ScratchFolder home;
  std::string list = "# the soak's singers\n";
  for (int i = 0; i < kSingers; ++i) {
    routeSinger(site, i);
    list += site.url("/s" + std::to_string(i) + "/home") + "\t" +
            singerName(i) + "\n";
  }
  home.write("list", list);
  ChildProcess watch(kProgram, {"--folder", folder.path(), "--list",
                                home.path() + "/list", "--period", "10"});
  ASSERT_TRUE(watch.waitForOutput("watching ", 20s, kSingers))
      << watch.out() << watch.err();

  // After the third check every singer has saved w1, and every watch has
  // made its requests of every kind, failed ones included.
  ASSERT_TRUE(watch.waitForOutput("saved \"", 3 * kPeriodTime + 10s, kSingers))
      << watch.out() << watch.err();
  const int descriptorsBefore = settledDescriptorsOf(watch.pid());
  const long residentBefore = residentKbOf(watch.pid());

  ASSERT_TRUE(watch.waitForOutput("saved \"", 2 * kPeriodTime + 15s,
                                  kSingers * kWorksPerSinger))
      << watch.out() << watch.err();
  const int descriptorsAfter = settledDescriptorsOf(watch.pid());
  const long residentAfter = residentKbOf(watch.pid());
  watch.signal(SIGTERM);
  ASSERT_EQ(watch.waitForExit(10s), 0) << watch.err();

  const std::string out = watch.out();
  EXPECT_NE(out.find("本次一共下载了" +
                     std::to_string(kSingers * kWorksPerSinger) + "首作品"),
            std::string::npos);
  EXPECT_EQ(ChildProcess::occurrences(out, "could not be read"), kSingers)
      << "once per run of failures";
  EXPECT_EQ(ChildProcess::occurrences(out, "was read again"), kSingers);
  EXPECT_EQ(ChildProcess::occurrences(out, "answered HTTP 503"), kSingers);
  EXPECT_EQ(watch.err(), "");

  std::vector<std::string> expected;
  for (int i = 0; i < kSingers; ++i) {
    for (const std::string name : {"w1", "w2", "w3"}) {
      expected.push_back(singerName(i) + " - " + name + ".m4a");
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(namesBesideArchive(folder), expected)
      << "each work once, no temporary file";
  for (int i = 0; i < kSingers; ++i) {
    for (const std::string name : {"w1", "w2", "w3"}) {
      EXPECT_TRUE(folder.read(singerName(i) + " - " + name + ".m4a") ==
                  mp4File(singerName(i) + name))
          << singerName(i) << " " << name;
    }
  }

  // Flat: nothing is kept open or grows with the checks.
  EXPECT_LE(descriptorsAfter, descriptorsBefore)
      << descriptorsBefore << " -> " << descriptorsAfter;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory back on purpose, so the
  // figure means something only in a plain build.
  EXPECT_LE(residentAfter, residentBefore + kResidentGrowthKb)
      << residentBefore << " kB -> " << residentAfter << " kB";
#else
  (void)residentBefore;
  (void)residentAfter;
#endif
  const auto requests = site.requests();
  EXPECT_GE(requests.size(),
            static_cast<std::size_t>(kSingers * (1 + kChecks)));
}

}  // namespace
}  // namespace lirabel::testing
