// What keeping the archive costs the watch, against the same watch without
// one, in the same run on the same pages from a private nginx on 127.0.0.1:
//
// - a tick with nothing new (the generated 1 MB homepage, lastSeenTime
//   above every time on it): CPU per tick, and the bytes the process hands
//   to write() during the archive's ticks (/proc/self/io wchar), which must
//   be none;
// - a tick that saves one new work of the given size: wall time, from the
//   homepage fetch to the file in its place and, with the archive, recorded.
//
// The two watches take turns, each in a folder of its own.
//   archive_bench [quiet ticks=60] [save rounds=21] [media MiB=16]
// The last line ("figures ...") is for bench/run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "watch/archive.h"
#include "watch/core.h"

namespace {

namespace fs = std::filesystem;
using namespace lirabel::bench;
using WallClock = std::chrono::steady_clock;

constexpr int kDefaultQuietTicks = 60;
constexpr int kDefaultSaveRounds = 21;
constexpr int kDefaultMediaMiB = 16;
constexpr int kWarmUpTicks = 3;
constexpr double kCpuGoal = 1.05;
constexpr double kWallGoal = 1.05;

class BenchView final : public lirabel::WatchView {
 public:
  explicit BenchView(std::string address) : address_(std::move(address)) {}
  lirabel::Text homepageAddress() override { return address_; }
  lirabel::Text singerNote() override { return "bench"; }
  void showStatus(lirabel::Status) override {}

 private:
  std::string address_;
};

// The bytes this process has handed to write() and its kin so far.
long long bytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// A watch in a folder of its own, with or without an archive there.
struct Watch {
  Watch(const fs::path& folder, bool withArchive, const std::string& address)
      : view(address) {
    fs::create_directories(folder);
    state.env.outputFolder = folder.string();
    if (withArchive) {
      state.env.archive = lirabel::WatchArchive::open(folder.string()).archive;
    }
    state.homepage = address;
  }
  lirabel::WatchState state;
  BenchView view;
};

// A homepage listing the work at link (time) first, then three older ones.
std::string homepageWith(const std::string& link, long time) {
  std::string page = "<html><body><script>{\"time\":1,\"x\":0}</script>\n";
  const auto entry = [&](const std::string& href, long at) {
    page += "<a href=\"" + href +
            "\" class=\"mod_playlist__cover\"><script>{\"time\":" +
            std::to_string(at) + ",\"y\":1}</script>\n";
  };
  entry(link, time);
  for (int i = 1; i <= 3; ++i) entry(link + "-old" + std::to_string(i), i);
  return page + "</body></html>\n";
}

std::string workPage(const std::string& media, int round) {
  return "<html><head><meta charset=\"utf-8\"></head><script>{\"playurl\":\"" +
         media + "\",\"song_name\":\"song " + std::to_string(round) +
         "\",\"nick\":\"bench\"}</script></html>";
}

// An MP4 file type box, then one media data box over the rest.
std::string mediaOf(int mebibytes) {
  const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;
  std::string body(
      "\0\0\0\x10"
      "ftypM4A \0\0\0\0",
      16);
  const std::size_t rest = size - body.size();
  for (int shift = 24; shift >= 0; shift -= 8) {
    body.push_back(static_cast<char>(rest >> shift));
  }
  body.append("mdat");
  std::uint32_t noise = 0x9E3779B9;
  while (body.size() < size) {
    noise = noise * 1664525 + 1013904223;
    body += static_cast<char>(noise >> 24);
  }
  return body;
}

void removeWorks(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".m4a") fs::remove(entry.path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int quietTicks = argc > 1 ? std::atoi(argv[1]) : kDefaultQuietTicks;
  const int saveRounds = argc > 2 ? std::atoi(argv[2]) : kDefaultSaveRounds;
  const int mediaMiB = argc > 3 ? std::atoi(argv[3]) : kDefaultMediaMiB;
  if (quietTicks <= 0 || saveRounds <= 0 || mediaMiB <= 0) {
    std::fprintf(stderr, "usage: archive_bench [ticks] [rounds] [MiB]\n");
    return 2;
  }
  Site site("lirabel-archive-bench");
  if (!site.put("singer.html", makeHomepageUtf8()) ||
      !site.put("media.m4a", mediaOf(mediaMiB)) || !site.start()) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  const fs::path folders = site.folder() / "watches";

  // The quiet tick.
  Watch bare(folders / "quiet-bare", false, site.url("singer.html"));
  Watch kept(folders / "quiet-kept", true, site.url("singer.html"));
  if (!kept.state.env.archive) {
    std::fprintf(stderr, "the archive did not open\n");
    return 1;
  }
  for (Watch* watch : {&bare, &kept}) {
    watch->state.lastSeenTime = std::numeric_limits<std::int64_t>::max();
  }
  std::vector<double> bareCpu, keptCpu;
  long long keptWrites = 0;
  for (int i = 0; i < kWarmUpTicks + quietTicks; ++i) {
    // Turns at going first, so that neither always meets a warm cache.
    for (Watch* watch : i % 2 == 0 ? std::vector<Watch*>{&bare, &kept}
                                   : std::vector<Watch*>{&kept, &bare}) {
      const long long writtenBefore = bytesWritten();
      const double before = processCpuSeconds();
      lirabel::checkForNewWorks(watch->state, watch->view);
      const double spent = processCpuSeconds() - before;
      if (i < kWarmUpTicks) continue;
      if (watch == &bare) {
        bareCpu.push_back(spent);
      } else {
        keptCpu.push_back(spent);
        keptWrites += bytesWritten() - writtenBefore;
      }
    }
  }
  const bool quiet =
      bare.state.downloadCount == 0 && kept.state.downloadCount == 0;

  // The save.
  Watch bareSaver(folders / "save-bare", false, site.url("save.html"));
  Watch keptSaver(folders / "save-kept", true, site.url("save.html"));
  std::vector<double> bareWall, keptWall;
  int saved = 0;
  for (int round = 0; round < saveRounds; ++round) {
    const std::string link =
        site.url("work-" + std::to_string(round) + ".html");
    if (!site.put("work-" + std::to_string(round) + ".html",
                  workPage(site.url("media.m4a"), round)) ||
        !site.put("save.html", homepageWith(link, 1000 + round))) {
      std::fprintf(stderr, "could not publish round %d\n", round);
      return 1;
    }
    for (Watch* watch : round % 2 == 0
                            ? std::vector<Watch*>{&bareSaver, &keptSaver}
                            : std::vector<Watch*>{&keptSaver, &bareSaver}) {
      const int count = watch->state.downloadCount;
      const auto start = WallClock::now();
      lirabel::checkForNewWorks(watch->state, watch->view);
      const double took =
          std::chrono::duration<double>(WallClock::now() - start).count();
      saved += watch->state.downloadCount - count;
      (watch == &bareSaver ? bareWall : keptWall).push_back(took);
      removeWorks(watch->state.env.outputFolder);
    }
  }
  const bool allSaved = saved == 2 * saveRounds;

  const double cpuRatio = median(keptCpu) / median(bareCpu);
  const double wallRatio = median(keptWall) / median(bareWall);
  std::printf(
      "quiet tick, CPU median: %.3f ms with the archive, %.3f ms "
      "without (%.3fx, goal <= %.2f); bytes written by the archive's "
      "ticks: %lld%s\n",
      median(keptCpu) * 1e3, median(bareCpu) * 1e3, cpuRatio, kCpuGoal,
      keptWrites, quiet ? "" : " (BUT a tick saved something)");
  std::printf(
      "save of %d MiB, wall median: %.1f ms with the archive, %.1f ms "
      "without (%.3fx, goal <= %.2f)%s\n",
      mediaMiB, median(keptWall) * 1e3, median(bareWall) * 1e3, wallRatio,
      kWallGoal, allSaved ? "" : " (BUT a save failed)");
  std::printf(
      "figures quiet_kept_cpu_s=%.6f quiet_bare_cpu_s=%.6f quiet_written=%lld "
      "quiet=%d save_mib=%d save_kept_s=%.6f save_bare_s=%.6f all_saved=%d\n",
      median(keptCpu), median(bareCpu), keptWrites, quiet ? 1 : 0, mediaMiB,
      median(keptWall), median(bareWall), allSaved ? 1 : 0);
  return quiet && allSaved && keptWrites == 0 && cpuRatio <= kCpuGoal &&
                 wallRatio <= kWallGoal
             ? 0
             : 1;
}
