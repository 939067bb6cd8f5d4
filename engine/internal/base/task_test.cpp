#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Task, ThreadsAreNamedAfterTheirTask) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"lane", "lane"},
      {"episode-assembly-7", "episode-assembl"},  // the system keeps 15 bytes
      {"a镜头生成任务", "a镜头生成"},            // and no broken character
  };
  for (const Case& c : cases) {
    WaitGroup wg;
    std::string got;
    ASSERT_FALSE(Go(wg, c.name, [&] {
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      got = buf;
    }));
    wg.Wait();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Task, RefusedThreadIsReportedAndNotCounted) {
  std::atomic<int> ran{0};
  WaitGroup wg;
  FailThreadStartsForTesting(2);
  Error err = Go(wg, "refused", [&] { ++ran; });
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("refused"), std::string::npos) << err.Message();
  EXPECT_TRUE(Go("refused too", [&] { ++ran; }));
  wg.Wait();  // would hang if the refused task stayed counted

  ASSERT_FALSE(Go(wg, "accepted", [&] { ++ran; }));
  wg.Wait();
  EXPECT_EQ(ran, 1);
}

TEST(Task, PanicEndsOnlyTheTaskAndIsCounted) {
  WaitGroup wg;
  std::atomic<int> after{0};
  ASSERT_FALSE(Go(wg, "panics", [] { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(Go(wg, "runs", [&] { ++after; }));
  wg.Wait();
  EXPECT_EQ(after, 1);
}

// Leaving the group's scope, a throw included, waits for its tasks: what they use of the
// scope is still there when they end.
TEST(Task, GroupCannotBeLeftBeforeItsTasksAreDone) {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  std::thread letGo;
  try {
    int local = 7;
    WaitGroup wg;  // after local, so it ends first
    ASSERT_FALSE(Go(wg, "outlives?", [&] {
      while (!release) std::this_thread::yield();
      ended = local == 7;
      wg.Add();  // still open: the group waits for this count too
      wg.Done();
    }));
    letGo = std::thread([&] { release = true; });
    throw std::runtime_error("left early");
  } catch (const std::runtime_error&) {
    EXPECT_TRUE(ended) << "the group's end waited for its task";
  }
  letGo.join();
}

}  // namespace
}  // namespace base
