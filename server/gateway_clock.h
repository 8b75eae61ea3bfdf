// The time the HTTP gateway measures its deadlines in. It is a seam: the
// gateway reads the time only through a GatewayClock it is given, so tests
// can move time instead of waiting for it.
#pragma once

#include <chrono>

namespace sorrel {

using Clock = std::chrono::steady_clock;

class GatewayClock {
 public:
  virtual ~GatewayClock() = default;

  virtual Clock::time_point now() const = 0;

  // How many milliseconds one wait for a socket may last before the time is
  // read again on the way to `deadline`; 0 once the deadline has passed.
  virtual int waitMilliseconds(Clock::time_point deadline) const = 0;
};

// The machine's steady clock, the one the gateway runs on unless given another.
const GatewayClock& steadyClock();

}  // namespace sorrel
