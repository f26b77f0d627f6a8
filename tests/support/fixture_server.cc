/*
 * Drives the Python fixture script over a line protocol: each command is one JSON object written
 * to the child's standard input, and each reply is read back from its standard output a line at a
 * time, with any bytes past a newline kept in buffered_ for the next readLine. Responses are
 * turned into JSON with their bytes carried as Base64, and recorded requests come back as Base64
 * lines that parseRequest splits into request line, header lines and body. The constructor must
 * read the "PORT n" line before any command is sent, since it takes the first reply line as that
 * announcement.
 */
#include "tests/support/fixture_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

// Passed unchanged to the child, so the script inherits the test's whole environment.
extern char** environ;

namespace lirabel::testing {

namespace {

// The script path comes from a build-time macro and is the first argument to python3.
constexpr char kScript[] = LIRABEL_FIXTURE_SERVER_SCRIPT;
// A character's index here is its 6-bit value, which the decoder gets by pointer difference from
// strchr.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string jsonString(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Only ASCII reaches here in practice (names); keep it lossless.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Returns nullptr for kNone, which responseJson takes as leaving the "fault" key out.
const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kResetAfterHeaders:
      return "reset_after_headers";
    case Fault::kCloseBeforeResponse:
      return "close_before_response";
    case Fault::kStallAfterHeaders:
      return "stall_after_headers";
    case Fault::kResetBeforeBody:
      return "reset_before_body";
    case Fault::kNone:
      break;
  }
  return nullptr;
}

// Every field is written each time except fault and raw, which appear only when set; doubles go
// through std::to_string, so 0.25 is sent as 0.250000.
std::string responseJson(const FixtureResponse& r) {
  std::string json = "{\"status\":" + std::to_string(r.status) +
                     ",\"reason\":" + jsonString(r.reason) + ",\"headers\":[";
  for (size_t i = 0; i < r.headers.size(); ++i) {
    if (i) json += ",";
    json += "[" + jsonString(r.headers[i].first) + "," +
            jsonString(r.headers[i].second) + "]";
  }
  // Base64 lets any bytes in the body survive the single JSON line.
  json += "],\"body_b64\":\"" + base64EncodeForTest(r.body) + "\"";
  json += ",\"body_repeat\":" + std::to_string(r.bodyRepeat);
  json += std::string(",\"content_length\":") +
          (r.contentLength ? "true" : "false");
  json += std::string(",\"chunked\":") + (r.chunked ? "true" : "false");
  json += std::string(",\"endless\":") + (r.endless ? "true" : "false");
  json += ",\"delay\":" + std::to_string(r.delaySeconds);
  json += ",\"repeat_interval\":" + std::to_string(r.repeatIntervalSeconds);
  json += ",\"stall_seconds\":" + std::to_string(r.stallSeconds);
  if (const char* fault = faultName(r.fault)) {
    json += std::string(",\"fault\":\"") + fault + "\"";
  }
  if (!r.raw.empty()) {
    json += ",\"raw_b64\":\"" + base64EncodeForTest(r.raw) + "\"";
  }
  return json + "}";
}

// Splits at the first CR LF CR LF: "GET / HTTP/1.1\r\nA: 1\r\n\r\nxy" gives requestLine "GET /
// HTTP/1.1", headerLines {"A: 1"} and body "xy"; with no blank line the whole text is head and
// body stays empty.
RecordedRequest parseRequest(std::string raw) {
  RecordedRequest request;
  request.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  if (end != std::string::npos) request.body = raw.substr(end + 4);
  size_t start = 0;
  bool first = true;
  // The <= keeps an empty head from being skipped: it yields one empty requestLine and no header
  // lines.
  while (start <= head.size()) {
    size_t next = head.find("\r\n", start);
    std::string line = head.substr(
        start, next == std::string::npos ? std::string::npos : next - start);
    if (first) {
      request.requestLine = line;
      first = false;
    } else {
      request.headerLines.push_back(line);
    }
    if (next == std::string::npos) break;
    start = next + 2;
  }
  return request;
}

}  // namespace

FixtureResponse okResponse(std::string body) {
  FixtureResponse response;
  response.body = std::move(body);
  return response;
}

// Matches only when the first colon sits exactly name.size() bytes in, so "host" finds "Host: x"
// but not "Hostname: x" or "Host : x"; leading spaces of the value are dropped, trailing ones
// kept.
std::string RecordedRequest::header(const std::string& name) const {
  for (const std::string& line : headerLines) {
    size_t colon = line.find(':');
    if (colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return std::string();
}

FixtureServer::FixtureServer(std::vector<std::string> extraArgs) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 clears that
  // flag on the copies, so the child holds only those two.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("fixture server: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"python3", kScript};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawnp looks python3 up on PATH.
  int rc =
      posix_spawnp(&child_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so readLine sees end of file when the child exits instead
  // of blocking on its own open write end.
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (rc != 0) {
    child_ = -1;
    throw std::runtime_error("fixture server: cannot start python3");
  }
  // Blocks until the first line; throws if the child ends before printing one.
  std::string line = readLine();
  if (line.rfind("PORT ", 0) != 0) {
    throw std::runtime_error("fixture server: no port announced: " + line);
  }
  // "PORT 8080" gives 8080; a non-numeric rest makes std::stoi throw.
  port_ = std::stoi(line.substr(5));
}

FixtureServer::~FixtureServer() {
  if (toChild_ >= 0) close(toChild_);  // end of input makes the script quit
  if (child_ > 0) {
    // Stalled answers may keep daemon threads asleep; do not wait for them.
    kill(child_, SIGTERM);
    int status = 0;
    // Retrying on EINTR makes sure the child is reaped.
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fromChild_ >= 0) close(fromChild_);
}

std::string FixtureServer::url(const std::string& path,
                               const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns the line without its newline and keeps the rest: from "ok\n3\n" it returns "ok" and
// leaves "3\n" buffered; EINTR retries, end of file or an error throws.
std::string FixtureServer::readLine() {
  while (true) {
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    char chunk[65536];
    ssize_t n = read(fromChild_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fixture server: it went away");
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

// Loops over partial writes, then reads exactly one reply line; commands whose replies run longer
// read the rest themselves.
std::string FixtureServer::command(const std::string& json) {
  std::string line = json + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = write(toChild_, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fixture server: write failed");
    sent += static_cast<size_t>(n);
  }
  return readLine();
}

void FixtureServer::route(const std::string& path,
                          std::vector<FixtureResponse> responses) {
  std::string json =
      "{\"cmd\":\"route\",\"path\":" + jsonString(path) + ",\"responses\":[";
  for (size_t i = 0; i < responses.size(); ++i) {
    if (i) json += ",";
    json += responseJson(responses[i]);
  }
  json += "]}";
  // Any reply other than exactly "ok" counts as refused.
  if (command(json) != "ok") {
    throw std::runtime_error("fixture server: route refused for " + path);
  }
}

std::vector<RecordedRequest> FixtureServer::requests() {
  // The first reply line is the count; that many Base64 lines follow and are all read here, so the
  // next command's reply is not mistaken for a request.
  int count = std::stoi(command("{\"cmd\":\"requests\"}"));
  std::vector<RecordedRequest> result;
  for (int i = 0; i < count; ++i) {
    result.push_back(parseRequest(base64DecodeForTest(readLine())));
  }
  return result;
}

void FixtureServer::clearRequests() { command("{\"cmd\":\"clear\"}"); }

ConnectionCount FixtureServer::connections() {
  const std::string reply = command("{\"cmd\":\"connections\"}");
  ConnectionCount count;
  const std::size_t space = reply.find(' ');
  if (space == std::string::npos) {
    throw std::runtime_error("fixture server: bad connection count " + reply);
  }
  // A reply of "2 3" gives open 2 and most 3.
  count.open = std::stoi(reply.substr(0, space));
  count.most = std::stoi(reply.substr(space + 1));
  return count;
}

// Encodes whole 3-byte groups, then pads one or two leftover bytes with '=': "hello" becomes
// "aGVs" plus "bG8=", and "a" becomes "YQ==".
std::string base64EncodeForTest(const std::string& data) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Skips '=' and any character outside the alphabet, collects 6 bits per character and emits a byte
// whenever 8 are held: "YQ==" yields 97 ('a') and drops the 4 leftover bits.
std::string base64DecodeForTest(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::strchr(kBase64Alphabet, c);
    // The '\0' test is needed because strchr finds the terminator for it, which would read as
    // value 64.
    if (c == '=' || c == '\0' || p == nullptr) continue;
    value = (value << 6) | static_cast<unsigned>(p - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace lirabel::testing
