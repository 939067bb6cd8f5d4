#pragma once
// Background work starts here. Each task gets a thread of its own, so a task that waits
// on a lane or a gate never starves the tasks it waits for; faults are caught and logged
// in one place.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

// Runs fn on a new detached thread named after the task (the first 15 bytes, as the
// system allows, shown by top -H and gdb). An escaping exception is logged as
// "[task] panic in <name>: <what>" and ends only that task. When the system refuses a
// thread, fn never runs and the error says so.
Error Go(std::string name, std::function<void()> fn);

// A group of tasks that cannot be left before they are done: its end waits for them, so
// tasks may use what the group's scope holds, on every way out of it, a throw included.
class WaitGroup {
 public:
  WaitGroup() = default;
  ~WaitGroup();
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  void Wait();
  // Waits until the count is zero or the token fires; false when it fired first.
  bool Wait(const Token& tok);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  long n_ = 0;
};

// Go with the task counted in wg until it ends, whatever way it ends. A task that could
// not start is not counted.
Error Go(WaitGroup& wg, std::string name, std::function<void()> fn);

// The next n thread starts fail as if the system had refused them.
void FailThreadStartsForTesting(int n);

}  // namespace base
