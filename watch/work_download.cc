#include "watch/work_download.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "text/codepage.h"
#include "text/text_between.h"
#include "watch/media_check.h"
#include "watch/records.h"

namespace lirabel {
namespace {

constexpr std::string_view kMediaStartMarker = "playurl\":\"";
constexpr std::string_view kSongStartMarker = "\"song_name\":\"";
constexpr std::string_view kNickStartMarker = "\"nick\":\"";
constexpr std::string_view kFieldEndMarker = "\"";

constexpr std::string_view kNameSeparator = " - ";
constexpr std::string_view kWorkExtension = ".m4a";
constexpr std::string_view kTempNamePrefix = ".";
// Enough copies of one song for any singer; past that the work fails rather
// than searching the folder for ever.
constexpr int kMaxCopyNumber = 9999;

// The characters that Windows refuses in a file name; "/" among them is the
// separator here.
constexpr std::string_view kForbiddenInNames = "\\/:*?\"<>|";
constexpr char32_t kFirstPrintable = 0x20;
constexpr char32_t kDelete = 0x7F;

// A GBK double-byte character: a lead byte and a trail byte in these ranges.
constexpr unsigned char kFirstGbkLead = 0x81;
constexpr unsigned char kLastGbkLead = 0xFE;
constexpr unsigned char kFirstGbkTrail = 0x40;
constexpr unsigned char kLastGbkTrail = 0xFE;

bool isGbkPair(unsigned char lead, unsigned char trail) {
  return lead >= kFirstGbkLead && lead <= kLastGbkLead &&
         trail >= kFirstGbkTrail && trail <= kLastGbkTrail && trail != kDelete;
}

bool forbiddenInName(char32_t c) {
  return c < kFirstPrintable || c == kDelete ||
         (c < 0x80 && kForbiddenInNames.find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at i, with its code point in
// *c; 0 when the bytes there are not one (a stray, overlong, surrogate or
// out-of-range sequence).
std::size_t utf8Character(std::string_view text, std::size_t i, char32_t* c) {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned char>(text[i + k]);
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    *c = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(1) < low || at(1) > high) return 0;
  char32_t value = lead & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    if (!isContinuation(at(k))) return 0;
    value = (value << 6) | (at(k) & 0x3F);
  }
  *c = value;
  return length;
}

// Keeps the well-formed characters of a UTF-8 text that a file name may hold.
// This is the last word on what reaches the file system, whatever the
// cleaning before it let through.
std::string keepNameCharacters(std::string_view utf8) {
  std::string kept;
  kept.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = 0;
    const std::size_t length = utf8Character(utf8, i, &c);
    if (length == 0) {
      ++i;
      continue;
    }
    if (!forbiddenInName(c)) kept.append(utf8.substr(i, length));
    i += length;
  }
  return kept;
}

// The longest prefix of a UTF-8 text of at most limit bytes that ends at a
// character boundary.
std::string cutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
  }
  text.resize(cut);
  return text;
}

// Keeps at most kMaxRetryRecords: the records that failed first go, but
// never the one of keep, just written.
void forgetOldestRetries(WatchState& state, const Text& keep) {
  while (state.retries.size() > kMaxRetryRecords) {
    auto oldest = state.retries.end();
    for (auto it = state.retries.begin(); it != state.retries.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == state.retries.end() ||
          it->second.firstFailure < oldest->second.firstFailure) {
        oldest = it;
      }
    }
    if (oldest == state.retries.end()) return;
    const Text gone = oldest->first;
    forgetRetry(state, gone);
  }
}

void recordFailure(WatchState& state, const Text& link) {
  // The gaps count from the start of the tick, so that a try due one period
  // later is taken by the tick that comes one period later.
  const platform::Clock::TimePoint now =
      state.tickStart.value_or(state.env.clock->now());
  RetryRecord& retry = state.retries[link];
  if (retry.failures == 0) retry.firstFailure = now;
  ++retry.failures;
  retry.nextTry = now + retryGap(retry.failures);
  retry.givenUp = now - retry.firstFailure >= kGiveUpAfter;
  forgetOldestRetries(state, link);
  recordRetry(state, link);
}

// The room a save leaves on the file system of the folder: at least
// kMinFreeBytes, or kMinFreePercent of its size when that is less. Checked
// before the first bytes and then every kSpaceCheckBytes, so that a media
// that never ends cannot fill the disk.
constexpr std::uint64_t kMinFreeBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kMinFreePercent = 5;
constexpr std::uint64_t kSpaceCheckBytes = std::uint64_t{4} << 20;

// Why a sink refused the media's bytes.
struct SinkRefusal {
  bool noRoom = false;
  int writeError = 0;  // errno of a failed write
};

// Writes the media into file as it arrives, telling view how far it got,
// and refuses it once the next stretch could eat into the room the file
// system must keep. A file system that cannot tell its room is not held to
// it.
MediaSink mediaSinkInto(platform::TemporaryFile& file,
                        platform::FileSystem& files, const std::string& folder,
                        WatchView& view, SinkRefusal& refusal) {
  return
      [&file, &files, &folder, &view, &refusal, nextCheck = std::uint64_t{0}](
          const std::uint8_t* data, std::size_t size) mutable {
        const std::uint64_t written = file.size();
        if (written + size > nextCheck) {
          const std::uint64_t stretch = size + kSpaceCheckBytes;
          if (const std::optional<platform::FolderSpace> space =
                  files.spaceOf(folder)) {
            const std::uint64_t reserve =
                std::min(kMinFreeBytes, space->total / 100 * kMinFreePercent);
            if (space->available < reserve + stretch) {
              refusal.noRoom = true;
              return false;
            }
          }
          nextCheck = written + stretch;
        }
        if (!file.append(data, size)) {
          refusal.writeError = errno;
          return false;
        }
        view.mediaProgress(file.size());
        return true;
      };
}

DownloadOutcome fail(WatchState& state, WatchView& view, const Text& link,
                     FailureReason reason, int httpStatus = 0) {
  recordFailure(state, link);
  const RetryRecord& retry = state.retries[link];
  WatchEvent failed{
      retry.givenUp ? WatchEventKind::kGivenUp : WatchEventKind::kFailed, link};
  failed.reason = reason;
  failed.httpStatus = httpStatus;
  failed.retryAfter = std::max(platform::Clock::TimePoint::duration::zero(),
                               retry.nextTry - state.env.clock->now());
  view.report(failed);
  view.showStatus(Status::kDownloadFailed);
  return DownloadOutcome::kFailed;
}

FailureReason reasonFor(MediaVerdict verdict, int status) {
  switch (verdict) {
    case MediaVerdict::kWhole:
      return FailureReason::kNone;
    case MediaVerdict::kNotSuccess:
      if (status == 0) return FailureReason::kNoAnswer;
      return status == 206 ? FailureReason::kPartial
                           : FailureReason::kHttpStatus;
    case MediaVerdict::kEmpty:
      return FailureReason::kEmpty;
    case MediaVerdict::kMarkupPage:
    case MediaVerdict::kTextPage:
      return FailureReason::kMarkupPage;
    case MediaVerdict::kCutShort:
      return FailureReason::kCutShort;
    case MediaVerdict::kUnreadable:
      return FailureReason::kWriteFailed;
  }
  return FailureReason::kWriteFailed;
}

FailureReason writeFailure(int error) {
  return error == ENOSPC || error == EDQUOT ? FailureReason::kNoSpace
                                            : FailureReason::kWriteFailed;
}

// The archive's record that a file is about to be placed as a work, kept
// for as long as a save is under way. It goes to disk on a thread of its
// own while the media arrives, so that the save does not wait for it; it is
// taken back on every way out but the work's placing, where recordSaved
// takes its place.
class PlacingRecord {
 public:
  PlacingRecord(const WatchState& state, const Text& link,
                std::optional<std::int64_t> time, platform::FileIdentity file)
      : link_(link), time_(time) {
    WatchArchive* archive = state.env.archive.get();
    if (archive == nullptr || !archive->usable()) return;
    archive_ = archive;
    const auto note = [archive, homepage = state.homepage, link, file, time] {
      return archive->notePlacing(homepage, link, file, time);
    };
    try {
      noted_ = std::async(std::launch::async, note);
    } catch (const std::system_error&) {
      note();  // no thread to be had: written before the media comes
    }
  }
  ~PlacingRecord() {
    waitUntilWritten();
    if (archive_ != nullptr && !placed_) archive_->forgetPlacing(link_);
  }
  PlacingRecord(const PlacingRecord&) = delete;
  PlacingRecord& operator=(const PlacingRecord&) = delete;

  // Before the file gets its name.
  void waitUntilWritten() {
    if (noted_.valid()) noted_.get();
  }
  // The file has its name; the archive records the save.
  void placed(const Text& homepage, const std::string& fileName) {
    placed_ = true;
    if (archive_ != nullptr) {
      archive_->recordSaved(homepage, link_, fileName, time_);
    }
  }

 private:
  Text link_;
  std::optional<std::int64_t> time_;
  WatchArchive* archive_ = nullptr;
  std::future<bool> noted_;
  bool placed_ = false;
};

}  // namespace

Text cleanNamePart(std::string_view part) {
  Text kept;
  kept.reserve(part.size());
  for (std::size_t i = 0; i < part.size();) {
    const auto byte = static_cast<unsigned char>(part[i]);
    if (i + 1 < part.size() &&
        isGbkPair(byte, static_cast<unsigned char>(part[i + 1]))) {
      kept.append(part.substr(i, 2));
      i += 2;
      continue;
    }
    if (!forbiddenInName(byte)) kept += part[i];
    ++i;
  }
  return kept;
}

std::string workFileName(std::string_view singer, std::string_view song,
                         int copyNumber) {
  std::string singerName = keepNameCharacters(localToUtf8(singer));
  // A leading dot would hide the file.
  singerName.erase(0, singerName.find_first_not_of('.'));
  std::string songName = keepNameCharacters(localToUtf8(song));
  std::string tail;
  if (copyNumber > 1) tail = " (" + std::to_string(copyNumber) + ")";
  tail += kWorkExtension;

  std::size_t fixed = kNameSeparator.size() + tail.size();
  if (singerName.size() + fixed > kMaxWorkFileNameBytes) {
    singerName = cutUtf8(std::move(singerName), kMaxWorkFileNameBytes - fixed);
    songName.clear();
  } else {
    songName = cutUtf8(std::move(songName),
                       kMaxWorkFileNameBytes - fixed - singerName.size());
  }
  return singerName + std::string(kNameSeparator) + songName + tail;
}

std::string placeWork(platform::TemporaryFile& file, const std::string& folder,
                      std::string_view singer, std::string_view song) {
  for (int copy = 1; copy <= kMaxCopyNumber; ++copy) {
    const std::string name = workFileName(singer, song, copy);
    switch (file.placeAs(platform::joinPath(folder, name))) {
      case platform::PlaceResult::kPlaced:
        return name;
      case platform::PlaceResult::kNameTaken:
        continue;
      case platform::PlaceResult::kFailed:
        return {};
    }
  }
  return {};
}

DownloadOutcome downloadWork(WatchState& state, WatchView& view,
                             const Text& singerNote, const Text& link,
                             std::int64_t time, bool showWaiting) {
  WatchNet& net = *state.env.net;

  // Another program saving into the folder may have it already, or be
  // saving it now; it is looked at again once this one holds the claim.
  WorkClaim claim;
  if (WatchArchive* archive = state.env.archive.get()) {
    if (savedBefore(state, link)) return DownloadOutcome::kSavedBefore;
    claim = archive->claimWork(link);
    if (!claim && archive->usable()) return DownloadOutcome::kAbandoned;
    if (savedBefore(state, link)) return DownloadOutcome::kSavedBefore;
  }

  if (showWaiting) view.showStatus(Status::kWaiting);
  Text page = net.fetchWorkPage(link, state.stopping);
  if (state.stopping) return DownloadOutcome::kAbandoned;
  if (page.empty()) {
    return fail(state, view, link, FailureReason::kWorkPageUnreadable);
  }
  Text mediaAddress = textBetween(page, kMediaStartMarker, kFieldEndMarker);
  Text song = textBetween(page, kSongStartMarker, kFieldEndMarker);
  // Spaces in the note count as a name the user typed.
  Text singer = singerNote.empty()
                    ? textBetween(page, kNickStartMarker, kFieldEndMarker)
                    : singerNote;
  view.showStatus(Status::kDownloading);
  if (mediaAddress.empty()) {
    return fail(state, view, link, FailureReason::kNoMediaAddress);
  }

  const std::string& folder = state.env.outputFolder;
  if (folder.empty()) return fail(state, view, link, FailureReason::kNoFolder);
  const Text singerName = cleanNamePart(singer);
  const Text songName = cleanNamePart(song);
  // The media goes straight into the file as it arrives; only a whole work
  // is given its name, and the file goes with the object on every other way
  // out.
  std::unique_ptr<platform::TemporaryFile> file =
      state.env.files->createTemporaryFile(
          folder,
          std::string(kTempNamePrefix) + workFileName(singerName, songName, 1));
  if (!file) return fail(state, view, link, FailureReason::kCannotCreateFile);
  // Whatever happens from here, the next start can tell whether the file
  // got its name.
  PlacingRecord placing(state, link, archivedTime(time), file->identity());
  const platform::Clock::TimePoint began = state.env.clock->now();
  SinkRefusal refusal;
  const MediaResult media = net.fetchMedia(
      mediaAddress,
      mediaSinkInto(*file, *state.env.files, folder, view, refusal),
      state.abandonMedia);
  if (media.cancelled || state.exiting) return DownloadOutcome::kAbandoned;
  if (refusal.noRoom) return fail(state, view, link, FailureReason::kNoSpace);
  if (refusal.writeError != 0) {
    return fail(state, view, link, writeFailure(refusal.writeError));
  }
  const BodyReader readBack = [&file](std::uint64_t offset, std::uint8_t* out,
                                      std::size_t size) {
    return file->readAt(offset, out, size);
  };
  const MediaVerdict verdict =
      checkMedia(media.status, media.framing, file->size(), readBack);
  if (verdict != MediaVerdict::kWhole) {
    return fail(state, view, link, reasonFor(verdict, media.status),
                media.status);
  }
  const bool flushed = file->flush();
  const int flushError = errno;
  if (!flushed) return fail(state, view, link, writeFailure(flushError));
  placing.waitUntilWritten();
  const std::string fileName = placeWork(*file, folder, singerName, songName);
  if (fileName.empty()) {
    return fail(state, view, link, FailureReason::kNameUnavailable);
  }
  placing.placed(state.homepage, fileName);

  state.savedLinks.insert(link);
  state.savedHere[link] = SavedWork{.time = time, .fileName = fileName};
  forgetRetry(state, link);
  WatchEvent saved{WatchEventKind::kSaved, link};
  saved.time = time;
  saved.fileName = fileName;
  saved.bytes = file->size();
  saved.seconds =
      std::chrono::duration<double>(state.env.clock->now() - began).count();
  view.report(saved);
  view.showStatus(Status::kDownloaded);
  ++state.downloadCount;
  return DownloadOutcome::kSaved;
}

}  // namespace lirabel
