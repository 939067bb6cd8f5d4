/*
 * Checks cancellation tokens with real clocks and threads. The cases fire a source by hand or by
 * deadline, then read the outcome through Done, Err, Sleep or Wait. Sleeps of 10s are upper bounds
 * that a fired token must cut short, so a lost wake-up shows as a slow run or a wrong result.
 */
#include "base/cancel.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, BackgroundNeverFires) {
  Token t;
  EXPECT_FALSE(t.Done());
  EXPECT_TRUE(t.Err().ok());
  EXPECT_TRUE(t.Sleep(1ms).ok());
  EXPECT_FALSE(t.Deadline().has_value());
}

TEST(Cancel, ChildrenFireWithParentNotTheOtherWay) {
  CancelSource root;
  auto child = WithCancel(root.token());
  auto grandchild = WithCancel(child.token());
  auto sibling = WithCancel(root.token());
  child.Cancel();
  EXPECT_TRUE(child.token().Done());
  EXPECT_TRUE(grandchild.token().Done());
  EXPECT_FALSE(root.token().Done());
  EXPECT_FALSE(sibling.token().Done());
  root.Cancel();
  EXPECT_TRUE(Is(sibling.token().Err(), ErrCanceled));
  // A child made from a fired parent starts fired.
  EXPECT_TRUE(WithCancel(root.token()).token().Done());
}

TEST(Cancel, DeadlineIsDistinctFromCancel) {
  auto d = WithTimeout(Token(), 20ms);
  auto child = WithCancel(d.token());
  // The child has no deadline of its own: its parent's fires after 20ms, ends this sleep far short
  // of 10s and passes ErrDeadline down.
  Error e = child.token().Sleep(10s);
  EXPECT_TRUE(Is(e, ErrDeadline));
  EXPECT_FALSE(Is(e, ErrCanceled));
  EXPECT_TRUE(IsCancellation(e));
  // A child keeps the earlier of its own and its parent's deadline.
  auto longer = WithTimeout(d.token(), 1h);
  EXPECT_EQ(longer.token().Deadline(), d.token().Deadline());
  // Cancelling first wins over a later deadline.
  auto c = WithTimeout(Token(), 1h);
  c.Cancel();
  EXPECT_TRUE(Is(c.token().Err(), ErrCanceled));
  // A timeout of -1s lies in the past, so the token must read as fired without any wait.
  EXPECT_TRUE(Is(WithTimeout(Token(), -1s).token().Err(), ErrDeadline));
}

TEST(Cancel, WaitsEndAtOnce) {
  CancelSource src;
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<bool> woke{false};
  std::thread th([&] {
    std::unique_lock lk(m);
    // The predicate stays false and nobody notifies cv, so only the token can end this wait; r is
    // the predicate's value at that moment.
    bool r = src.token().Wait(cv, lk, [] { return false; });
    EXPECT_FALSE(r);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  src.Cancel();
  th.join();
  EXPECT_TRUE(woke);
  auto t0 = Clock::now();
  EXPECT_TRUE(Is(src.token().Sleep(10s), ErrCanceled));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Cancel, OnCancelRunsOnceAndStopsWithItsHandle) {
  CancelSource src;
  std::atomic<int> n{0}, m{0};
  auto h = src.token().OnCancel([&] { ++n; });
  { auto gone = src.token().OnCancel([&] { ++m; }); }
  src.Cancel();
  src.Cancel();
  EXPECT_EQ(n, 1);
  // The second handle died with its block before Cancel, so its function was never called.
  EXPECT_EQ(m, 0);
  // Registering on a fired token runs at once.
  auto late = src.token().OnCancel([&] { ++m; });
  EXPECT_EQ(m, 1);
}

TEST(Cancel, ConcurrentCancelAndWaitersRace) {
  for (int round = 0; round < 50; ++round) {
    CancelSource src;
    WaitGroup wg;
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(Go(wg, "waiter", [&] {
        auto c = WithCancel(src.token());
        (void)c.token().Sleep(10s);
        ++ended;
      }));
    }
    // Cancel races with the waiters: some may derive from a parent already fired, others may be
    // asleep, and both kinds must end.
    std::thread t([&] { src.Cancel(); });
    wg.Wait();
    t.join();
    EXPECT_EQ(ended, 8);
  }
}

}  // namespace
}  // namespace base
