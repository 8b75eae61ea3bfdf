// A gateway clock that stands still until a test moves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "server/gateway_clock.h"

namespace sorrel {

class ManualClock final : public GatewayClock {
 public:
  Clock::time_point now() const override { return start_ + Clock::duration(offset_.load()); }

  // Waits are cut into short slices, so a wait notices soon after the time
  // has been moved past its deadline.
  int waitMilliseconds(Clock::time_point deadline) const override {
    Clock::rep asked = deadline.time_since_epoch().count();
    Clock::rep latest = latestDeadline_.load();
    while (asked > latest && !latestDeadline_.compare_exchange_weak(latest, asked)) {
    }
    return now() >= deadline ? 0 : kSliceMilliseconds;
  }

  void advance(Clock::duration by) { offset_ += by.count(); }

  // Waits, for at most `limit` of real time, until something waits on this
  // clock for `deadline` or a later one: a test's way to know that the
  // gateway has begun to wait before it moves the time.
  bool awaitWaitFor(Clock::time_point deadline,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    auto giveUp = std::chrono::steady_clock::now() + limit;
    while (latestDeadline_.load() < deadline.time_since_epoch().count()) {
      if (std::chrono::steady_clock::now() >= giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  static constexpr int kSliceMilliseconds = 5;
  // Any fixed point will do; the steady clock's present keeps the times
  // readable in a debugger.
  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
  // The latest deadline any wait has asked about.
  mutable std::atomic<Clock::rep> latestDeadline_{
      Clock::time_point::min().time_since_epoch().count()};
};

}  // namespace sorrel
