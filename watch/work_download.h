// Saving one new work: its page, its media, and the file it goes into.
//
// A work is saved only when every step worked: the work page came back, it
// names a media address, the media answered as a whole work (see
// watch/media_check.h), and the file was written whole under a name no other
// file had. Anything else leaves no file behind and is not counted, so the
// work can be tried again.
#ifndef LIRABEL_WATCH_WORK_DOWNLOAD_H_
#define LIRABEL_WATCH_WORK_DOWNLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/program_files.h"
#include "text/text.h"
#include "watch/net.h"
#include "watch/state.h"

namespace lirabel {

// A singer or song name in local text, made fit to stand in a file name: the
// nine characters \ / : * ? " < > |, every byte below 0x20 and DEL are
// removed, character by character, so that a double-byte character is never
// split. Only a valid GBK pair counts as one character; any other byte stands
// alone and is cleaned like an ASCII byte, so no such byte can hide a "/".
Text cleanNamePart(std::string_view part);

// The UTF-8 name "<singer> - <song>.m4a", or "<singer> - <song> (n).m4a" for
// copyNumber n above 1, from local text. Whatever the parts hold, the name
// is valid UTF-8 without "/", NUL, control characters, DEL or any of the nine
// characters above, and it is never hidden: leading dots of the singer are
// dropped. The song part (the singer too, if it alone is too long) is cut at
// a character boundary so that the name and its temporary name fit the file
// system's limit.
std::string workFileName(std::string_view singer, std::string_view song,
                         int copyNumber);

// The temporary name while a work is written is "." + name + the extra bytes
// that make it unique and ours.
inline constexpr std::size_t kMaxWorkFileNameBytes =
    platform::kMaxFileNameBytes - 1 - platform::kTempNameExtraBytes;

// Gives a finished temporary file in folder the first free one of the names
// above. Returns the UTF-8 name used, or "" when it could not be placed; no
// file is ever replaced.
std::string placeWork(platform::TemporaryFile& file, const std::string& folder,
                      std::string_view singer, std::string_view song);

enum class DownloadOutcome {
  kSaved,
  kSavedBefore,  // the archive says a program saved it already; not counted
  kFailed,
  // Stop or Exit came first, or another program is saving it right now;
  // not the site's fault
  kAbandoned,
};

// Fetches the work at link, published at time (kUnknownWorkTime when not
// known), and saves it, the media streamed into a temporary file. On
// success the link joins state.savedLinks and state.savedHere, downloadCount
// grows and "下载成功，继续监控中" is shown; on failure the work's retry record
// is updated (watch/state.h) and "下载失败，继续监控中" is shown. A media
// that would leave the file system of the folder too little room fails.
// Stop abandons the work page, state.abandonMedia the media as well; an
// abandoned work leaves no file and no record. lastSeenTime is left to the
// caller. With an archive, the work is claimed first, so that no other
// program saves it at the same time, and its save is recorded there around
// the moment it gets its name.
DownloadOutcome downloadWork(WatchState& state, WatchView& view,
                             const Text& singerNote, const Text& link,
                             std::int64_t time, bool showWaiting);

}  // namespace lirabel

#endif  // LIRABEL_WATCH_WORK_DOWNLOAD_H_
