#include "server/http_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace sorrel {
namespace {

using std::chrono::milliseconds;

// A connected pair of sockets: the gateway's end (non-blocking, as accepted)
// and the client's.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
      fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    }
  }
  ~SocketPair() {
    close(server);
    close(client);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  int server = -1;
  int client = -1;
};

// What the library is handed of the next request head.
std::string readHead(ConnectionStream& stream) {
  stream.beginRequest(Clock::now() + std::chrono::seconds(5));
  std::string head;
  char buffer[7];
  for (;;) {
    ssize_t n = stream.read(buffer, sizeof buffer);
    if (n <= 0) return head;
    head.append(buffer, static_cast<size_t>(n));
  }
}

std::string headWithLines(size_t count) {
  std::string head = "GET /healthz HTTP/1.1\r\n";
  for (size_t i = 0; i < count; ++i) head += "Host: localhost\r\n";
  return head + "\r\n";
}

TEST(ConnectionStream, AHeadEndsForTheLibraryAfter100HeaderLines) {
  for (size_t count : {size_t{0}, size_t{100}, size_t{101}, size_t{5000}}) {
    SocketPair pair;
    pair.send(headWithLines(count) + "GET /next HTTP/1.1\r\n\r\n");
    ConnectionStream stream(pair.server);
    std::string head = readHead(stream);
    EXPECT_EQ(stream.tooManyHeaderLines(), count > kMaxHeaderLines) << count;
    EXPECT_EQ(head, headWithLines(std::min(count, kMaxHeaderLines))) << count;
    EXPECT_EQ(stream.head().hosts.size(), std::min(count, kMaxHeaderLines)) << count;
    if (count <= kMaxHeaderLines) {
      EXPECT_EQ(readHead(stream), "GET /next HTTP/1.1\r\n\r\n") << "the next request follows";
    }
  }
}

TEST(ConnectionStream, TakesTheJudgedFieldsFromTheRawHead) {
  SocketPair pair;
  pair.send(
      "POST /call HTTP/1.1\r\nHost:\r\nOrigin: http://%6cocalhost\r\nRange: bytes=0-1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  ConnectionStream stream(pair.server);
  std::string head = readHead(stream);
  EXPECT_EQ(head.find("Range"), std::string::npos) << "withheld from the library";
  EXPECT_EQ(stream.head().lines, 4u);
  EXPECT_EQ(stream.head().hosts, std::vector<std::string>{""});
  EXPECT_EQ(stream.head().origins, std::vector<std::string>{"http://%6cocalhost"});
  EXPECT_EQ(stream.head().transferEncodings, std::vector<std::string>{"chunked"});
}

TEST(ConnectionStream, ReadsBodiesAsFramedAndLeavesTheNextRequest) {
  SocketPair pair;
  pair.send("POST /call HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n");
  ConnectionStream stream(pair.server);
  readHead(stream);
  BodyFraming framing = bodyFraming(stream.head(), true);
  ConnectionStream::Body body =
      stream.readBody(framing, 100, Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.data, "hello");
  EXPECT_EQ(readHead(stream), "GET / HTTP/1.1\r\n\r\n");

  pair.send("POST /call HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  readHead(stream);
  body = stream.readBody(bodyFraming(stream.head(), true), 100,
                         Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(body.status, 200);
  EXPECT_EQ(body.data, "abc");

  pair.send("POST /call HTTP/1.1\r\nContent-Length: 101\r\n\r\n");
  readHead(stream);
  body = stream.readBody(bodyFraming(stream.head(), true), 100,
                         Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(body.error, "request body too large");
}

// A client that keeps sending, a byte at a time, never lets a read wait long;
// only the body's own deadline ends it.
TEST(ConnectionStream, ABodyThatTricklesPastItsDeadlineTimesOut) {
  for (std::string framingHeader : {"Content-Length: 1000", "Transfer-Encoding: chunked"}) {
    SocketPair pair;
    pair.send("POST /call HTTP/1.1\r\n" + framingHeader + "\r\n\r\n");
    ConnectionStream stream(pair.server);
    readHead(stream);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      std::string bytes = framingHeader[0] == 'C' ? std::string(1000, 'x') : "3e8\r\n";
      for (size_t i = 0; i < bytes.size() && !done; ++i) {
        if (::send(pair.client, &bytes[i], 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    ConnectionStream::Body body = stream.readBody(bodyFraming(stream.head(), true), 1 << 20,
                                                  Clock::now() + milliseconds(300));
    done = true;
    trickle.join();
    EXPECT_EQ(body.status, 408) << framingHeader;
    EXPECT_EQ(body.error, "request body timed out") << framingHeader;
  }
}

TEST(ConnectionStream, ABodyCutShortIsNotATimeout) {
  SocketPair pair;
  pair.send("POST /call HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  shutdown(pair.client, SHUT_WR);
  ConnectionStream stream(pair.server);
  readHead(stream);
  ConnectionStream::Body body = stream.readBody(bodyFraming(stream.head(), true), 100,
                                                Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.error, "request body ended early");
}

}  // namespace
}  // namespace sorrel
