// A child process for the archive tests: one run of the watch without its
// window, saving into a folder with its archive, as a program start does.
//
//   archive_watch_helper FOLDER HOMEPAGE TICKS [KILL_AT]
//
// Removes leftovers and opens the archive as the program does, takes the
// baseline (or catches up), then runs TICKS ticks KTickGap apart and prints
// "saved N". With KILL_AT the process kills itself (SIGKILL, as a power cut
// would end it) at that step of the first save: written (the media is in
// the temporary file), checked, flushed, placed, recorded.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/scratch_folder.h"
#include "watch/archive.h"
#include "watch/core.h"
#include "watch/net.h"
#include "watch/status_texts.h"

namespace {

using lirabel::Text;
namespace platform = lirabel::platform;

constexpr auto kTickGap = std::chrono::milliseconds(100);
enum ExitCode : int { kBadArguments = 2, kNoArchive };

std::string killAt;

void killHereIf(const char* step) {
  if (killAt == step) ::kill(::getpid(), SIGKILL);
}

class KillingNet final : public lirabel::WatchNet {
 public:
  lirabel::Bytes fetchHomepage(const Text& address,
                               const lirabel::CancelFlag& cancel) override {
    return real().fetchHomepage(address, cancel);
  }
  Text fetchWorkPage(const Text& link,
                     const lirabel::CancelFlag& cancel) override {
    return real().fetchWorkPage(link, cancel);
  }
  lirabel::MediaResult fetchMedia(const Text& address,
                                  const lirabel::MediaSink& sink,
                                  const lirabel::CancelFlag& cancel) override {
    lirabel::MediaResult result = real().fetchMedia(address, sink, cancel);
    killHereIf("written");
    return result;
  }

 private:
  static lirabel::WatchNet& real() { return lirabel::realWatchNet(); }
};

class KillingFile final : public lirabel::testing::ForwardingTemporaryFile {
 public:
  using ForwardingTemporaryFile::ForwardingTemporaryFile;
  bool flush() override {
    killHereIf("checked");
    const bool flushed = ForwardingTemporaryFile::flush();
    killHereIf("flushed");
    return flushed;
  }
  platform::PlaceResult placeAs(const std::string& path) override {
    const platform::PlaceResult result = ForwardingTemporaryFile::placeAs(path);
    if (result == platform::PlaceResult::kPlaced) killHereIf("placed");
    return result;
  }
};

class KillingFileSystem final : public lirabel::testing::ForwardingFileSystem {
 public:
  std::unique_ptr<platform::TemporaryFile> createTemporaryFile(
      const std::string& folder, const std::string& stem) override {
    auto file = real().createTemporaryFile(folder, stem);
    if (!file) return nullptr;
    return std::make_unique<KillingFile>(std::move(file));
  }
};

class HelperView final : public lirabel::WatchView {
 public:
  explicit HelperView(Text address) : address_(std::move(address)) {}
  Text homepageAddress() override { return address_; }
  Text singerNote() override { return {}; }
  void showStatus(lirabel::Status status) override {
    // Shown once the save is in the archive too.
    if (status == lirabel::Status::kDownloaded) killHereIf("recorded");
  }

 private:
  Text address_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return kBadArguments;
  const std::string folder = argv[1];
  const Text homepage = argv[2];
  const int ticks = std::stoi(argv[3]);
  if (argc == 5) killAt = argv[4];

  KillingNet net;
  KillingFileSystem files;
  lirabel::WatchState state;
  state.env.net = &net;
  state.env.files = &files;
  state.env.outputFolder = folder;
  lirabel::prepareWatch(state.env);
  lirabel::WatchArchive::Opened opened = lirabel::WatchArchive::open(folder);
  if (!opened.archive) {
    std::fprintf(stderr, "%s\n", opened.problem.c_str());
    return kNoArchive;
  }
  state.env.archive = opened.archive;

  HelperView view(homepage);
  lirabel::takeBaseline(state, view);
  for (int i = 0; i < ticks; ++i) {
    if (i > 0) std::this_thread::sleep_for(kTickGap);
    lirabel::checkForNewWorks(state, view);
  }
  std::printf("saved %d\n", static_cast<int>(state.downloadCount));
  return 0;
}
