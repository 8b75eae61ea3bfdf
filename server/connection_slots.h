// The connections the gateway serves at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "server/http_connection.h"

namespace sorrel {

// At most `capacity` connections are served at once. When every slot is
// taken, a new connection gets the slot of the connection that has waited
// longest for a request without receiving a byte of it (a new connection that
// sent nothing yet, or one kept open between requests): that connection is
// closed, as a client that sends nothing costs a slot and gives nothing back.
// Such a client, if it sends after all, finds the connection closed, as when
// any server ends a connection kept open between requests, and opens another.
// A connection in the middle of a request, or waiting for its answer, keeps
// its slot; only when every connection is so does a new one wait for a slot.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t capacity) : capacity_(capacity) {}

  // One connection's slot. The connection's stream tells it when the
  // connection waits idle.
  class Slot final : public IdleWatch {
   public:
    void waitingIdle() override;
    bool requestStarted() override;

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots& slots, int fd) : slots_(slots), fd_(fd) {}

    ConnectionSlots& slots_;
    const int fd_;
    enum class State { kBusy, kIdle, kClosed };
    State state_ = State::kBusy;
    // The slot's place among the idle ones, while idle.
    uint64_t idleOrder_ = 0;
  };

  // Waits until there is a slot for the connection on `fd`, closing the
  // longest idle connection to free one when none is free.
  Slot* take(int fd);

  // Frees the slot. Call before the connection's socket is closed, so that
  // it is never closed to make room once its descriptor may name another.
  void give(Slot* slot);

 private:
  const size_t capacity_;
  std::mutex lock_;
  // Signalled when a slot is freed or a connection starts to wait idle.
  std::condition_variable changed_;
  size_t open_ = 0;
  // Connections closed to make room whose slots are not free yet.
  size_t closing_ = 0;
  // The idle connections, longest idle first.
  std::map<uint64_t, Slot*> idle_;
  uint64_t nextIdleOrder_ = 0;
};

}  // namespace sorrel
