#include "platform/http_request_component.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "platform/http_transport.h"

namespace lirabel::platform {

namespace {

// The Windows component's own limits, in force until setTimeouts is called:
// 60 s to connect, 30 s without a byte moving.
constexpr int kDefaultConnectTimeoutMs = 60000;
constexpr int kDefaultIdleTimeoutMs = 30000;

// A header name (and a method) is one token: no controls, blanks, colons or
// DEL.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == ':' || c == 0x7f) return false;
  }
  return true;
}

class TransportRequest final : public HttpRequestComponent {
 public:
  void setTimeouts(int resolveMs, int connectMs, int sendMs,
                   int receiveMs) override {
    connectTimeoutMs_ = std::max({resolveMs, connectMs, 0});
    idleTimeoutMs_ = std::max({sendMs, receiveMs, 0});
  }

  void setProxy(int setting, std::string_view proxy) override {
    // There is no system-wide proxy set-up to fall back on: every setting
    // but the named one goes direct.
    if (setting == kProxySettingNamed && !proxy.empty()) {
      proxy_.assign(proxy);
    } else {
      proxy_.clear();
    }
  }

  void open(std::string_view method, std::string_view url,
            bool async) override {
    headerLines_.clear();
    control_ = {};
    clearResponse();
    opened_ = !async && isToken(method) && !url.empty();
    method_.assign(method);
    url_.assign(url);
  }

  void setOption(int index, int value) override {
    if (index == kOptionEnableRedirects) followRedirects_ = value != 0;
    // kOptionSslErrorIgnoreFlags is accepted and deliberately has no effect:
    // turning certificate checks off would let anyone on the path pose as
    // the server, and everything the tool saves comes from that connection.
    // The transport always verifies certificates and host names.
  }

  void setRequestHeader(std::string_view name,
                        std::string_view value) override {
    if (!opened_ || !isToken(name)) return;
    std::string line(name);
    line += ": ";
    line += value;
    // A value must not be able to start a header line of its own.
    if (headerLineAllowed(line)) headerLines_.push_back(std::move(line));
  }

  void send(std::string_view text) override {
    // The local code page bytes go out as they are: no caller sends a text
    // body, and there is no charset on the wire to convert to.
    perform({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  void send(const std::vector<std::uint8_t>& bytes) override { perform(bytes); }

  void setTransferControl(TransferControl control) override {
    control_ = std::move(control);
  }

  TransferReport transferReport() const override { return report_; }

  std::vector<std::uint8_t> takeResponseBody() override {
    return std::exchange(body_, {});
  }

  std::string getAllResponseHeaders() const override {
    std::string all;
    for (const std::string& line : responseHeaderLines_) {
      if (!all.empty()) all += "\r\n";
      all += line;
    }
    return all;
  }

  int status() const override { return status_; }

 private:
  void clearResponse() {
    body_ = {};
    responseHeaderLines_.clear();
    status_ = 0;
    report_ = {};
  }

  void perform(std::span<const std::uint8_t> body) {
    clearResponse();
    if (!opened_) return;
    HttpTransportRequest request;
    request.method = method_;
    request.url = url_;
    request.headerLines = headerLines_;
    request.body = body;
    request.connectTimeout = std::chrono::milliseconds(connectTimeoutMs_);
    request.idleTimeout = std::chrono::milliseconds(idleTimeoutMs_);
    request.proxy = proxy_;
    request.followRedirects = followRedirects_;
    request.control = control_;
    HttpTransportResult result = performHttpTransport(request);
    report_ = result.report;
    if (!result.ok()) return;  // a failed send leaves nothing behind
    body_ = std::move(result.body);
    responseHeaderLines_ = std::move(result.headerLines);
    status_ = result.status;
  }

  bool opened_ = false;
  std::string method_;
  std::string url_;
  std::string proxy_;
  bool followRedirects_ = true;
  int connectTimeoutMs_ = kDefaultConnectTimeoutMs;
  int idleTimeoutMs_ = kDefaultIdleTimeoutMs;
  std::vector<std::string> headerLines_;  // "Name: value", in order
  TransferControl control_;

  std::vector<std::uint8_t> body_;
  std::vector<std::string> responseHeaderLines_;
  int status_ = 0;
  TransferReport report_;
};

}  // namespace

std::unique_ptr<HttpRequestComponent> createHttpRequestComponent(
    std::string_view name) {
  if (name != kHttpRequestComponentName || !httpTransportAvailable()) {
    return nullptr;
  }
  return std::make_unique<TransportRequest>();
}

}  // namespace lirabel::platform
