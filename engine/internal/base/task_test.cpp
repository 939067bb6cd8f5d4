#include "base/task.h"

#include <pthread.h>

#include <atomic>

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

}  // namespace
}  // namespace base
