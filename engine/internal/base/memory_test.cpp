#include "base/memory.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/scope.h"

// Allocations of this thread find no memory for the next failTries tries.
namespace {
thread_local int failTries = 0;
bool shortHere(size_t) {
  if (failTries <= 0) return false;
  --failTries;
  return true;
}
}  // namespace

namespace base {
namespace {

constexpr size_t kPiece = kMemoryReserve / 16;

class Reserve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(HoldMemoryReserve(kMemoryReserve)); }
  void SetUp() override {
    ASSERT_TRUE(RefillMemoryReserve());
    ASSERT_EQ(MemoryReservePieces(), 16u);
    SetNoMemoryForTesting(shortHere);
  }
  void TearDown() override {
    failTries = 0;
    SetNoMemoryForTesting(nullptr);
    EXPECT_TRUE(RefillMemoryReserve());
  }
};

// Whether operator new of n bytes threw when the first `tries` tries of it find no memory.
bool throwsWhenShort(size_t n, int tries) {
  failTries = tries;
  void* p = nullptr;
  try {
    p = ::operator new(n);
  } catch (const std::bad_alloc&) {
    failTries = 0;
    return true;
  }
  failTries = 0;
  ::operator delete(p);
  return false;
}

// Each allocation that finds no memory takes back at most one piece, and only when a piece
// covers it; a larger one fails at once and leaves the reserve whole for what runs after it.
TEST_F(Reserve, AFailingAllocationTakesAtMostOnePiece) {
  struct Case {
    const char* name;
    size_t bytes;
    int shortTries;  // tries that find no memory
    bool threw;
    size_t left;
  };
  const Case cases[] = {
      {"small, short once", 64, 1, false, 15},
      {"small, short again after its piece", 64, 2, true, 15},
      {"a piece exactly", kPiece, 1, false, 15},
      {"larger than a piece", kPiece + 1, 1, true, 16},
      {"larger than the whole reserve", kMemoryReserve + 1, 100, true, 16},
      {"never short", kMemoryReserve + 1, 0, false, 16},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RefillMemoryReserve());
    EXPECT_EQ(throwsWhenShort(c.bytes, c.shortTries), c.threw) << c.name;
    EXPECT_EQ(MemoryReservePieces(), c.left) << c.name;
    EXPECT_EQ(MemoryLow(), c.left < 16) << c.name;
  }
}

// The nothrow and aligned forms follow the same rule.
TEST_F(Reserve, EveryFormOfNewSpendsTheSameWay) {
  failTries = 1;
  void* p = ::operator new(64, std::align_val_t{64});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  ::operator delete(p, std::align_val_t{64});
  failTries = 2;
  EXPECT_EQ(::operator new(64, std::nothrow), nullptr);
  failTries = 1;
  EXPECT_EQ(::operator new(kPiece + 1, std::nothrow), nullptr);
  EXPECT_EQ(MemoryReservePieces(), 14u);
}

// Sixteen failures are spared, the seventeenth is not; a refill holds every piece again.
TEST_F(Reserve, OnceEveryPieceIsSpentAllocationsFail) {
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(throwsWhenShort(64, 1)) << i;
  EXPECT_EQ(MemoryReservePieces(), 0u);
  EXPECT_TRUE(throwsWhenShort(64, 1));
  EXPECT_TRUE(MemoryLow());
  EXPECT_TRUE(RefillMemoryReserve());
  EXPECT_EQ(MemoryReservePieces(), 16u);
  EXPECT_FALSE(MemoryLow());
}

// Pieces taken by one thread while another refills are all put back by a later refill:
// the low flag never says "whole" while a piece is missing.
TEST_F(Reserve, APieceTakenDuringARefillIsPutBackLater) {
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    SetNoMemoryForTesting(shortHere);
    for (int i = 0; i < 2000; ++i) (void)throwsWhenShort(64, 1);
    stop = true;
  });
  while (!stop.load()) (void)RefillMemoryReserve();
  taker.join();
  EXPECT_TRUE(RefillMemoryReserve());
  EXPECT_EQ(MemoryReservePieces(), 16u);
  EXPECT_FALSE(MemoryLow());
}

}  // namespace
}  // namespace base
