#include "base/slots.h"

#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
