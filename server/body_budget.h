// How much of the gateway's memory request bodies may hold at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "server/http_connection.h"

namespace sorrel {

// Lets at most `count` holders in at a time; the others wait, in the order
// they asked.
class Turns {
 public:
  explicit Turns(size_t count) : count_(count) {}

  void take();
  void give();

 private:
  const size_t count_;
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t nextTicket_ = 0;
  uint64_t admitted_ = 0;
  size_t holders_ = 0;
};

struct BodyLimits {
  // The largest body there is room for.
  size_t maxBody = 0;
  // Bodies over this size are read (and parsed, and called) `largeTurns` at
  // a time, each with room for maxBody bytes.
  size_t largeBody = 0;
  size_t largeTurns = 0;
  // The room the smaller bodies share, and the part of it that only bodies
  // of at most `smallBody` bytes may use.
  size_t sharedBytes = 0;
  size_t smallBody = 0;
  size_t smallReserve = 0;
};

// The room of all request bodies: a body over limits.largeBody waits for a
// turn before it is read past that size; a smaller one takes its length (a
// body of unknown length: limits.largeBody) from the shared bytes, waiting
// until they fit. What bodies hold at once is thus at most
// largeTurns * maxBody + sharedBytes.
class BodyBudget {
 public:
  explicit BodyBudget(const BodyLimits& limits) : limits_(limits), turns_(limits.largeTurns) {}

  // The room of one request's body, from the first byte read until the hold
  // ends: the gateway keeps it until the call is answered, as the parsed
  // values of a body cost memory as well.
  class Hold final : public BodyRoom {
   public:
    explicit Hold(BodyBudget& budget) : budget_(budget) {}
    ~Hold() override;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    size_t makeRoom(size_t needed, bool lengthKnown) override;
    void bodyEnded(size_t size) override;

   private:
    BodyBudget& budget_;
    // Bytes taken from the shared room, and whether a large body's turn is held.
    size_t shared_ = 0;
    bool turn_ = false;
  };

 private:
  void takeShared(size_t bytes);
  void giveShared(size_t bytes);

  const BodyLimits limits_;
  Turns turns_;
  std::mutex sharedLock_;
  std::condition_variable sharedChanged_;
  size_t sharedHeld_ = 0;
};

}  // namespace sorrel
