/*
 * Adapts the WebObjectRequest and WebSessionRequest routines to the WatchNet interface and hands
 * out one process-wide instance through realWatchNet(). The homepage and work page come back
 * exactly as those routines return them. The media fetch also asks for the HTTP status and the
 * response header lines, works out the body's framing from the headers, and passes the body to the
 * sink before it reports the status. None of the three fetches reads its cancel flag.
 */
#include "app/watch_net.h"

#include <cstdint>

#include "web/header_cookie.h"
#include "web/web_object_request.h"
#include "web/web_session_request.h"

namespace lirabel {
namespace {

constexpr std::string_view kContentLengthName = "Content-Length";
constexpr std::string_view kTransferEncodingName = "Transfer-Encoding";
constexpr std::string_view kChunkedCoding = "chunked";

// How the body of a response with these header lines was delimited.
BodyFraming framingOf(const Text& responseHeaders) {
  // Framing stays close-delimited unless a header says otherwise; headers with only a Content-Type
  // give kClose.
  BodyFraming framing = BodyFraming::kClose;
  for (const Text& line : splitText(responseHeaders, kCrLf)) {
    const Text name = headerName(line);
    // A chunked Transfer-Encoding returns at once, while a Content-Length only sets the default,
    // so chunked wins whichever line comes first.
    if (compareText(name, kTransferEncodingName, false) == 0 &&
        findText(headerValue(line), kChunkedCoding, 1, true) >= 1) {
      return BodyFraming::kChunked;
    }
    if (compareText(name, kContentLengthName, false) == 0) {
      framing = BodyFraming::kLength;
    }
  }
  return framing;
}

class RequestWatchNet final : public WatchNet {
 public:
  Bytes fetchHomepage(const Text& address, const CancelFlag&) override {
    return WebObjectRequest(address);
  }

  Text fetchWorkPage(const Text& link, const CancelFlag&) override {
    return WebSessionRequest(link);
  }

  MediaResult fetchMedia(const Text& address, const MediaSink& sink,
                         const CancelFlag&) override {
    // The status and the framing tell an error page or a cut body from the
    // media itself.
    std::int32_t status = 0;
    Text responseHeaders;
    WebObjectRequestOptions options;
    options.status = &status;
    options.responseHeaders = &responseHeaders;
    const Bytes body = WebObjectRequest(address, options);
    MediaResult media;
    media.framing = framingOf(responseHeaders);
    // The status is kept only when an answer came and the sink took the whole body (or there was
    // none). A zero status or a refusing sink leaves media.status unset, so the caller cannot tell
    // a sink failure from no answer.
    if (status != 0 && (body.empty() || sink(body.data(), body.size()))) {
      media.status = status;
    }
    return media;
  }
};

}  // namespace

WatchNet& realWatchNet() {
  // A function-local static, built on the first call and the same object on every call after.
  static RequestWatchNet net;
  return net;
}

}  // namespace lirabel
