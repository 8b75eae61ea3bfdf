#include "server/connection_slots.h"

#include <sys/socket.h>

namespace sorrel {

void ConnectionSlots::Slot::waitingIdle() {
  std::lock_guard<std::mutex> lock(slots_.lock_);
  if (state_ != State::kBusy) return;
  state_ = State::kIdle;
  idleOrder_ = slots_.nextIdleOrder_++;
  slots_.idle_.emplace(idleOrder_, this);
  slots_.changed_.notify_all();
}

bool ConnectionSlots::Slot::requestStarted() {
  std::lock_guard<std::mutex> lock(slots_.lock_);
  if (state_ == State::kClosed) return false;
  if (state_ == State::kIdle) slots_.idle_.erase(idleOrder_);
  state_ = State::kBusy;
  return true;
}

ConnectionSlots::Slot* ConnectionSlots::take(int fd) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (open_ < capacity_) break;
    // One connection closed at a time is enough: its slot is free soon.
    if (closing_ == 0 && !idle_.empty()) {
      Slot* oldest = idle_.begin()->second;
      idle_.erase(idle_.begin());
      oldest->state_ = Slot::State::kClosed;
      ++closing_;
      // Wakes the connection's thread, which finds its input ended and
      // frees the slot.
      shutdown(oldest->fd_, SHUT_RDWR);
    }
    changed_.wait(lock);
  }
  ++open_;
  return new Slot(*this, fd);
}

void ConnectionSlots::give(Slot* slot) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (slot->state_ == Slot::State::kIdle) idle_.erase(slot->idleOrder_);
    if (slot->state_ == Slot::State::kClosed) --closing_;
    --open_;
    changed_.notify_all();
  }
  delete slot;
}

}  // namespace sorrel
