#include "base/slots.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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

// A waiting take holds no thread: it gets the first slot given back that its key may use,
// in the order the waits began, or ends empty when its token fires (its deadline too).
TEST(Slots, WaitingTakesGetGivenBackSlotsInTurn) {
  using namespace std::chrono_literals;
  struct Wait {
    std::atomic<int> calls{0};
    std::optional<Slots::Slot> slot;
    std::atomic<bool> got{false};
  };
  auto into = [](Wait& w) {
    return [&w](std::optional<Slots::Slot> s) {
      w.got = s.has_value();
      if (s) w.slot.emplace(std::move(*s));
      ++w.calls;
    };
  };
  Slots s(2, 1);
  auto a = s.Take("a");
  auto b = s.Take("b");
  ASSERT_TRUE(a && b);

  Wait c, a2, d, late;
  CancelSource cancelA;
  s.Take({}, "c", into(c));
  s.Take(cancelA.token(), "a", into(a2));
  s.Take({}, "d", into(d));
  EXPECT_EQ(s.WaitingForTesting(), 3);
  CancelSource soon = WithTimeout({}, 20ms);
  s.Take(soon.token(), "e", into(late));
  EXPECT_EQ(c.calls + a2.calls + d.calls, 0) << "nobody is answered while nothing is given back";

  b.reset();  // the first wait whose key may use it: c, not a (its share is taken) nor d
  EXPECT_EQ(c.calls, 1);
  EXPECT_TRUE(c.got);
  EXPECT_EQ(a2.calls + d.calls, 0);
  ASSERT_TRUE(testkit::Eventually([&] { return late.calls == 1; }));
  EXPECT_FALSE(late.got) << "its deadline passed";

  cancelA.Cancel();
  EXPECT_EQ(a2.calls, 1);
  EXPECT_FALSE(a2.got);
  c.slot.reset();  // to d, the one wait left
  EXPECT_TRUE(d.got);
  EXPECT_EQ(s.WaitingForTesting(), 0);

  // Answered at once: a free slot, or a token that has fired.
  Wait now, fired;
  d.slot.reset();
  s.Take({}, "f", into(now));
  EXPECT_TRUE(now.got);
  CancelSource gone;
  gone.Cancel();
  a.reset();
  s.Take(gone.token(), "g", into(fired));
  EXPECT_EQ(fired.calls, 1);
  EXPECT_TRUE(fired.got) << "a free slot is taken without waiting";

  now.slot.reset();
  fired.slot.reset();
}

// Waits far beyond any thread count are served one after another as slots come back.
TEST(Slots, ManyWaitsAreServedInTurn) {
  Slots s(4, 4);
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<Slots::Slot> queue;  // slots handed over, given back by the loop below
  for (int i = 0; i < 1000; ++i) {
    s.Take({}, "office", [&](std::optional<Slots::Slot> slot) {
      ASSERT_TRUE(slot);
      ++served;
      std::lock_guard g(mu);
      queue.push_back(std::move(*slot));
    });
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(s.WaitingForTesting(), 996);
  while (true) {
    std::vector<Slots::Slot> now;
    {
      std::lock_guard g(mu);
      now.swap(queue);
    }
    if (now.empty()) break;
    now.clear();  // each given back hands its place to the next wait
  }
  EXPECT_EQ(served, 1000);
  EXPECT_EQ(s.WaitingForTesting(), 0);
}

}  // namespace
}  // namespace base
