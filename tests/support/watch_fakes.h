// Stand-ins for the window, the network and the clock of the watch, and the
// pages and names a test checks the watch with.
#ifndef LIRABEL_TESTS_SUPPORT_WATCH_FAKES_H_
#define LIRABEL_TESTS_SUPPORT_WATCH_FAKES_H_

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/program_files.h"
#include "tests/support/scratch_folder.h"
#include "text/text.h"
#include "watch/core.h"
#include "watch/net.h"
#include "watch/status_texts.h"

namespace lirabel::testing {

// A clock that moves only when the test moves it.
class ManualClock : public platform::Clock {
 public:
  TimePoint now() override { return now_; }
  // The calendar moves with it, from a fixed day.
  WallTime wallNow() override {
    return wallStart_ +
           std::chrono::duration_cast<WallTime::duration>(now_ - start_);
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  static constexpr TimePoint start_ = TimePoint{} + std::chrono::hours(1000);
  TimePoint now_ = start_;
  WallTime wallStart_ = WallTime{} + std::chrono::hours(24 * 20000);
};

// The main window as the watch sees it: the two edit boxes, and the status
// label with every text it was given.
class FakeView : public WatchView {
 public:
  Text address = "http://127.0.0.1/singer";
  Text note;
  std::vector<Status> statuses;

  Text homepageAddress() override { return address; }
  Text singerNote() override { return note; }
  void showStatus(Status status) override { statuses.push_back(status); }
};

// A view that keeps what the watch reports, and the media's progress.
class EventView : public FakeView {
 public:
  std::vector<WatchEvent> events;
  std::vector<std::uint64_t> progress;
  void report(const WatchEvent& event) override { events.push_back(event); }
  void mediaProgress(std::uint64_t bytes) override {
    progress.push_back(bytes);
  }
  std::vector<WatchEventKind> kinds() const {
    std::vector<WatchEventKind> made;
    for (const WatchEvent& event : events) made.push_back(event.kind);
    return made;
  }
  // The events of one kind.
  std::vector<WatchEvent> of(WatchEventKind kind) const {
    std::vector<WatchEvent> found;
    for (const WatchEvent& event : events) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
};

// A watch as a baseline of the site's old works leaves it: every work up to
// time 1000 seen, the works saved into folder, the homepage read at address.
// The real requests serve it unless net is given.
struct WatchAfterBaseline {
  explicit WatchAfterBaseline(const std::string& folder,
                              const Text& address = "http://127.0.0.1/singer",
                              WatchNet* net = nullptr) {
    state.env.outputFolder = folder;
    if (net != nullptr) state.env.net = net;
    state.lastSeenTime = 1000;
    view.address = address;
  }
  void tick() { checkForNewWorks(state, view); }

  FakeView view;
  WatchState state;
};

// A media body that a test can read: the bytes of an AAC frame header, then
// tag. The watch refuses a body that begins as text, so no test's media may
// be bare text.
inline std::string mediaBody(std::string_view tag) {
  return std::string("\xFF\xF1\x50\x80") + std::string(tag);
}

// The names in a folder but the archive's own files, sorted: the works and
// any temporary file left beside them.
inline std::vector<std::string> namesBesideArchive(
    const ScratchFolder& folder) {
  std::vector<std::string> names;
  for (const std::string& name : folder.names()) {
    if (name.rfind(".lirabel-archive.", 0) != 0) names.push_back(name);
  }
  return names;
}

// A cancel flag that nothing sets.
inline const CancelFlag kNeverCancel{false};

// What the fake site answers for a media address.
struct MediaResponse {
  int status = 0;  // 0: no answer
  Bytes body;
  BodyFraming framing = BodyFraming::kContentLength;
};

// A site in memory. Pages are built from a list of works; every fetch is
// recorded, and hooks may run inside a fetch (where Stop or Exit may come).
class FakeNet : public WatchNet {
 public:
  Bytes homepage;
  std::map<Text, Text> workPages;
  std::map<Text, MediaResponse> media;
  std::vector<Text> fetchedWorkPages;
  std::vector<Text> fetchedMedia;
  int homepageFetches = 0;
  // The media goes to the sink in pieces of this size; 0: in one.
  std::size_t mediaPieceBytes = 0;
  std::function<void(const Text& link)> duringWorkPage;
  std::function<void(const Text& address)> duringMedia;

  Bytes fetchHomepage(const Text&, const CancelFlag& cancel) override {
    ++homepageFetches;
    if (cancel) return {};
    return homepage;
  }
  Text fetchWorkPage(const Text& link, const CancelFlag& cancel) override {
    fetchedWorkPages.push_back(link);
    if (duringWorkPage) duringWorkPage(link);
    if (cancel) return {};
    auto page = workPages.find(link);
    return page == workPages.end() ? Text{} : page->second;
  }
  MediaResult fetchMedia(const Text& address, const MediaSink& sink,
                         const CancelFlag& cancel) override {
    fetchedMedia.push_back(address);
    if (duringMedia) duringMedia(address);
    MediaResult result;
    if (cancel) {
      result.cancelled = true;
      return result;
    }
    auto found = media.find(address);
    const MediaResponse answer =
        found == media.end() ? MediaResponse{404, {}} : found->second;
    result.framing = answer.framing;
    const std::size_t piece =
        mediaPieceBytes > 0 ? mediaPieceBytes : answer.body.size();
    for (std::size_t at = 0; at < answer.body.size(); at += piece) {
      if (!sink(answer.body.data() + at,
                std::min(piece, answer.body.size() - at))) {
        return result;
      }
    }
    result.status = answer.status;
    return result;
  }
};

// A homepage in the shape the watch reads: a leading "time" that belongs to
// no work, then one cover link and one time per work, in the order given.
inline std::string homepageFor(
    const std::vector<std::pair<std::string, std::string>>& works) {
  std::string page =
      "<html><head><meta charset=\"utf-8\"></head><body>\n"
      "<script>var page = {\"time\":1,\"x\":0};</script>\n<ul>\n";
  for (const auto& [link, time] : works) {
    page += "<li><a href=\"" + link +
            "\" class=\"mod_playlist__cover\"><img></a>"
            "<script>{\"time\":" +
            time + ",\"y\":1}</script></li>\n";
  }
  return page + "</ul></body></html>\n";
}

// A work page with the three fields, in local text.
inline Text workPageFor(const Text& media, const Text& song, const Text& nick) {
  return "<html><head><meta charset=\"gbk\"></head><script>var d = "
         "{\"playurl\":\"" +
         media + "\",\"song_name\":\"" + song + "\",\"nick\":\"" + nick +
         "\"};</script></html>";
}

inline bool isUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80         ? 1
                    : (c >> 5) == 6  ? 2
                    : (c >> 4) == 14 ? 3
                    : (c >> 3) == 30 ? 4
                                     : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// What is wrong with a file name that the watch made, or "" when nothing is:
// it must be UTF-8 without a separator, a control character, DEL or one of
// the characters Windows refuses, must not be "." or "..", and must leave
// room for the temporary name.
inline std::string fileNameFault(const std::string& name) {
  if (!isUtf8(name)) return "not UTF-8";
  if (name == "." || name == "..") return "a dot name";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "a control character";
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) !=
        std::string_view::npos) {
      return std::string("the character ") + static_cast<char>(c);
    }
  }
  if (name.size() + 1 + platform::kTempNameExtraBytes >
      platform::kMaxFileNameBytes) {
    return "too long";
  }
  return "";
}

}  // namespace lirabel::testing

#endif  // LIRABEL_TESTS_SUPPORT_WATCH_FAKES_H_
