// The three fetches of the watch, behind one interface: the homepage and the
// media with the request profile of WebObjectRequest, the work page through
// WebSessionRequest. realWatchNet() makes the real requests; tests put in
// fakes that fail on demand.
//
// Every fetch watches a cancel flag that another thread may set: the fetch
// then gives up at once and reports nothing. The fetches run on the watch's
// own thread; realWatchNet() keeps no state, so it may serve any thread.
#ifndef LIRABEL_WATCH_NET_H_
#define LIRABEL_WATCH_NET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "text/text.h"
#include "watch/media_check.h"

namespace lirabel {

// Set from another thread to make the fetches that watch it give up.
using CancelFlag = std::atomic<bool>;

// Takes the media's bytes as they arrive; false stops the transfer.
using MediaSink =
    std::function<bool(const std::uint8_t* data, std::size_t size)>;

struct MediaResult {
  // The HTTP status of an answer that arrived whole; 0 when the transfer
  // failed, was cancelled or the sink refused the bytes.
  int status = 0;
  BodyFraming framing = BodyFraming::kContentLength;
  bool cancelled = false;
};

class WatchNet {
 public:
  virtual ~WatchNet() = default;
  // The homepage body; empty when the fetch failed or was cancelled.
  virtual Bytes fetchHomepage(const Text& address,
                              const CancelFlag& cancel) = 0;
  // The work page as local text; empty when the fetch failed or was
  // cancelled.
  virtual Text fetchWorkPage(const Text& link, const CancelFlag& cancel) = 0;
  // Streams the media at address into sink. A body past 4 GiB, announced
  // or received, fails the transfer.
  virtual MediaResult fetchMedia(const Text& address, const MediaSink& sink,
                                 const CancelFlag& cancel) = 0;
};

WatchNet& realWatchNet();

}  // namespace lirabel

#endif  // LIRABEL_WATCH_NET_H_
