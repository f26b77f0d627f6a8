// The fixture server itself: a scripted answer comes back and the request is
// recorded in wire order.
#include "tests/support/fixture_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace lirabel::testing {
namespace {

// Sends the whole request in one write and reads until the server closes, so the request must end
// the connection (here with Connection: close) or the read blocks.
std::string exchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  close(fd);
  return answer;
}

TEST(FixtureServerTest, AnswersAndRecordsInWireOrder) {
  FixtureServer server;
  FixtureResponse page;
  page.headers = {{"X-Test", "1"}};
  page.body = "hello";
  server.route("/page", page);
  std::string answer = exchange(
      server.port(),
      "GET /page HTTP/1.1\r\nHost: x\r\nB: 2\r\nA: 1\r\nConnection: close"
      "\r\n\r\n");
  // The route's headers come first and Content-Length 5 is added after them, because contentLength
  // defaults to true.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 5\r\n\r\nhello");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /page HTTP/1.1");
  EXPECT_EQ(requests[0].headerLines,
            (std::vector<std::string>{"Host: x", "B: 2", "A: 1",
                                      "Connection: close"}));
  // Lookup ignores ASCII case: "b" finds "B: 2".
  EXPECT_EQ(requests[0].header("b"), "2");
}

TEST(FixtureServerTest, UnknownPathIs404AndAnswersTakeTurns) {
  FixtureServer server;
  FixtureResponse first, second;
  first.body = "one";
  second.body = "two";
  // The answers go in turn and the last repeats, so requests get one, two, two.
  server.route("/turns", {first, second});
  const std::string get = "GET /turns HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_NE(exchange(server.port(), get).find("one"), std::string::npos);
  EXPECT_NE(exchange(server.port(), get).find("two"), std::string::npos);
  EXPECT_NE(exchange(server.port(), get).find("two"), std::string::npos);
  EXPECT_NE(
      exchange(server.port(), "GET /nope HTTP/1.1\r\nConnection: close\r\n\r\n")
          .find("404 Not Found"),
      std::string::npos);
}

// The count the connection-limit tests rely on: connections held open at
// once are all counted, and each closed one is counted out.
TEST(FixtureServerTest, CountsConnectionsOpenAtOnce) {
  FixtureServer server;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> held;
  // The three sockets connect but send nothing, so the server holds all three open at once.
  for (int i = 0; i < 3; ++i) {
    held.push_back(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(
        connect(held.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
        0);
  }
  // The server counts a connection once it has accepted it.
  for (int tries = 0; tries < 100 && server.connections().open < 3; ++tries) {
    // Polls up to 100 times 20 ms, about two seconds, for the server to accept all three.
    usleep(20000);
  }
  EXPECT_EQ(server.connections().open, 3);
  for (int fd : held) close(fd);
  // After the close, the server needs time to see end of file on each connection.
  for (int tries = 0; tries < 100 && server.connections().open > 0; ++tries) {
    usleep(20000);
  }
  const ConnectionCount count = server.connections();
  EXPECT_EQ(count.open, 0);
  // most keeps the peak of three even though none are open now.
  EXPECT_EQ(count.most, 3);
}

}  // namespace
}  // namespace lirabel::testing
