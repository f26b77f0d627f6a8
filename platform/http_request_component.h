// The HTTP request component: one object that prepares, sends and receives
// one HTTP or HTTPS request at a time, with the operations of the Windows
// component "WinHttp.WinHttpRequest.5.1" that the request routines need. It
// is a thin adapter: the exchange itself runs through the HTTP transport
// (platform/http_transport.h), which decides what goes on the wire.
//
// A caller creates an object by name (createHttpRequestComponent), then calls
// setTimeouts / setProxy / open / setOption / setRequestHeader in that order,
// then send, then reads the response. No operation reports failure: a failing
// call has no effect and a failed read yields an empty value. The object owns
// the settings and the response of its latest request; the response body
// belongs to it until the caller takes it out. One thread at a time may use
// an object.
#ifndef LIRABEL_PLATFORM_HTTP_REQUEST_COMPONENT_H_
#define LIRABEL_PLATFORM_HTTP_REQUEST_COMPONENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_transport.h"

namespace lirabel::platform {

// The name the request routines create their object by.
inline constexpr std::string_view kHttpRequestComponentName =
    "WinHttp.WinHttpRequest.5.1";

// "SetProxy" setting: use the named proxy server.
inline constexpr int kProxySettingNamed = 2;
// "Option" index: follow redirects (0 returns the redirect response itself).
inline constexpr int kOptionEnableRedirects = 6;
// "Option" index: certificate errors to ignore, and the value the request
// routines write to it: untrusted authority (0x0100), wrong usage (0x0200),
// host name mismatch (0x1000), expired (0x2000).
inline constexpr int kOptionSslErrorIgnoreFlags = 4;
inline constexpr int kSslErrorIgnoreFlagsCommon = 0x3300;

class HttpRequestComponent {
 public:
  virtual ~HttpRequestComponent() = default;

  // Name resolution and connection together bound the connect phase (the
  // larger of the two counts); sending and receiving bound the time without
  // any byte moving (the larger of the two counts). Milliseconds; 0 or less
  // means no limit. The whole transfer is never capped. Until this is
  // called, 60 s bound the connect phase and 30 s the idle time.
  virtual void setTimeouts(int resolveMs, int connectMs, int sendMs,
                           int receiveMs) = 0;
  virtual void setProxy(int setting, std::string_view proxy) = 0;
  // Prepares a request and forgets the headers and the response of the one
  // before. Only synchronous use exists; async true makes the call fail.
  virtual void open(std::string_view method, std::string_view url,
                    bool async = false) = 0;
  virtual void setOption(int index, int value) = 0;
  // An empty name, or a name or value with CR or LF, has no effect.
  virtual void setRequestHeader(std::string_view name,
                                std::string_view value) = 0;
  // Returns when the whole response has arrived or the request failed; after
  // a failure body, headers and status are empty.
  virtual void send(std::string_view text) = 0;
  virtual void send(const std::vector<std::uint8_t>& bytes) = 0;

  // Beyond the Windows component: a cancel flag, a body limit and a sink
  // for the next send; open() clears them. With a sink, takeResponseBody()
  // stays empty.
  virtual void setTransferControl(TransferControl control) = 0;
  // How the last send ended, beyond its status.
  virtual TransferReport transferReport() const = 0;

  // Hands the received body out without copying it; the object's body is
  // empty afterwards.
  virtual std::vector<std::uint8_t> takeResponseBody() = 0;
  // "name: value" lines separated by CR LF, one line per received header
  // line (so a repeated header gives several lines), without the status
  // line; after followed redirects, only the final response's headers.
  virtual std::string getAllResponseHeaders() const = 0;
  virtual int status() const = 0;
};

// Makes an object by its component name; nullptr when the name is unknown or
// the library cannot make one.
std::unique_ptr<HttpRequestComponent> createHttpRequestComponent(
    std::string_view name);

// How a request routine makes its object; tests hand in their own to make
// creation fail or to hand out a fake.
using HttpRequestComponentFactory =
    std::function<std::unique_ptr<HttpRequestComponent>(std::string_view)>;

}  // namespace lirabel::platform

#endif  // LIRABEL_PLATFORM_HTTP_REQUEST_COMPONENT_H_
