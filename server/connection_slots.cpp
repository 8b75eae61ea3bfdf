#include "server/connection_slots.h"

#include <sys/ioctl.h>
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
    for (auto it = idle_.begin(); closing_ == 0 && it != idle_.end(); ++it) {
      Slot* candidate = it->second;
      // A request is arriving there, not read yet: that connection is not idle.
      int pending = 0;
      if (ioctl(candidate->fd_, FIONREAD, &pending) == 0 && pending > 0) continue;
      idle_.erase(it);
      candidate->state_ = Slot::State::kClosed;
      ++closing_;
      // Wakes the connection's thread, which finds its input ended and
      // frees the slot.
      shutdown(candidate->fd_, SHUT_RDWR);
      break;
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
