#include "server/gateway_clock.h"

#include <algorithm>
#include <climits>

namespace sorrel {

namespace {

class SteadyClock final : public GatewayClock {
 public:
  Clock::time_point now() const override { return Clock::now(); }

  // The whole way at once: nothing but the deadline can move it.
  int waitMilliseconds(Clock::time_point deadline) const override {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
};

}  // namespace

const GatewayClock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace sorrel
