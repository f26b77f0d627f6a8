// Programs that share a folder and its archive, as real processes against
// the fixture site: a run killed at any step of a save, and two runs that
// watch one homepage at the same time. Each work ends up once in the folder,
// whole, with no temporary file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixture_server.h"
#include "tests/support/site_pages.h"
#include "tests/support/watch_fakes.h"

namespace lirabel::testing {
namespace {

// A helper run under way; its standard output is collected at the end.
class HelperRun {
 public:
  HelperRun(const std::string& folder, const std::string& homepage, int ticks,
            const std::string& killAt = "") {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {LIRABEL_ARCHIVE_HELPER, folder, homepage,
                                     std::to_string(ticks)};
    if (!killAt.empty()) args.push_back(killAt);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }

  // Waits for the end; the raw wait status.
  int finish() {
    char buffer[256];
    ssize_t got;
    while ((got = ::read(out_, buffer, sizeof buffer)) > 0) {
      said_.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return status;
  }

  // The count the run printed, or -1.
  int saved() const {
    int count = -1;
    std::sscanf(said_.c_str(), "saved %d", &count);
    return count;
  }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

bool exitedWell(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Folder {
  std::vector<std::string> works;
  std::vector<std::string> others;  // anything but works and the archive
};

Folder look(const ScratchFolder& folder) {
  Folder seen;
  for (const std::string& name : folder.names()) {
    if (name.ends_with(".m4a")) {
      seen.works.push_back(name);
    } else if (name.rfind(".lirabel-archive.", 0) != 0) {
      seen.others.push_back(name);
    }
  }
  return seen;
}

class ArchiveProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.path().empty());
    site.route("/singer", page(homepageFor({{site.url("/work/o1"), "900"},
                                            {site.url("/work/o2"), "800"},
                                            {site.url("/work/o3"), "700"},
                                            {site.url("/work/o4"), "600"}})));
    // The first run takes the baseline and saves nothing.
    HelperRun baseline(folder.path(), site.url("/singer"), 0);
    ASSERT_TRUE(exitedWell(baseline.finish()));
  }

  void publish(const std::vector<std::pair<std::string, std::string>>& works,
               double mediaDelaySeconds = 0) {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& [id, time] : works) {
      listed.emplace_back(site.url("/work/" + id), time);
      site.route("/work/" + id,
                 page(workPageUtf8("song " + id, site.url("/media/" + id))));
      FixtureResponse media = page(mediaOf(id), "audio/mp4");
      media.delaySeconds = mediaDelaySeconds;
      site.route("/media/" + id, media);
    }
    site.route("/singer", page(homepageFor(listed)));
  }

  static std::string mediaOf(const std::string& id) {
    return mp4File(std::string(300000, static_cast<char>('a' + id.size())) +
                   id);
  }

  FixtureServer site;
  ScratchFolder folder;
};

TEST_F(ArchiveProcessTest, AKillAtAnyStepOfASaveLeavesTheWorkOnceAndWhole) {
  const std::vector<const char*> steps = {
      "written",   // the media is in the temporary file
      "checked",   // ... and found whole
      "flushed",   // ... and on disk
      "placed",    // the file has its name, the archive does not know
      "recorded",  // the archive knows too
  };
  publish({{"new", "1100"}, {"o1", "900"}, {"o2", "800"}, {"o3", "700"}});
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ScratchFolder own;
    // This step's folder starts where the baseline left the shared one.
    for (const std::string& name : folder.names()) {
      own.write(name, folder.read(name));
    }
    HelperRun killed(own.path(), site.url("/singer"), 1, step);
    const int status = killed.finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the run was to die at this step; it said " << killed.said();

    // The program starts again, and again.
    for (int run = 0; run < 2; ++run) {
      HelperRun next(own.path(), site.url("/singer"), 1);
      ASSERT_TRUE(exitedWell(next.finish())) << next.said();
      const Folder seen = look(own);
      ASSERT_EQ(seen.works.size(), 1u) << "run " << run;
      EXPECT_EQ(own.read(seen.works[0]), mediaOf("new"));
      EXPECT_TRUE(seen.others.empty()) << seen.others[0];
    }
  }
}

TEST_F(ArchiveProcessTest, TwoProgramsWatchingOneHomepageSaveEachWorkOnce) {
  // Slow media, so that the two runs are in the middle of saves together.
  publish({{"c", "1300"}, {"b", "1200"}, {"a", "1100"}, {"o1", "900"}}, 0.3);
  HelperRun first(folder.path(), site.url("/singer"), 6);
  HelperRun second(folder.path(), site.url("/singer"), 6);
  ASSERT_TRUE(exitedWell(first.finish())) << first.said();
  ASSERT_TRUE(exitedWell(second.finish())) << second.said();
  EXPECT_EQ(first.saved() + second.saved(), 3)
      << first.said() << " / " << second.said();
  const Folder seen = look(folder);
  EXPECT_EQ(seen.works.size(), 3u);
  for (const std::string& name : seen.works) {
    EXPECT_EQ(name.find("(2)"), std::string::npos) << name;
  }
  EXPECT_TRUE(seen.others.empty());
}

}  // namespace
}  // namespace lirabel::testing
