/*
 * Fills a set of two real worker threads, checks the refusal of a third task, lets the tasks end,
 * and then submits again to the idle threads and to a fresh set whose first thread start is made
 * to fail. The held tasks and the test share one mutex and condition variable, so the threads stay
 * busy until the test sets go.
 */
#include "net/workers.h"

#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/task.h"
#include "testing/eventually.h"

namespace net::internal {
namespace {

using namespace std::chrono_literals;

TEST(Workers, RefusesPastTheCeilingAndKeepsCountsWhenAThreadCannotStart) {
  Workers w(2, 10s);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  int running = 0;
  auto hold = [&] {
    std::unique_lock lk(mu);
    ++running;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    --running;
    cv.notify_all();
  };
  ASSERT_FALSE(w.Submit(hold));
  ASSERT_FALSE(w.Submit(hold));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 2; });
  }
  // Both threads are busy and the set is at its ceiling.
  auto err = w.Submit([] { ADD_FAILURE() << "ran past the ceiling"; });
  EXPECT_TRUE(base::Is(err, ErrWorkersBusy)) << err.Message();
  EXPECT_EQ(w.Threads(), 2);
  {
    std::lock_guard lk(mu);
    go = true;
    cv.notify_all();
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return running == 0; });
  lk.unlock();
  // The tasks lower running before their threads go back and count themselves idle, so the idle
  // count is polled.
  ASSERT_TRUE(testkit::Eventually([&] { return w.Idle() >= 2; }));

  // Idle threads take new tasks without starting one; a refused start leaves no count.
  base::FailThreadStartsForTesting(1);
  std::promise<void> reused;
  ASSERT_FALSE(w.Submit([&] { reused.set_value(); }));
  EXPECT_EQ(reused.get_future().wait_for(10s), std::future_status::ready);
  // No thread was started above, so the armed failure is cleared by hand.
  base::FailThreadStartsForTesting(0);

  Workers fresh(4, 10s);
  base::FailThreadStartsForTesting(1);
  bool ran = false;
  err = fresh.Submit([&] { ran = true; });
  EXPECT_TRUE(err) << "a refused thread start went unreported";
  EXPECT_EQ(fresh.Threads(), 0);
  EXPECT_FALSE(ran);
  std::promise<void> done;
  // The one armed failure is spent, so this start succeeds and the count goes from 0 to 1.
  ASSERT_FALSE(fresh.Submit([&] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fresh.Threads(), 1);
}

}  // namespace
}  // namespace net::internal
