#include "base/keylock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// One holder per key: a second waits for the first, another key does not, and a waiter
// whose token fires gives up with the token's error and holds nothing.
TEST(KeyLock, OneHolderPerKey) {
  KeyLock locks;
  auto a = locks.Lock({}, "u1");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(locks.Lock({}, "u2").has_value()) << "another key goes on at once";

  auto limit = WithTimeout({}, 50ms);
  auto timedOut = locks.Lock(limit.token(), "u1");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadline));

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto b = locks.Lock({}, "u1");
    got = b.has_value();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got) << "still held by the first";
  { auto gone = std::move(*a); }
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(locks.Lock({}, "u1").has_value()) << "given back on every way out";
}

}  // namespace
}  // namespace base
