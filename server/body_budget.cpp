#include "server/body_budget.h"

#include <algorithm>

namespace sorrel {

void Turns::take() {
  std::unique_lock<std::mutex> lock(lock_);
  uint64_t ticket = nextTicket_++;
  changed_.wait(lock, [&] { return ticket == admitted_ && holders_ < count_; });
  ++admitted_;
  ++holders_;
  // The next ticket may be let in as well.
  changed_.notify_all();
}

void Turns::give() {
  std::lock_guard<std::mutex> lock(lock_);
  --holders_;
  changed_.notify_all();
}

BodyBudget::Hold::~Hold() {
  if (turn_) budget_.turns_.give();
  budget_.giveShared(shared_);
}

size_t BodyBudget::Hold::makeRoom(size_t needed, bool lengthKnown) {
  const BodyLimits& limits = budget_.limits_;
  if (turn_) return std::max(needed, limits.maxBody);
  if (needed > limits.largeBody) {
    budget_.turns_.take();
    turn_ = true;
    // The turn's room covers what the body already holds.
    budget_.giveShared(shared_);
    shared_ = 0;
    return std::max(needed, limits.maxBody);
  }
  // A body of unknown length may grow to largeBody before it needs a turn;
  // taking that at once means it never waits for shared room while holding
  // some, so bodies cannot hold the room up among themselves.
  size_t room = lengthKnown ? needed : limits.largeBody;
  if (room > shared_) {
    budget_.takeShared(room - shared_);
    shared_ = room;
  }
  return shared_;
}

void BodyBudget::Hold::bodyEnded(size_t size) {
  if (turn_ || size >= shared_) return;
  budget_.giveShared(shared_ - size);
  shared_ = size;
}

void BodyBudget::takeShared(size_t bytes) {
  // Small bodies may use the whole shared room, larger ones all but the
  // reserve: ordinary calls go on while larger bodies wait. Whoever fits goes
  // first, so a small body never waits behind a large one.
  size_t room =
      bytes <= limits_.smallBody ? limits_.sharedBytes : limits_.sharedBytes - limits_.smallReserve;
  std::unique_lock<std::mutex> lock(sharedLock_);
  sharedChanged_.wait(lock, [&] { return sharedHeld_ + bytes <= room; });
  sharedHeld_ += bytes;
}

void BodyBudget::giveShared(size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(sharedLock_);
  sharedHeld_ -= bytes;
  sharedChanged_.notify_all();
}

}  // namespace sorrel
