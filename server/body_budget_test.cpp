#include "server/body_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace sorrel {
namespace {

using std::chrono::milliseconds;

// Small numbers with the gateway's proportions: one large body at a time,
// 30 bytes shared, the last 6 of them only for bodies of at most 4 bytes.
constexpr BodyLimits kLimits{.maxBody = 100,
                             .largeBody = 10,
                             .largeTurns = 1,
                             .sharedBytes = 30,
                             .smallBody = 4,
                             .smallReserve = 6};

// A hold that asks for room on a thread of its own, as a connection would.
struct Asking {
  Asking(BodyBudget& budget, size_t needed, bool lengthKnown)
      : hold(std::make_unique<BodyBudget::Hold>(budget)),
        granted(std::async(std::launch::async, [this, needed, lengthKnown] {
          return hold->makeRoom(needed, lengthKnown);
        })) {}

  bool waiting() { return granted.wait_for(milliseconds(100)) == std::future_status::timeout; }

  std::unique_ptr<BodyBudget::Hold> hold;
  std::future<size_t> granted;
};

using HoldPtr = std::unique_ptr<BodyBudget::Hold>;

HoldPtr holding(BodyBudget& budget, size_t bytes) {
  auto hold = std::make_unique<BodyBudget::Hold>(budget);
  hold->makeRoom(bytes, true);
  return hold;
}

TEST(BodyBudget, SmallerBodiesShareTheRoomAndOrdinaryOnesKeepAReserve) {
  BodyBudget budget(kLimits);
  HoldPtr a = holding(budget, 10), b = holding(budget, 10);
  // 20 held: a body of 5 would eat into the reserve, one of 4 may.
  Asking five(budget, 5, true);
  Asking four(budget, 4, true);
  EXPECT_EQ(four.granted.get(), 4u);
  EXPECT_TRUE(five.waiting());
  a.reset();
  EXPECT_EQ(five.granted.get(), 5u);
}

TEST(BodyBudget, LargeBodiesTakeTurnsBeforeTheyAreRead) {
  BodyBudget budget(kLimits);
  auto first = std::make_unique<BodyBudget::Hold>(budget);
  EXPECT_EQ(first->makeRoom(11, true), 100u) << "a turn has room for the largest body";
  Asking second(budget, 50, true);
  EXPECT_TRUE(second.waiting());
  // Smaller bodies do not wait for the turn.
  HoldPtr small = holding(budget, 10);
  first.reset();
  EXPECT_EQ(second.granted.get(), 100u);
}

TEST(BodyBudget, ABodyOfUnknownLengthTakesRoomToGrowThenATurn) {
  BodyBudget budget(kLimits);
  BodyBudget::Hold chunked(budget);
  EXPECT_EQ(chunked.makeRoom(3, false), 10u) << "room to grow until it is a large body";
  EXPECT_EQ(chunked.makeRoom(8, false), 10u);
  chunked.bodyEnded(8);
  // 8 held, and 10 and 6 more: all that larger bodies may use.
  HoldPtr ten = holding(budget, 10), six = holding(budget, 6);
  Asking five(budget, 5, true);
  EXPECT_TRUE(five.waiting());
  // Growing past a large body, it takes the turn and gives its shared room back.
  EXPECT_EQ(chunked.makeRoom(11, false), 100u);
  EXPECT_EQ(five.granted.get(), 5u);
}

}  // namespace
}  // namespace sorrel
