#include "base/once.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/memory.h"
#include "base/scope.h"

// Allocations of this thread find no memory while failHere is set, as when the address
// space is spent.
namespace {
thread_local bool failHere = false;
bool noMemoryHere(size_t) { return failHere; }
}  // namespace

namespace base {
namespace {

// The callable runs out of memory: the caller gets the failure, the process goes on, and the
// next call makes the value.
TEST(Once, ACallableThatRunsOutOfMemoryFailsItsCallerAndRunsAgain) {
  Once once;
  std::string value;
  int runs = 0;
  auto make = [&] {
    ++runs;
    value = std::string(4096, 'v');
  };
  SetNoMemoryForTesting(noMemoryHere);
  DEFER(SetNoMemoryForTesting(nullptr));
  failHere = true;
  bool threw = false;
  try {
    once.Call(make);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  failHere = false;
  EXPECT_TRUE(threw);
  EXPECT_FALSE(once.Done());
  EXPECT_TRUE(value.empty());

  once.Call(make);
  once.Call(make);
  EXPECT_TRUE(once.Done());
  EXPECT_EQ(value.size(), 4096u);
  EXPECT_EQ(runs, 2);
}

// Callers that arrive together: the callable runs once, and every caller sees its value.
TEST(Once, RacingCallersRunTheCallableOnce) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<int> seen{0};
  int value = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      once.Call([&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        value = 42;
      });
      if (value == 42) ++seen;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(seen.load(), 16);
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// A token is fired where a failure cannot be thrown (a connection's end, run from a
// destructor): with every allocation of this thread failing, a source and the children it
// passes the firing on to still fire, each with its shared error.
TEST(OutOfMemory, FiringATokenAllocatesNothing) {
  CancelSource root;
  CancelSource child = WithCancel(root.token());
  CancelSource timed = WithTimeout(root.token(), std::chrono::hours(1));
  SetNoMemoryForTesting(noMemoryHere);
  DEFER(SetNoMemoryForTesting(nullptr));
  failHere = true;
  root.Cancel();
  failHere = false;
  for (const Token* t : {&root.token(), &child.token(), &timed.token()}) {
    EXPECT_TRUE(t->Done());
    EXPECT_TRUE(IsCancellation(t->Err()));
  }
}

}  // namespace
}  // namespace base
