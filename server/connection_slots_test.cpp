#include "server/connection_slots.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

namespace sorrel {
namespace {

using std::chrono::milliseconds;

// Connected socket pairs: the gateway's ends and the clients'.
class Sockets {
 public:
  explicit Sockets(int count) {
    for (int i = 0; i < count; ++i) {
      int fds[2] = {-1, -1};
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      server.push_back(fds[0]);
      client.push_back(fds[1]);
    }
  }
  ~Sockets() {
    for (int fd : server) close(fd);
    for (int fd : client) close(fd);
  }
  // Whether the gateway's side of connection `i` is shut down within `limit`.
  bool shutDown(int i, milliseconds limit = milliseconds(0)) const {
    pollfd p{client[i], POLLIN, 0};
    char byte;
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           recv(client[i], &byte, 1, MSG_DONTWAIT) == 0;
  }

  std::vector<int> server, client;
};

bool waits(std::future<ConnectionSlots::Slot*>& taking) {
  return taking.wait_for(milliseconds(100)) == std::future_status::timeout;
}

TEST(ConnectionSlots, ANewConnectionTakesTheSlotOfTheLongestIdleOne) {
  Sockets sockets(3);
  ConnectionSlots slots(2);
  ConnectionSlots::Slot* first = slots.take(sockets.server[0]);
  ConnectionSlots::Slot* second = slots.take(sockets.server[1]);
  first->waitingIdle();
  second->waitingIdle();
  auto third = std::async(std::launch::async, [&] { return slots.take(sockets.server[2]); });
  EXPECT_TRUE(waits(third)) << "the closed connection's slot is not free yet";
  EXPECT_TRUE(sockets.shutDown(0, milliseconds(5000)));
  EXPECT_FALSE(sockets.shutDown(1));
  // The first connection's thread finds it closed, and frees the slot.
  EXPECT_FALSE(first->requestStarted());
  slots.give(first);
  ConnectionSlots::Slot* taken = third.get();
  EXPECT_TRUE(second->requestStarted());
  slots.give(second);
  slots.give(taken);
}

TEST(ConnectionSlots, AConnectionInARequestKeepsItsSlot) {
  Sockets sockets(3);
  ConnectionSlots slots(2);
  ConnectionSlots::Slot* fresh = slots.take(sockets.server[0]);
  ConnectionSlots::Slot* between = slots.take(sockets.server[1]);
  // The first has not begun to wait; the second has had its request begin.
  between->waitingIdle();
  EXPECT_TRUE(between->requestStarted());
  auto third = std::async(std::launch::async, [&] { return slots.take(sockets.server[2]); });
  EXPECT_TRUE(waits(third));
  EXPECT_FALSE(sockets.shutDown(0));
  EXPECT_FALSE(sockets.shutDown(1));
  // Once the second waits idle again (between requests), it makes room.
  between->waitingIdle();
  EXPECT_TRUE(waits(third));
  EXPECT_TRUE(sockets.shutDown(1, milliseconds(5000)));
  slots.give(between);
  ConnectionSlots::Slot* taken = third.get();
  slots.give(fresh);
  slots.give(taken);
}

TEST(ConnectionSlots, AConnectionWhoseRequestIsArrivingIsNotClosed) {
  Sockets sockets(3);
  ConnectionSlots slots(2);
  ConnectionSlots::Slot* arriving = slots.take(sockets.server[0]);
  ConnectionSlots::Slot* idle = slots.take(sockets.server[1]);
  arriving->waitingIdle();
  idle->waitingIdle();
  // The first byte of a request has come but was not read yet.
  ASSERT_EQ(send(sockets.client[0], "G", 1, MSG_NOSIGNAL), 1);
  auto third = std::async(std::launch::async, [&] { return slots.take(sockets.server[2]); });
  EXPECT_TRUE(sockets.shutDown(1, milliseconds(5000)));
  EXPECT_FALSE(sockets.shutDown(0));
  EXPECT_TRUE(arriving->requestStarted());
  EXPECT_FALSE(idle->requestStarted());
  slots.give(idle);
  ConnectionSlots::Slot* taken = third.get();
  slots.give(arriving);
  slots.give(taken);
}

}  // namespace
}  // namespace sorrel
