// The embedded HTTP server against real clients on the loopback: libcurl for
// what a browser would do, and plain sockets for what a hostile client does
// byte by byte (raw targets, a thousand connections, a dripped header, a
// flood). 127.0.0.2 and the other 127.0.0.x are other client addresses on
// Linux's loopback; every connection goes to the server on 127.0.0.1.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl_handles.h"
#include "platform/process_limits.h"
#include "tests/support/scratch_folder.h"

namespace lirabel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Seconds = std::chrono::duration<double>;

// What "at once" allows on a loaded machine with sanitizers.
constexpr milliseconds kPrompt{5000};
// Descriptors the limit tests hold: both ends of some 1,100 connections.
constexpr std::uint64_t kDescriptorsNeeded = 3000;
// The headers the page will set on every answer.
const HttpHeaders kPageHeaders = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"}};

// Waits until done() holds, looking every few milliseconds.
bool waitUntil(const std::function<bool()>& done, milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// ---------------------------------------------------------------------------
// A plain socket client, connected from a loopback address of its choice.

class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& from = "127.0.0.1") {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) !=
            0) {
      return;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&server),
                  sizeof server) != 0) {
      return;
    }
    fd_ = std::move(fd);
  }

  bool connected() const { return static_cast<bool>(fd_); }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n =
          ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until what came holds marker; false when the connection ended or
  // limit passed first.
  bool readUntil(std::string_view marker, milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (in_.find(marker) == std::string::npos) {
      if (!readSome(until)) return false;
    }
    return true;
  }

  // True when the server closed the connection within limit.
  bool closedWithin(milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (!ended_) {
      if (!readSome(until) && !ended_) return false;
    }
    return true;
  }

  // One whole answer with a Content-Length body: its status, or 0.
  int readResponse(milliseconds limit = kPrompt) {
    if (!readUntil("\r\n\r\n", limit)) return 0;
    const std::size_t headEnd = in_.find("\r\n\r\n") + 4;
    head_ = in_.substr(0, headEnd);
    std::size_t length = 0;
    const std::size_t at = lowerHead().find("\r\ncontent-length:");
    if (at != std::string::npos) {
      length = std::stoul(head_.substr(at + 17));
    }
    const Clock::time_point until = Clock::now() + limit;
    while (in_.size() < headEnd + length) {
      if (!readSome(until)) return 0;
    }
    body_ = in_.substr(headEnd, length);
    in_.erase(0, headEnd + length);
    return statusOf(head_);
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }
  const std::string& received() const { return in_; }
  void close() { fd_.reset(); }

  static int statusOf(const std::string& head) {
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return 0;
    return std::atoi(head.c_str() + 9);
  }

 private:
  std::string lowerHead() const {
    std::string lower = head_;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    return lower;
  }

  bool readSome(Clock::time_point until) {
    if (ended_ || !fd_) return false;
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd polled{fd_.get(), POLLIN, 0};
    if (::poll(&polled, 1,
               static_cast<int>(std::max<long long>(0, left.count()))) <= 0) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string in_;
  std::string head_;
  std::string body_;
  bool ended_ = false;
};

std::string getRequest(const std::string& target,
                       const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One GET on a new connection; the status, or 0.
int statusOfGet(std::uint16_t port, const std::string& target,
                const std::string& from = "127.0.0.1") {
  RawClient client(port, from);
  if (!client.send(getRequest(target))) return 0;
  return client.readResponse();
}

// ---------------------------------------------------------------------------
// libcurl as the browser.

struct Fetched {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  CURLcode code = CURLE_OK;
};

Fetched fetch(const std::string& url, const std::vector<std::string>& lines,
              bool head = false) {
  Fetched fetched;
  CurlEasy curl(curl_easy_init());
  CurlHeaderList list;
  for (const std::string& line : lines) EXPECT_TRUE(list.append(line));
  const auto onBody = +[](char* data, std::size_t, std::size_t n, void* cls) {
    static_cast<Fetched*>(cls)->body.append(data, n);
    return n;
  };
  const auto onHeader = +[](char* data, std::size_t, std::size_t n, void* cls) {
    const std::string line(data, n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      static_cast<Fetched*>(cls)->headers[name] = value;
    }
    return n;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &fetched);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (head) curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  fetched.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
  return fetched;
}

std::string urlOf(const HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::unique_ptr<HttpServer> startServer(const HttpServerOptions& options,
                                        HttpHandler handler) {
  HttpServer::Started started = HttpServer::start(options, std::move(handler));
  EXPECT_TRUE(started.server != nullptr) << started.error;
  return std::move(started.server);
}

HttpResponse plain(int status, std::string body) {
  return HttpResponse::text(status, "text/plain; charset=utf-8",
                            std::move(body));
}

// The streams a test server has opened, and how many have closed.
class StreamHub {
 public:
  HttpResponse open() {
    return HttpResponse::eventStream(
        [this](std::shared_ptr<EventStream> stream) {
          stream->send(": open\n\n");
          std::lock_guard lock(mutex_);
          streams_.push_back(std::move(stream));
        },
        [this] { ++closed_; });
  }
  std::vector<std::shared_ptr<EventStream>> streams() {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  std::size_t opened() {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }
  int closed() const { return closed_; }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<EventStream>> streams_;
  std::atomic<int> closed_{0};
};

// Opens an event stream on a raw connection and reads its first comment.
bool openRawStream(RawClient& client) {
  return client.send(getRequest("/events")) &&
         client.readUntil(": open\n\n", kPrompt);
}

// The server's threads by id: MHD's, and our hang-up watcher. Told by name,
// since a sanitizer's runtime may start a thread of its own at any time.
std::set<std::string> serverThreadIds() {
  std::set<std::string> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return ids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name +
                       "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("MHD-", 0) == 0 || name == kHangupWatcherThreadName) {
      ids.insert(entry->d_name);
    }
  }
  ::closedir(tasks);
  return ids;
}

// Voluntary and involuntary context switches of these threads together.
long contextSwitches(const std::set<std::string>& ids) {
  long total = 0;
  for (const std::string& id : ids) {
    std::ifstream status("/proc/self/task/" + id + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(curlReady());
    openFileLimit_ = raiseOpenFileLimit();
  }
  // The limit tests need descriptors for both ends of every connection.
  bool enoughDescriptors() const {
    return openFileLimit_ >= kDescriptorsNeeded;
  }
  static std::uint64_t openFileLimit_;
};
std::uint64_t HttpServerTest::openFileLimit_ = 0;

// ---------------------------------------------------------------------------

TEST(ByteRangeTest, DecidesAsRfc9110Says) {
  using Kind = ByteRangeDecision::Kind;
  constexpr Kind kWhole = Kind::kWhole;
  constexpr Kind kPart = Kind::kPart;
  constexpr Kind kNone = Kind::kUnsatisfiable;
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      // No header: the whole file.
      {"", 1000, kWhole, 0, 0},
      // From the start to the end: all of it, as a part.
      {"bytes=0-", 1000, kPart, 0, 1000},
      {"bytes=5-9", 1000, kPart, 5, 5},
      {"bytes=0-0", 1000, kPart, 0, 1},
      // The last 500 bytes.
      {"bytes=-500", 1000, kPart, 500, 500},
      // A suffix longer than the file is the whole file.
      {"bytes=-500", 100, kPart, 0, 100},
      // A last byte past the end is clipped to it.
      {"bytes=990-5000", 1000, kPart, 990, 10},
      {"bytes=999-", 1000, kPart, 999, 1},
      // Starting at or past the end: nothing of it is there.
      {"bytes=1000-", 1000, kNone, 0, 0},
      {"bytes=5000-6000", 1000, kNone, 0, 0},
      // A suffix of no bytes names none.
      {"bytes=-0", 1000, kNone, 0, 0},
      // Several ranges are answered whole.
      {"bytes=0-1,5-6", 1000, kWhole, 0, 0},
      {"bytes=0-,0-,0-,0-", 1000, kWhole, 0, 0},
      // Garbage in the bytes unit: 416.
      {"bytes=abc", 1000, kNone, 0, 0},
      {"bytes=", 1000, kNone, 0, 0},
      {"bytes=5", 1000, kNone, 0, 0},
      {"bytes=9-5", 1000, kNone, 0, 0},
      {"bytes=--5", 1000, kNone, 0, 0},
      {"bytes=0x10-", 1000, kNone, 0, 0},
      {"bytes=+1-2", 1000, kNone, 0, 0},
      {"bytes=1 -2", 1000, kNone, 0, 0},
      {"bytes=,,", 1000, kNone, 0, 0},
      // A unit this server does not know, or none: ignored.
      {"items=0-5", 1000, kWhole, 0, 0},
      {"0-5", 1000, kWhole, 0, 0},
      {"bytes 0-5", 1000, kWhole, 0, 0},
      // The unit is case-insensitive; blanks around list elements and empty
      // elements are allowed.
      {"BYTES=0-4", 1000, kPart, 0, 5},
      {" bytes= 2-3 ,", 1000, kPart, 2, 2},
      // Numbers past 64 bits: a first byte beyond any file, a last byte at
      // the end, a suffix of all of it.
      {"bytes=18446744073709551616-", 1000, kNone, 0, 0},
      {"bytes=0-99999999999999999999999", 1000, kPart, 0, 1000},
      {"bytes=-99999999999999999999999", 1000, kPart, 0, 1000},
      // An empty file has no part to name: always whole.
      {"bytes=0-", 0, kWhole, 0, 0},
      {"bytes=-5", 0, kWhole, 0, 0},
  };
  for (const Case& c : cases) {
    const ByteRangeDecision decision = decideByteRange(c.header, c.size);
    EXPECT_EQ(decision.kind, c.kind) << "\"" << c.header << "\" of " << c.size;
    if (c.kind == kPart) {
      EXPECT_EQ(decision.first, c.first) << c.header;
      EXPECT_EQ(decision.length, c.length) << c.header;
    }
  }
}

TEST_F(HttpServerTest, AnswersFromMemoryWithTheCallersHeaders) {
  HttpServerOptions options;
  options.commonHeaders = kPageHeaders;
  auto server = startServer(options, [](const HttpRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") {
      return plain(405, "Method not allowed.\n");
    }
    if (request.path == "/list") {
      HttpResponse response =
          HttpResponse::text(200, "application/json", "[1,2,3]");
      // The handler's own header wins over the common one of that name.
      response.headers.emplace_back("Cache-Control", "max-age=5");
      response.headers.emplace_back("X-Extra", "yes");
      return response;
    }
    return plain(404, "Not found.\n");
  });
  ASSERT_TRUE(server);

  Fetched list = fetch(urlOf(*server, "/list"), {});
  EXPECT_EQ(list.code, CURLE_OK);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[1,2,3]");
  EXPECT_EQ(list.headers["content-type"], "application/json");
  EXPECT_EQ(list.headers["cache-control"], "max-age=5");
  EXPECT_EQ(list.headers["x-extra"], "yes");
  EXPECT_EQ(list.headers["content-security-policy"], "default-src 'self'");
  EXPECT_EQ(list.headers["x-content-type-options"], "nosniff");

  // The handler's refusals go out as it made them, with the page's headers.
  Fetched missing = fetch(urlOf(*server, "/nothing"), {});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["cache-control"], "no-store");
  RawClient client(server->port());
  ASSERT_TRUE(client.send("DELETE /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.readResponse(), 405);
}

TEST_F(HttpServerTest, HandlerSeesTheRawTargetAndEveryHeader) {
  std::mutex mutex;
  std::vector<HttpRequest> seen;
  auto server = startServer({}, [&](const HttpRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return plain(404, "Not found.\n");
  });
  ASSERT_TRUE(server);

  // Each target reaches the handler byte for byte, so that an encoded "/",
  // an encoded NUL or a dot segment can be refused there.
  const std::vector<std::string> targets = {
      "/audio/a%2Fb.m4a",       "/audio/%00.m4a", "/audio/../../etc/passwd",
      "/audio/%2e%2e/x",        "/a/./b//c",      "*",
      "http://other.example/x", "/%zz%",          "/a%20b%E4%BD%A0"};
  for (const std::string& target : targets) {
    EXPECT_EQ(statusOfGet(server->port(), target), 404) << target;
  }
  // A raw NUL is no part of any HTTP target: MHD cuts the target there, and
  // what follows it never reaches the handler.
  RawClient nul(server->port());
  ASSERT_TRUE(
      nul.send(std::string("GET /audio/a.m4a\0/../../etc/passwd "
                           "HTTP/1.1\r\nHost: x\r\n\r\n",
                           56)));
  EXPECT_EQ(nul.readResponse(), 404);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), targets.size() + 1);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(seen[i].path, targets[i]);
      EXPECT_EQ(seen[i].method, "GET");
      EXPECT_EQ(seen[i].peerAddress, "127.0.0.1");
    }
    EXPECT_EQ(seen.back().path, "/audio/a.m4a");
    seen.clear();
  }

  // The query: raw, and its arguments as MHD decoded them.
  RawClient client(server->port(), "127.0.0.2");
  ASSERT_TRUE(client.send(
      "GET /list?singer=%E6%AD%8C+1&path=a%2Fb%00c&flag HTTP/1.1\r\n"
      "Host: 127.0.0.1\r\n"
      "Cookie: session=abc; theme=dark\r\n"
      "Range: bytes=0-99\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n"
      "X-Twice: one\r\n"
      "x-twice: two\r\n"
      "\r\n"));
  EXPECT_EQ(client.readResponse(), 404);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  const HttpRequest& request = seen.front();
  EXPECT_EQ(request.path, "/list");
  EXPECT_EQ(request.query, "singer=%E6%AD%8C+1&path=a%2Fb%00c&flag");
  EXPECT_EQ(request.argument("singer"), "\xE6\xAD\x8C 1");
  EXPECT_EQ(request.argument("path"), std::string_view("a/b\0c", 5));
  EXPECT_EQ(request.argument("flag"), "");
  EXPECT_EQ(request.header("cookie"), "session=abc; theme=dark");
  EXPECT_EQ(request.header("RANGE"), "bytes=0-99");
  EXPECT_EQ(request.header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(request.peerAddress, "127.0.0.2");
  // Header lines in wire order, both of a repeated name.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Cookie", "Range",
                                      "Authorization", "X-Twice", "x-twice"}));
}

TEST_F(HttpServerTest, ServesAFileWholeOrByTheRangeAsked) {
  lirabel::testing::ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::string content;
  for (int i = 0; i < 1000; ++i) {
    content.push_back(static_cast<char>('a' + i % 26));
  }
  folder.write("saved.m4a", content);
  const std::string path = folder.path() + "/saved.m4a";
  const std::string fifoPath = folder.path() + "/fifo.m4a";
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);

  HttpServerOptions options;
  options.commonHeaders = kPageHeaders;
  auto server = startServer(options, [&](const HttpRequest& request) {
    if (request.path == "/fifo") {
      // Opened without waiting for a writer; reading it would wait forever.
      return HttpResponse::file(
          UniqueFd(::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          "audio/mp4");
    }
    return HttpResponse::file(
        UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), "audio/mp4");
  });
  ASSERT_TRUE(server);

  struct Case {
    const char* range;  // the Range header, or nothing
    const char* extra;  // one more header line, or nothing
    long status;
    const char* contentRange;  // expected, or "" for none
    std::size_t first;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, 200, "", 0, 1000},
      {"bytes=0-", nullptr, 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=5-9", nullptr, 206, "bytes 5-9/1000", 5, 5},
      {"bytes=-500", nullptr, 206, "bytes 500-999/1000", 500, 500},
      {"bytes=990-5000", nullptr, 206, "bytes 990-999/1000", 990, 10},
      // Past the end: 416 and the size.
      {"bytes=1000-", nullptr, 416, "bytes */1000", 0, 0},
      {"bytes=banana", nullptr, 416, "bytes */1000", 0, 0},
      // Several ranges: the whole file.
      {"bytes=0-1,5-6", nullptr, 200, "", 0, 1000},
      // An unknown unit is ignored.
      {"pages=1-2", nullptr, 200, "", 0, 1000},
      // If-Range cannot be checked without validators: whole.
      {"bytes=5-9", "If-Range: \"x\"", 200, "", 0, 1000},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    if (c.range != nullptr) lines.push_back(std::string("Range: ") + c.range);
    if (c.extra != nullptr) lines.push_back(c.extra);
    Fetched got = fetch(urlOf(*server, "/saved.m4a"), lines);
    const std::string label = c.range != nullptr ? c.range : "(no range)";
    EXPECT_EQ(got.status, c.status) << label;
    EXPECT_EQ(got.headers["content-range"], c.contentRange) << label;
    EXPECT_EQ(got.headers["accept-ranges"], "bytes") << label;
    EXPECT_EQ(got.headers["content-security-policy"], "default-src 'self'")
        << label;
    if (c.status != 416) {
      EXPECT_EQ(got.headers["content-type"], "audio/mp4") << label;
      EXPECT_EQ(got.body, content.substr(c.first, c.length)) << label;
    }
  }

  // HEAD: the headers of the whole, no body; a range is for GET only.
  Fetched head =
      fetch(urlOf(*server, "/saved.m4a"), {"Range: bytes=5-9"}, /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "1000");
  EXPECT_TRUE(head.body.empty());

  // A FIFO is not read (it would hold the thread): 404, and the server
  // goes on.
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(fetch(urlOf(*server, "/fifo"), {}).status, 404);
  EXPECT_LT(Clock::now() - before, kPrompt);
  EXPECT_EQ(fetch(urlOf(*server, "/saved.m4a"), {}).status, 200);
}

TEST_F(HttpServerTest, EventStreamCarriesWhatIsSentFromAnyThread) {
  StreamHub hub;
  HttpServerOptions options;
  options.commonHeaders = kPageHeaders;
  auto server =
      startServer(options, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);

  // curl reads the stream until it has the second event, then hangs up.
  std::mutex mutex;
  std::string received;
  std::map<std::string, std::string> headers;
  std::thread reader([&] {
    CurlEasy curl(curl_easy_init());
    const std::string url = urlOf(*server, "/events");
    struct Context {
      std::mutex* mutex;
      std::string* received;
    } context{&mutex, &received};
    const auto onBody =
        +[](char* data, std::size_t, std::size_t n, void* cls) -> std::size_t {
      auto* context = static_cast<Context*>(cls);
      std::lock_guard lock(*context->mutex);
      context->received->append(data, n);
      // Returning less than was given makes curl end the transfer.
      return context->received->find("data: two\n\n") == std::string::npos ? n
                                                                           : 0;
    };
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_perform(curl.get());
    char* type = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type);
    std::lock_guard lock(mutex);
    headers["content-type"] = type != nullptr ? type : "";
  });

  ASSERT_TRUE(waitUntil([&] { return hub.opened() == 1; }, kPrompt));
  std::shared_ptr<EventStream> stream = hub.streams().front();
  EXPECT_EQ(server->load().eventStreams, 1u);
  // Quiet for a while: the stream waits suspended.
  std::this_thread::sleep_for(milliseconds(300));
  std::thread([&] { EXPECT_TRUE(stream->send("data: one\n\n")); }).join();
  std::thread([&] { EXPECT_TRUE(stream->send("data: two\n\n")); }).join();
  reader.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, ": open\n\ndata: one\n\ndata: two\n\n");
    EXPECT_EQ(headers["content-type"], "text/event-stream");
  }
  // The hang-up is learnt without anything being sent.
  EXPECT_TRUE(waitUntil([&] { return hub.closed() == 1; }, kPrompt));
  EXPECT_FALSE(stream->isOpen());
  EXPECT_FALSE(stream->send("data: three\n\n"));
  EXPECT_EQ(server->load().eventStreams, 0u);
}

TEST_F(HttpServerTest, EventStreamEndsCleanlyWhenTheCallerEndsIt) {
  StreamHub hub;
  auto server = startServer({}, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);
  std::thread ender([&] {
    ASSERT_TRUE(waitUntil([&] { return hub.opened() == 1; }, kPrompt));
    hub.streams().front()->send("data: last\n\n");
    hub.streams().front()->end();
  });
  // curl sees a whole chunked body that ends.
  const Fetched got = fetch(urlOf(*server, "/events"), {});
  ender.join();
  EXPECT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.body, ": open\n\ndata: last\n\n");
  EXPECT_TRUE(waitUntil([&] { return hub.closed() == 1; }, kPrompt));
}

TEST_F(HttpServerTest, HeadOfAnEventStreamIsTheHeaderAlone) {
  StreamHub hub;
  auto server = startServer({}, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);
  RawClient client(server->port());
  // Two HEADs on one connection: a body after the first would be read as
  // the second's answer.
  ASSERT_TRUE(
      client.send("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"
                  "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client.readResponse(), 200) << i << ": " << client.received();
    EXPECT_NE(client.head().find("Content-Type: text/event-stream\r\n"),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(hub.opened(), 0u);
}

TEST_F(HttpServerTest, QuietStreamOutlivesTheIdleTimeoutAnIdleClientDoesNot) {
  StreamHub hub;
  HttpServerOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  auto server =
      startServer(options, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);

  RawClient idle(server->port());
  RawClient quiet(server->port());
  ASSERT_TRUE(openRawStream(quiet));
  // A connection that sends nothing is closed by the idle time-out.
  EXPECT_TRUE(idle.closedWithin(milliseconds(4000)));
  // The stream has been quiet as long, and is still there.
  std::this_thread::sleep_for(milliseconds(1500));
  ASSERT_EQ(hub.opened(), 1u);
  EXPECT_TRUE(hub.streams().front()->send("data: late\n\n"));
  EXPECT_TRUE(quiet.readUntil("data: late\n\n", kPrompt));
  EXPECT_EQ(hub.closed(), 0);
}

TEST_F(HttpServerTest, ClientThatStopsReadingIsCutAtTheBacklog) {
  StreamHub hub;
  HttpServerOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  options.eventStreamBacklogBytes = 64 * 1024;
  auto server =
      startServer(options, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);
  RawClient stalled(server->port());
  ASSERT_TRUE(openRawStream(stalled));
  std::shared_ptr<EventStream> stream = hub.streams().front();

  // The client reads nothing more: the socket buffers fill, then the
  // backlog, and then the stream is ended rather than grown.
  const std::string event = "data: " + std::string(1000, 'x') + "\n\n";
  std::size_t sent = 0;
  while (stream->send(event)) {
    sent += event.size();
    ASSERT_LT(sent, 64u * 1024 * 1024) << "the backlog never filled";
  }
  EXPECT_FALSE(stream->isOpen());
  EXPECT_TRUE(waitUntil([&] { return hub.closed() == 1; }, kPrompt));
}

TEST_F(HttpServerTest, BadAnswersAndBodiesAreRefusedNeverCrash) {
  std::atomic<int> calls{0};
  auto server = startServer({}, [&](const HttpRequest& request) {
    ++calls;
    if (request.path == "/throw") throw std::runtime_error("handler failed");
    if (request.path == "/status") return plain(42, "no such status");
    HttpResponse response = plain(200, "fine");
    if (request.path == "/split") {
      // A header that would split the answer in two.
      response.headers.emplace_back("X-Name", "a\r\nSet-Cookie: evil=1");
    }
    if (request.path == "/name") response.headers.emplace_back("Bad Name", "v");
    if (request.path == "/nul") {
      response.headers.emplace_back("X-Nul", std::string("a\0b", 3));
    }
    return response;
  });
  ASSERT_TRUE(server);
  for (const char* target : {"/throw", "/status", "/split", "/name", "/nul"}) {
    Fetched got = fetch(urlOf(*server, target), {});
    EXPECT_EQ(got.status, 500) << target;
    EXPECT_EQ(got.headers.count("set-cookie"), 0u) << target;
  }
  // A request with a body is refused before the handler sees it.
  const int before = calls;
  RawClient poster(server->port());
  ASSERT_TRUE(poster.send(
      "POST /list HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(poster.readResponse(), 413);
  RawClient chunked(server->port());
  ASSERT_TRUE(chunked.send(
      "POST /list HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.readResponse(), 413);
  EXPECT_EQ(calls, before);
  // Bytes that are no HTTP at all get MHD's 400, and the server goes on.
  RawClient garbage(server->port());
  ASSERT_TRUE(
      garbage.send(std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11)));
  EXPECT_TRUE(garbage.closedWithin(kPrompt));
  EXPECT_EQ(fetch(urlOf(*server, "/fine"), {}).status, 200);
}

TEST_F(HttpServerTest, StartSaysWhyItCannotListen) {
  auto handler = [](const HttpRequest&) { return plain(200, "ok"); };
  auto first = startServer({}, handler);
  ASSERT_TRUE(first);
  const std::string name = "127.0.0.1:" + std::to_string(first->port());

  HttpServerOptions taken;
  taken.port = first->port();
  HttpServer::Started second = HttpServer::start(taken, handler);
  EXPECT_EQ(second.server, nullptr);
  EXPECT_EQ(second.error, "cannot listen on " + name + ": address in use");

  HttpServerOptions named;
  named.address = "localhost";
  EXPECT_EQ(HttpServer::start(named, handler).error,
            "cannot listen on \"localhost\": not a numeric IPv4 or IPv6 "
            "address");

  HttpServerOptions foreign;
  foreign.address = "192.0.2.1";  // documentation range: never this host's
  EXPECT_EQ(HttpServer::start(foreign, handler).error,
            "cannot listen on 192.0.2.1:0: the address is not one of this "
            "machine's");

  HttpServerOptions zero;
  zero.maxEventStreams = 0;
  EXPECT_EQ(HttpServer::start(zero, handler).error,
            "cannot listen on 127.0.0.1:0: maxEventStreams must be at least 1");

  HttpServerOptions badHeader;
  badHeader.commonHeaders = {{"X-Bad", "a\nb"}};
  EXPECT_FALSE(HttpServer::start(badHeader, handler).server);

  // An IPv6 address binds as well (nothing connects to it here).
  HttpServerOptions v6;
  v6.address = "::1";
  HttpServer::Started onV6 = HttpServer::start(v6, handler);
  if (onV6.server == nullptr) {
    EXPECT_NE(onV6.error.find("[::1]:0"), std::string::npos) << onV6.error;
  } else {
    EXPECT_NE(onV6.server->port(), 0);
  }
}

TEST_F(HttpServerTest, HeaderTooLargeIsRefusedAndOthersAreServed) {
  std::atomic<int> calls{0};
  auto server = startServer({}, [&](const HttpRequest&) {
    ++calls;
    return plain(200, "ok");
  });
  ASSERT_TRUE(server);
  RawClient big(server->port());
  const std::string cookie(2 * kDefaultConnectionMemoryBytes, 'c');
  // The server may close before it has read all of it.
  (void)big.send(getRequest("/", "Cookie: " + cookie + "\r\n"));
  const int status = big.readResponse();
  // MHD answers 431 (or closes); never the handler's 200.
  std::printf("a header of %zu bytes: status %d\n", cookie.size(), status);
  EXPECT_TRUE(status == 431 || status == 0) << big.head();
  EXPECT_TRUE(big.closedWithin(kPrompt));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(statusOfGet(server->port(), "/"), 200);
}

TEST_F(HttpServerTest, DrippedHeaderHoldsNoThread) {
  HttpServerOptions options;
  options.workerThreads = 1;  // one thread: were it held, all would wait
  auto server = startServer(options, [](const HttpRequest& request) {
    return plain(200, request.path);
  });
  ASSERT_TRUE(server);
  // The slow client sends its header a byte every 100 ms (about 4 s in all)
  // and is answered once it is complete.
  const std::string slowRequest = getRequest("/slow");
  std::atomic<std::size_t> dripped{0};
  std::atomic<int> slowStatus{0};
  std::thread drip([&] {
    RawClient slow(server->port(), "127.0.0.2");
    for (char c : slowRequest) {
      if (!slow.send(std::string_view(&c, 1))) return;
      ++dripped;
      std::this_thread::sleep_for(milliseconds(100));
    }
    slowStatus = slow.readResponse();
  });
  ASSERT_TRUE(waitUntil([&] { return dripped > 3; }, kPrompt));
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(statusOfGet(server->port(), "/fast"), 200) << i;
  }
  const std::size_t by = dripped;
  std::printf(
      "20 requests beside a dripped header: %.3f s, %zu of its %zu "
      "bytes sent by then\n",
      Seconds(Clock::now() - start).count(), by, slowRequest.size());
  // All were served while the dripped header was still coming.
  EXPECT_LT(by, slowRequest.size());
  drip.join();
  EXPECT_EQ(slowStatus, 200);
}

TEST_F(HttpServerTest, FloodFromOneAddressIsRefusedOthersAreServed) {
  HttpServerOptions options;
  options.requestBurstPerAddress = 5;
  options.requestsPerSecondPerAddress = 1;
  auto server =
      startServer(options, [](const HttpRequest&) { return plain(200, "ok"); });
  ASSERT_TRUE(server);
  int served = 0;
  int refused = 0;
  RawClient client(server->port());
  for (int i = 0; i < 30; ++i) {
    if (!client.connected()) client = RawClient(server->port());
    ASSERT_TRUE(client.send(getRequest("/"))) << i;
    const int status = client.readResponse();
    if (status == 200) ++served;
    if (status == 503) {
      ++refused;
      EXPECT_NE(client.head().find("Retry-After: 1"), std::string::npos);
      // A refused connection is closed.
      EXPECT_TRUE(client.closedWithin(kPrompt));
      client = RawClient(server->port());
    }
  }
  EXPECT_GE(served, 5);
  EXPECT_LE(served, 10);  // the burst, and what a few seconds refill
  EXPECT_EQ(served + refused, 30);
  // Another address has a bucket of its own.
  EXPECT_EQ(statusOfGet(server->port(), "/", "127.0.0.2"), 200);
}

TEST_F(HttpServerTest, ConnectionsPastTheLimitsAreAnswered503) {
  if (!enoughDescriptors()) {
    GTEST_SKIP() << "the open-file limit is " << openFileLimit_;
  }
  auto server =
      startServer({}, [](const HttpRequest&) { return plain(200, "ok"); });
  ASSERT_TRUE(server);

  // From one address: the default per-address limit, then 503 there while
  // another address is served.
  std::vector<RawClient> fromOne;
  for (unsigned i = 0; i < kDefaultMaxConnectionsPerAddress; ++i) {
    fromOne.emplace_back(server->port(), "127.0.0.3");
    ASSERT_TRUE(fromOne.back().connected()) << i;
  }
  ASSERT_TRUE(waitUntil(
      [&] {
        return server->load().connections == kDefaultMaxConnectionsPerAddress;
      },
      kPrompt));
  EXPECT_EQ(statusOfGet(server->port(), "/", "127.0.0.3"), 503);
  EXPECT_EQ(statusOfGet(server->port(), "/", "127.0.0.4"), 200);
  ASSERT_TRUE(fromOne.front().send(getRequest("/")));
  EXPECT_EQ(fromOne.front().readResponse(), 200);
  fromOne.clear();

  // In all: a thousand from many addresses, each within its own limit.
  std::vector<RawClient> clients;
  for (unsigned i = 0; i < kDefaultMaxConnections; ++i) {
    clients.emplace_back(server->port(),
                         "127.0.1." + std::to_string(1 + i / 50));
    ASSERT_TRUE(clients.back().connected()) << i;
  }
  ASSERT_TRUE(waitUntil(
      [&] { return server->load().connections == kDefaultMaxConnections; },
      kPrompt))
      << server->load().connections;
  RawClient extra(server->port(), "127.0.2.1");
  ASSERT_TRUE(extra.send(getRequest("/")));
  EXPECT_EQ(extra.readResponse(), 503);
  EXPECT_NE(extra.head().find("Connection: close"), std::string::npos);
  EXPECT_TRUE(extra.closedWithin(kPrompt));
  // The admitted ones are served all the while.
  ASSERT_TRUE(clients[500].send(getRequest("/")));
  EXPECT_EQ(clients[500].readResponse(), 200);
  // One goes, and a newcomer is served.
  clients.front().close();
  ASSERT_TRUE(waitUntil(
      [&] { return server->load().connections < kDefaultMaxConnections; },
      kPrompt));
  EXPECT_EQ(statusOfGet(server->port(), "/", "127.0.2.2"), 200);
}

TEST_F(HttpServerTest, StreamsPastTheirLimitAreAnswered503) {
  if (!enoughDescriptors()) {
    GTEST_SKIP() << "the open-file limit is " << openFileLimit_;
  }
  StreamHub hub;
  auto server = startServer({}, [&](const HttpRequest& request) {
    if (request.path == "/events") return hub.open();
    return plain(200, "ok");
  });
  ASSERT_TRUE(server);
  std::vector<RawClient> streams;
  for (unsigned i = 0; i < kDefaultMaxEventStreams; ++i) {
    streams.emplace_back(server->port(),
                         "127.0.3." + std::to_string(1 + i / 50));
    ASSERT_TRUE(openRawStream(streams.back())) << i;
  }
  EXPECT_EQ(server->load().eventStreams, kDefaultMaxEventStreams);
  EXPECT_EQ(statusOfGet(server->port(), "/events", "127.0.4.1"), 503);
  EXPECT_EQ(hub.opened(), kDefaultMaxEventStreams);
  // Ordinary requests go on beside the full set of streams.
  EXPECT_EQ(statusOfGet(server->port(), "/list", "127.0.4.1"), 200);
  // Every stream is alive: an event reaches each.
  for (const auto& stream : hub.streams()) {
    EXPECT_TRUE(stream->send("data: all\n\n"));
  }
  for (RawClient& client : streams) {
    EXPECT_TRUE(client.readUntil("data: all\n\n", kPrompt));
  }
}

TEST_F(HttpServerTest, StopsAtOnceWithEverythingOpen) {
  if (!enoughDescriptors()) {
    GTEST_SKIP() << "the open-file limit is " << openFileLimit_;
  }
  StreamHub hub;
  std::atomic<bool> destroyed{false};
  std::atomic<int> lateCalls{0};
  HttpServerOptions options;
  auto server = startServer(options, [&](const HttpRequest& request) {
    if (destroyed) ++lateCalls;
    if (request.path == "/events") return hub.open();
    return plain(200, "ok");
  });
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  std::vector<RawClient> clients;
  for (unsigned i = 0; i < kDefaultMaxEventStreams; ++i) {
    clients.emplace_back(port, "127.0.5." + std::to_string(1 + i / 50));
    ASSERT_TRUE(openRawStream(clients.back())) << i;
  }
  for (unsigned i = kDefaultMaxEventStreams; i < kDefaultMaxConnections; ++i) {
    clients.emplace_back(port, "127.0.5." + std::to_string(1 + i / 50));
    // Half of them have had an answer and wait for their next request;
    // half have sent nothing yet.
    if (i % 2 == 0) {
      ASSERT_TRUE(clients.back().send(getRequest("/")));
      ASSERT_EQ(clients.back().readResponse(), 200) << i;
    }
  }
  ASSERT_TRUE(waitUntil(
      [&] { return server->load().connections == kDefaultMaxConnections; },
      kPrompt))
      << server->load().connections;
  std::vector<std::shared_ptr<EventStream>> streams = hub.streams();
  // A feeder keeps sending while the server goes.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding) {
      for (const auto& stream : streams) stream->send("data: tick\n\n");
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  std::this_thread::sleep_for(milliseconds(50));

  const Clock::time_point start = Clock::now();
  server.reset();
  const double seconds = Seconds(Clock::now() - start).count();
  destroyed = true;
  std::printf(
      "stop with %u connections open (%u of them event streams): %.3f s\n",
      kDefaultMaxConnections, kDefaultMaxEventStreams, seconds);
  EXPECT_LT(seconds, 1.0);
  // Every stream was told, before the destructor returned.
  EXPECT_EQ(hub.closed(), static_cast<int>(kDefaultMaxEventStreams));
  for (const auto& stream : streams) EXPECT_FALSE(stream->send("data: x\n\n"));
  feeding = false;
  feeder.join();
  // Every client sees its connection end.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(clients[i].closedWithin(kPrompt)) << i;
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(hub.closed(), static_cast<int>(kDefaultMaxEventStreams));
}

TEST_F(HttpServerTest, IdleServerThreadsDoNotWake) {
  StreamHub hub;
  HttpServerOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  auto server =
      startServer(options, [&](const HttpRequest&) { return hub.open(); });
  ASSERT_TRUE(server);
  // A thread may name itself once it runs.
  std::this_thread::sleep_for(milliseconds(200));
  const std::set<std::string> ours = serverThreadIds();
  // MHD's two workers and our hang-up watcher.
  EXPECT_EQ(ours.size(), kDefaultWorkerThreads + 1);

  constexpr milliseconds kQuiet{3000};
  long at = contextSwitches(ours);
  std::this_thread::sleep_for(kQuiet);
  const long idle = contextSwitches(ours) - at;

  // Quiet streams, past the idle time-out: suspended, never timed.
  std::vector<RawClient> clients;
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back(server->port());
    ASSERT_TRUE(openRawStream(clients.back())) << i;
  }
  std::this_thread::sleep_for(milliseconds(200));
  at = contextSwitches(ours);
  std::this_thread::sleep_for(kQuiet);
  const long quiet = contextSwitches(ours) - at;
  std::printf(
      "context switches of the server's %zu threads over %.1f s: idle %ld, "
      "with 50 quiet event streams %ld\n",
      ours.size(), Seconds(kQuiet).count(), idle, quiet);
  // A thread that woke on a timer would switch at least once a second.
  EXPECT_LE(idle, 2);
  EXPECT_LE(quiet, 2);
  EXPECT_EQ(hub.closed(), 0);
}

TEST(ProcessLimitsTest, SoftOpenFileLimitIsRaisedToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit original = limit;
  if (limit.rlim_cur > 64) {
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  const std::uint64_t raised = raiseOpenFileLimit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(raised, limit.rlim_cur);
  if (original.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(limit.rlim_cur, original.rlim_max);
  } else {
    EXPECT_GT(limit.rlim_cur, 64u);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace lirabel::platform
