#include "base/slots.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace base {
namespace {

TEST(Slots, BoundInTotalAndPerKeyAndGivenBackOnEveryWayOut) {
  Slots s(3, 2);
  std::vector<Slots::Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto a = s.Take("a");
    ASSERT_TRUE(a) << i;
    held.push_back(std::move(*a));
  }
  EXPECT_FALSE(s.Take("a")) << "a's share is taken";
  {
    auto b = s.Take("b");
    ASSERT_TRUE(b) << "another key has its own share";
    EXPECT_FALSE(s.Take("c")) << "the total is taken";
    EXPECT_FALSE(s.Take("")) << "keyless work counts toward the total";
  }
  // b went back with its scope; a moved slot is given back once, by its last holder.
  auto moved = std::move(held.back());
  held.pop_back();
  {
    auto c = s.Take("");
    ASSERT_TRUE(c);
    EXPECT_FALSE(s.Take("d")) << "the total is taken again";
  }
  held.clear();
  EXPECT_TRUE(s.Take("a"));
  {
    Slots::Slot last = std::move(moved);
  }
  // Nothing held: the whole total is free for keyless work.
  std::vector<Slots::Slot> all;
  for (int i = 0; i < 3; ++i) {
    auto k = s.Take("");
    ASSERT_TRUE(k) << i;
    all.push_back(std::move(*k));
  }
  EXPECT_FALSE(s.Take(""));
}

// A waiting take gets the first slot given back that its key may use; it ends empty at its
// bound, when its token fires, or at once past the waiters' bound.
TEST(Slots, WaitingTakeGetsAGivenBackSlotWithinItsBound) {
  using namespace std::chrono_literals;
  Slots s(2, 1, 2);
  auto a = s.Take("a");
  auto b = s.Take("b");
  ASSERT_TRUE(a && b);

  EXPECT_FALSE(s.Take({}, "c", 20ms)) << "nothing given back within the bound";

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = s.Take({}, "c", 60s);
    got = c.has_value();
  });
  // A second waiter for "a", whose share stays taken, fills the waiters' bound.
  CancelSource cancelA;
  std::thread waiterA([&] { EXPECT_FALSE(s.Take(cancelA.token(), "a", 60s)) << "its token fired"; });
  ASSERT_TRUE(testkit::Eventually([&] { return s.WaitingForTesting() == 2; }));
  EXPECT_FALSE(s.Take({}, "d", 60s)) << "past the waiters' bound a take is refused at once";
  b.reset();  // c takes b's place in the total; a's waiter still cannot go
  waiter.join();
  EXPECT_TRUE(got);
  cancelA.Cancel();
  waiterA.join();

  CancelSource gone;
  gone.Cancel();
  a.reset();
  EXPECT_TRUE(s.Take(gone.token(), "a", 60s)) << "a free slot is taken without waiting";
}

}  // namespace
}  // namespace base
