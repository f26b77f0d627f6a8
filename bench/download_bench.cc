// A large media download over loopback, saved the way the program saves a
// new work, against the command-line curl fetching the same file and
// flushing it to disk in the same run; and how much memory our save takes,
// which must not grow with the work: a body far larger than any work must
// still pass through a few megabytes.
//
// Our side is the save path of watch/work_download.cc, call for call:
// realWatchNet().fetchMedia streams the body into a temporary file from
// realFileSystem().createTemporaryFile, checkMedia reads it back, flush()
// puts it on disk and placeWork gives it its final name (placeAs, then the
// folder's own fsync). The peer is `curl -s -o FILE URL` followed by an
// fsync of FILE, timed together, so that both end with the bytes on disk
// rather than in the page cache. The two take turns at going first.
//
// Peak memory is VmHWM, reset before each of our saves and read after it, so
// that each figure is that save's own (curl runs as a child and is not
// counted). A second, larger body is served from a sparse file, which costs
// no disk on the server's side; its saved copy does take room, which is
// checked first.
//
// It starts its own nginx (unprivileged port, 127.0.0.1 only, a temporary
// prefix and configuration) serving the generated files from a temporary
// folder, and stops it again. Not part of the test suite: run it by hand,
//   download_bench [megabytes=200] [rounds=7] [large megabytes=1536]
// (0 large megabytes leaves the large body out) or through bench/run, which
// reads the last line ("figures ..."). It needs nginx and curl
// (scripts/setup.sh --bench).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/program_files.h"
#include "watch/media_check.h"
#include "watch/net.h"
#include "watch/work_download.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lirabel::bench;

constexpr int kDefaultMegabytes = 200;
constexpr int kDefaultRounds = 7;
// 1.5 GiB: several times any work, and more than a 32-bit size holds.
constexpr int kDefaultLargeMegabytes = 1536;
constexpr double kWallTimeGoal = 1.10;
constexpr long kMemoryGoalBytes = 64L << 20;
// Free room the large save must leave in the folder besides its own copy.
constexpr long kRoomMarginBytes = 64L << 20;
constexpr std::size_t kCompareBlockBytes = 1 << 20;
constexpr double kMiB = 1 << 20;

// The names our saves go under, as the program names a work.
constexpr char kSinger[] = "bench";
constexpr char kSong[] = "media";
constexpr char kLargeSong[] = "large";
constexpr char kTempNamePrefix[] = ".";

// A body that is not all one byte, made in pieces so that making it costs
// this process no memory worth counting.
bool makeMedia(const fs::path& path, long bytes) {
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(kCompareBlockBytes);
    std::uint32_t state = 0x12345678;
    for (char& c : block) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    for (long written = 0; written < bytes;) {
      const long n = std::min<long>(bytes - written, block.size());
      block[0] = static_cast<char>(written >> 20);  // no two blocks alike
      out.write(block.data(), n);
      written += n;
    }
    if (!out) return false;
  }
  return chmod(path.c_str(), 0644) == 0;
}

// All zeros and no disk: the file system leaves the holes unallocated.
bool makeSparseMedia(const fs::path& path, long bytes) {
  std::error_code error;
  { std::ofstream touch(path, std::ios::binary); }
  fs::resize_file(path, static_cast<std::uintmax_t>(bytes), error);
  return !error && chmod(path.c_str(), 0644) == 0;
}

bool sameContents(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(a, error) != fs::file_size(b, error) || error) {
    return false;
  }
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(kCompareBlockBytes), by(kCompareBlockBytes);
  while (x && y) {
    x.read(bx.data(), bx.size());
    y.read(by.data(), by.size());
    if (x.gcount() != y.gcount() ||
        !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) {
      return false;
    }
  }
  return true;
}

bool allZeros(const fs::path& path, long bytes) {
  std::error_code error;
  if (fs::file_size(path, error) != static_cast<std::uintmax_t>(bytes) ||
      error) {
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(kCompareBlockBytes);
  while (in) {
    in.read(block.data(), block.size());
    if (std::any_of(block.begin(), block.begin() + in.gcount(),
                    [](char c) { return c != 0; })) {
      return false;
    }
  }
  return true;
}

// As `curl -o` leaves it, then on disk.
bool fsyncFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

long freeBytes(const fs::path& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) return -1;
  return static_cast<long>(info.f_bavail) * static_cast<long>(info.f_frsize);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One work saved as watch/work_download.cc saves it; the path it was placed
// under, or "" when any step failed.
std::string saveWork(const std::string& url, const std::string& folder,
                     const std::string& song) {
  lirabel::platform::FileSystem& files = lirabel::platform::realFileSystem();
  // The program's temporary name: "." and the work's first name.
  std::string stem = kTempNamePrefix;
  stem += lirabel::workFileName(kSinger, song, 1);
  std::unique_ptr<lirabel::platform::TemporaryFile> file =
      files.createTemporaryFile(folder, stem);
  if (!file) return {};
  lirabel::CancelFlag cancel{false};
  const lirabel::MediaResult media = lirabel::realWatchNet().fetchMedia(
      url,
      [&file](const std::uint8_t* data, std::size_t size) {
        return file->append(data, size);
      },
      cancel);
  if (media.cancelled) return {};
  const lirabel::BodyReader readBack =
      [&file](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        return file->readAt(offset, out, size);
      };
  if (lirabel::checkMedia(media.status, media.framing, file->size(),
                          readBack) != lirabel::MediaVerdict::kWhole ||
      !file->flush()) {
    return {};
  }
  const std::string name = lirabel::placeWork(*file, folder, kSinger, song);
  return name.empty() ? std::string()
                      : lirabel::platform::joinPath(folder, name);
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : kDefaultMegabytes;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  const int largeMegabytes =
      argc > 3 ? std::atoi(argv[3]) : kDefaultLargeMegabytes;
  const long bodyBytes = static_cast<long>(megabytes) << 20;
  const long largeBytes = static_cast<long>(largeMegabytes) << 20;
  if (megabytes <= 0 || rounds <= 0 || largeMegabytes < 0) {
    std::fprintf(stderr,
                 "usage: download_bench [megabytes] [rounds] "
                 "[large megabytes]\n");
    return 2;
  }

  Site site("lirabel-download-bench");
  const fs::path media = site.pathOf("media.m4a");
  const fs::path large = site.pathOf("large.m4a");
  if (!makeMedia(media, bodyBytes) ||
      (largeBytes > 0 && !makeSparseMedia(large, largeBytes))) {
    std::fprintf(stderr, "cannot write the media into %s\n",
                 site.folder().c_str());
    return 1;
  }
  if (!site.start()) {
    std::fprintf(stderr, "nginx did not start; see %s\n",
                 site.nginx() ? site.nginx()->errorLog().c_str() : "-");
    return 1;
  }
  const std::string url = site.url("media.m4a");
  const std::string curlOut = (site.folder() / "curl.out").string();
  const fs::path saved = site.folder() / "saved";
  fs::create_directories(saved);
  const std::string savedFolder = saved.string();

  const long rssBefore = residentBytes();
  long peak = 0;
  bool peakMeasured = true;
  std::vector<double> curlTimes, ownTimes;
  bool intact = true;
  for (int round = 0; round < rounds; ++round) {
    // Neither side pays for removing the last round's file.
    std::error_code ignored;
    fs::remove(curlOut, ignored);
    fs::remove_all(saved, ignored);
    fs::create_directories(saved);
    int rc = -1;
    bool curlSynced = false;
    auto timeCurl = [&] {
      const auto start = Clock::now();
      rc = run({"curl", "-s", "-o", curlOut, url});
      curlSynced = rc == 0 && fsyncFile(curlOut);
      curlTimes.push_back(seconds(Clock::now() - start));
    };
    std::string placed;
    auto timeOwn = [&] {
      peakMeasured = resetPeakResidentBytes() && peakMeasured;
      const auto start = Clock::now();
      placed = saveWork(url, savedFolder, kSong);
      ownTimes.push_back(seconds(Clock::now() - start));
      peak = std::max(peak, peakResidentBytes());
    };
    // Taking turns at going first shares out whatever the machine does to
    // the second.
    if (round % 2 == 0) {
      timeCurl();
      timeOwn();
    } else {
      timeOwn();
      timeCurl();
    }
    intact = intact && curlSynced && !placed.empty() &&
             sameContents(media, placed) && sameContents(media, curlOut);
  }
  const double curlMedian = median(curlTimes);
  const double ownMedian = median(ownTimes);
  const double ratio = ownMedian / curlMedian;
  const bool memoryWithin = peakMeasured && peak <= kMemoryGoalBytes;
  std::printf("body: %d MiB, rounds: %d, files intact: %s\n", megabytes, rounds,
              intact ? "yes" : "NO");
  std::printf("curl -s -o + fsync median: %.3f s (best %.3f s)\n", curlMedian,
              *std::min_element(curlTimes.begin(), curlTimes.end()));
  std::printf(
      "fetchMedia into a temporary file, checkMedia, flush, placeWork "
      "median: %.3f s (best %.3f s)\n",
      ownMedian, *std::min_element(ownTimes.begin(), ownTimes.end()));
  std::printf("wall time ratio: %.2f (goal <= %.2f)\n", ratio, kWallTimeGoal);
  std::printf(
      "peak RSS during our saves: %.1f MiB (%.1f MiB before them; goal <= "
      "%.0f MiB)%s\n",
      peak / kMiB, rssBefore / kMiB, kMemoryGoalBytes / kMiB,
      peakMeasured ? "" : " -- VmHWM could not be reset, figure NOT valid");

  // The large body: one round, our side only.
  fs::remove_all(saved);
  fs::create_directories(saved);
  const long room = freeBytes(saved);
  const bool largeRoom =
      largeBytes > 0 && room >= largeBytes + kRoomMarginBytes;
  long largePeak = 0;
  bool largeIntact = false;
  double largeSeconds = 0;
  if (largeBytes == 0) {
    std::printf("large body: left out\n");
  } else if (!largeRoom) {
    std::printf(
        "large body: NO ROOM to save %d MiB in %s (%.0f MiB free, %.0f MiB "
        "needed); not measured\n",
        largeMegabytes, savedFolder.c_str(), room / kMiB,
        (largeBytes + kRoomMarginBytes) / kMiB);
  } else {
    const bool reset = resetPeakResidentBytes();
    const auto start = Clock::now();
    const std::string placed =
        saveWork(site.url("large.m4a"), savedFolder, kLargeSong);
    largeSeconds = seconds(Clock::now() - start);
    largePeak = reset ? peakResidentBytes() : 0;
    largeIntact = !placed.empty() && allZeros(placed, largeBytes);
    std::printf(
        "large body: %d MiB (sparse on the server) saved in %.2f s, intact: "
        "%s, peak RSS %.1f MiB (goal <= %.0f MiB)\n",
        largeMegabytes, largeSeconds, largeIntact ? "yes" : "NO",
        largePeak / kMiB, kMemoryGoalBytes / kMiB);
  }
  const bool largeWithin =
      largeBytes == 0 || (largeRoom && largeIntact && largePeak > 0 &&
                          largePeak <= kMemoryGoalBytes);

  std::printf(
      "figures body_bytes=%ld rounds=%d intact=%d curl_s=%.4f own_s=%.4f "
      "peak_rss_bytes=%ld rss_before_bytes=%ld peak_valid=%d "
      "large_bytes=%ld large_room=%d large_intact=%d large_s=%.3f "
      "large_peak_rss_bytes=%ld free_bytes=%ld\n",
      bodyBytes, rounds, intact ? 1 : 0, curlMedian, ownMedian, peak, rssBefore,
      peakMeasured ? 1 : 0, largeBytes, largeRoom ? 1 : 0, largeIntact ? 1 : 0,
      largeSeconds, largePeak, room);
  return intact && ratio <= kWallTimeGoal && memoryWithin && largeWithin ? 0
                                                                         : 1;
}
