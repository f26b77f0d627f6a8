#include "watch/net.h"

#include <cstdint>

#include "web/web_object_request.h"
#include "web/web_session_request.h"

namespace lirabel {
namespace {

// No homepage or work page comes near this; a larger answer is refused as a
// failed fetch rather than held in memory.
constexpr std::uint64_t kMaxPageBytes = std::uint64_t{32} << 20;
// Far above any real work; a media that goes on past it is no work but a
// site that would fill the disk.
constexpr std::uint64_t kMaxMediaBytes = std::uint64_t{4} << 30;

class RequestWatchNet final : public WatchNet {
 public:
  Bytes fetchHomepage(const Text& address, const CancelFlag& cancel) override {
    // A cancelled or too large page fails the request: the body is empty.
    WebObjectRequestOptions options;
    options.transfer.cancel = &cancel;
    options.transfer.maxBodyBytes = kMaxPageBytes;
    return WebObjectRequest(address, options);
  }

  Text fetchWorkPage(const Text& link, const CancelFlag& cancel) override {
    // The session request hands out what arrived of a page that broke off;
    // one that was cancelled or cut at the limit is no page.
    platform::TransferReport report;
    WebSessionRequestOptions options;
    options.transfer.cancel = &cancel;
    options.transfer.maxBodyBytes = kMaxPageBytes;
    options.transferReport = &report;
    Text page = WebSessionRequest(link, options);
    if (report.cancelled || report.tooLarge) return {};
    return page;
  }

  MediaResult fetchMedia(const Text& address, const MediaSink& sink,
                         const CancelFlag& cancel) override {
    // With the routine's own request profile; the body goes to the sink as
    // it arrives, and the status is 0 unless the answer arrived whole.
    std::int32_t status = 0;
    platform::TransferReport report;
    WebObjectRequestOptions options;
    options.status = &status;
    options.transfer.cancel = &cancel;
    options.transfer.bodySink = sink;
    options.transfer.maxBodyBytes = kMaxMediaBytes;
    options.transferReport = &report;
    WebObjectRequest(address, options);
    MediaResult media;
    media.status = report.tooLarge ? 0 : status;
    media.framing = report.framing;
    media.cancelled = report.cancelled;
    return media;
  }
};

}  // namespace

WatchNet& realWatchNet() {
  static RequestWatchNet net;
  return net;
}

}  // namespace lirabel
