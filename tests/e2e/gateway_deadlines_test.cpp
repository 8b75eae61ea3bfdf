// The gateway's deadlines, with time moved by the test: the gateway runs in
// this process, on real sockets on 127.0.0.1, and reads its deadlines from a
// clock the test holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>
#include <vector>

#include "server/http_gateway.h"
#include "server/http_listener.h"
#include "server/manual_clock.h"
#include "server/tool_registry.h"
#include "testing/temp_dir.h"
#include "tests/e2e/http_client.h"

namespace sorrel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A gateway on a port of its own, for a workspace under `root`. A gateway
// serves until the process ends, and its connections may still read the
// clock as the test ends: what it uses is never freed.
struct ClockedGateway {
  std::unique_ptr<App> app;
  ManualClock clock;
  int port = 0;
};

// Null when the workspace or the port cannot be had.
ClockedGateway* startGateway(const std::string& root) {
  static auto* started = new std::vector<ClockedGateway*>;
  auto app = newApp(root, "", {});
  auto listener = listenTCP("127.0.0.1:0");
  if (!app.ok() || !listener.ok()) return nullptr;
  auto* gateway = new ClockedGateway;
  started->push_back(gateway);
  gateway->app = std::move(*app);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &length);
  gateway->port = ntohs(bound.sin_port);
  std::thread([gateway, listener = *listener] {
    (void)serveListener(*gateway->app, listener, "127.0.0.1:0", gateway->clock);
  }).detach();
  return gateway;
}

TEST(GatewayDeadlines, DropsConnectionsWithoutACompleteHeadWithin30Seconds) {
  TempDir dir;
  ClockedGateway* started = startGateway(dir.path());
  ASSERT_NE(started, nullptr);
  ClockedGateway& gateway = *started;
  ManualClock& clock = gateway.clock;
  HttpConnection silent(gateway.port);
  ASSERT_TRUE(clock.awaitWaitFor(clock.now() + seconds(30)));
  clock.advance(seconds(1));
  HttpConnection trickling(gateway.port);
  std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
  ASSERT_TRUE(trickling.send(head.substr(0, 1)));
  ASSERT_TRUE(clock.awaitWaitFor(clock.now() + seconds(30)));
  // A byte every second keeps every single read short, but the head never ends.
  size_t sent = 1;
  auto trickle = [&](int count) {
    for (int i = 0; i < count; ++i) {
      trickling.send(head.substr(sent++, 1));
      clock.advance(seconds(1));
    }
  };
  trickle(28);
  EXPECT_FALSE(silent.closedWithin(milliseconds(100))) << "29 seconds after it opened";
  EXPECT_FALSE(trickling.closedWithin(milliseconds(100))) << "28 seconds after it opened";
  trickle(2);
  EXPECT_TRUE(silent.closedWithin(seconds(10)));
  EXPECT_TRUE(trickling.closedWithin(seconds(10)));
  EXPECT_EQ(httpExchange(gateway.port, requestText("GET", "/healthz", gateway.port)).status, 200);
}

TEST(GatewayDeadlines, ABodyMustArriveWithin60SecondsOfItsHead) {
  TempDir dir;
  ClockedGateway* started = startGateway(dir.path());
  ASSERT_NE(started, nullptr);
  ClockedGateway& gateway = *started;
  ManualClock& clock = gateway.clock;
  HttpConnection connection(gateway.port);
  ASSERT_TRUE(clock.awaitWaitFor(clock.now() + seconds(30)));
  clock.advance(seconds(1));
  // The head, and then a byte of the body every 10 seconds: no read waits
  // long, but the body is not complete 60 seconds after the head.
  connection.send("POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
  ASSERT_TRUE(clock.awaitWaitFor(clock.now() + seconds(30)));
  for (int i = 0; i < 5; ++i) {
    connection.send(" ");
    clock.advance(seconds(10));
  }
  EXPECT_EQ(connection.read(milliseconds(100)).status, 0) << "50 seconds after the head";
  connection.send(" ");
  clock.advance(seconds(10));
  HttpResponse cut = connection.read();
  EXPECT_EQ(cut.status, 408);
  EXPECT_EQ(cut.body, "request body timed out\n");
  EXPECT_EQ(cut.headers["connection"], "close");
  EXPECT_TRUE(connection.closedWithin(seconds(10)));
}

}  // namespace
}  // namespace sorrel::testing
