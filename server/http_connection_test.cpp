#include "server/http_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "server/manual_clock.h"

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

// How many bytes the kernel holds for the gateway's end, not read yet.
size_t unread(int fd) {
  int count = 0;
  ioctl(fd, FIONREAD, &count);
  return static_cast<size_t>(count);
}

// A client that keeps sending, a byte at a time, never lets a read wait long;
// only the body's own deadline ends it.
TEST(ConnectionStream, ABodyThatTricklesPastItsDeadlineTimesOut) {
  for (std::string framingHeader : {"Content-Length: 1000", "Transfer-Encoding: chunked"}) {
    SocketPair pair;
    pair.send("POST /call HTTP/1.1\r\n" + framingHeader + "\r\n\r\n");
    ManualClock clock;
    ConnectionStream stream(pair.server, clock);
    readHead(stream);
    const Clock::time_point deadline = clock.now() + milliseconds(300);
    std::atomic<bool> done{false};
    // A byte every 20 ms: each once the one before has been read, until the
    // deadline has passed.
    std::thread trickle([&] {
      std::string bytes = (framingHeader[0] == 'C' ? "" : "3e8\r\n") + std::string(1000, 'x');
      for (size_t i = 0; i < bytes.size() && !done && clock.now() < deadline; ++i) {
        if (::send(pair.client, &bytes[i], 1, MSG_NOSIGNAL) != 1) return;
        while (unread(pair.server) > 0 && !done) std::this_thread::yield();
        clock.advance(milliseconds(20));
      }
    });
    ConnectionStream::Body body =
        stream.readBody(bodyFraming(stream.head(), true), 1 << 20, deadline);
    done = true;
    trickle.join();
    EXPECT_EQ(body.status, 408) << framingHeader;
    EXPECT_EQ(body.error, "request body timed out") << framingHeader;
  }
}

// Grants exactly what is asked, noting each request, and lets `waitFor` of
// time pass on `clock` while it grants.
class RecordingRoom final : public BodyRoom {
 public:
  RecordingRoom(ManualClock& clock, Clock::duration waitFor) : clock_(clock), waitFor_(waitFor) {}

  size_t makeRoom(size_t needed, bool lengthKnown) override {
    asked.push_back({needed, lengthKnown});
    clock_.advance(waitFor_);
    if (onGrant) onGrant();
    return needed;
  }
  void bodyEnded(size_t size) override { ended = size; }

  std::vector<std::pair<size_t, bool>> asked;
  size_t ended = 0;
  std::function<void()> onGrant;

 private:
  ManualClock& clock_;
  Clock::duration waitFor_;
};

TEST(ConnectionStream, AsksForRoomBeforeTheBodyGrows) {
  struct Case {
    std::string request;
    std::vector<std::pair<size_t, bool>> asked;
    size_t ended;
  } cases[] = {
      {"POST /call HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {{5, true}}, 0},
      {"POST /call HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       {{3, false}, {7, false}},
       7},
      {"POST /call HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {}, 0},
      // Refused before any room is made for it.
      {"POST /call HTTP/1.1\r\nContent-Length: 101\r\n\r\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    SocketPair pair;
    pair.send(c.request);
    ManualClock clock;
    ConnectionStream stream(pair.server, clock);
    readHead(stream);
    RecordingRoom room(clock, Clock::duration(0));
    stream.readBody(bodyFraming(stream.head(), true), 100, clock.now() + std::chrono::seconds(5),
                    &room);
    EXPECT_EQ(room.asked, c.asked);
    EXPECT_EQ(room.ended, c.ended);
  }
}

// While the gateway keeps a body waiting for room, its client cannot send;
// the body's deadline counts only the time it could.
TEST(ConnectionStream, TimeWaitingForRoomIsNotCountedAgainstTheBody) {
  for (std::string framingHeader : {"Content-Length: 10", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(framingHeader);
    bool chunked = framingHeader[0] == 'T';
    SocketPair pair;
    pair.send("POST /call HTTP/1.1\r\n" + framingHeader + "\r\n\r\n" + (chunked ? "a\r\n" : ""));
    ManualClock clock;
    ConnectionStream stream(pair.server, clock);
    readHead(stream);
    const Clock::time_point headEnded = clock.now();
    // The room takes 61 seconds to come; the client then sends half the body
    // at once and the rest once the gateway waits for it.
    RecordingRoom room(clock, std::chrono::seconds(61));
    room.onGrant = [&] { pair.send("01234"); };
    std::thread rest([&] {
      // Waiting up to the idle limit from now, as the deadline is later.
      clock.awaitWaitFor(headEnded + std::chrono::seconds(61) + kIdleTimeout,
                         std::chrono::seconds(5));
      pair.send(chunked ? "56789\r\n0\r\n\r\n" : "56789");
    });
    ConnectionStream::Body body = stream.readBody(bodyFraming(stream.head(), true), 100,
                                                  headEnded + std::chrono::seconds(60), &room);
    rest.join();
    EXPECT_EQ(body.status, 200) << body.error;
    EXPECT_EQ(body.data, "0123456789");
  }
}

// Records what the stream tells it, and answers requestStarted as told.
class RecordingWatch final : public IdleWatch {
 public:
  void waitingIdle() override {
    told += "idle ";
    if (onIdle) onIdle();
  }
  bool requestStarted() override {
    told += "started ";
    return stillOpen;
  }
  std::string told;
  bool stillOpen = true;
  std::function<void()> onIdle;
};

TEST(ConnectionStream, TellsWhenItWaitsIdleForARequest) {
  SocketPair pair;
  RecordingWatch watch;
  ConnectionStream stream(pair.server, steadyClock(), &watch);
  // Two requests at once: neither waits, the second was there with the first.
  pair.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readHead(stream), "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readHead(stream), "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(watch.told, "started ");

  // The next one comes while the stream waits for it.
  watch.told.clear();
  watch.onIdle = [&] { pair.send("GET /c HTTP/1.1\r\n\r\n"); };
  EXPECT_EQ(readHead(stream), "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(watch.told, "idle started ");

  // Closed while it waited: what arrives is dropped and the input ends.
  watch.told.clear();
  watch.stillOpen = false;
  EXPECT_EQ(readHead(stream), "");
  EXPECT_EQ(watch.told, "idle started ");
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
