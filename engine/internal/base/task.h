#pragma once
// Background work starts here. Each task gets a thread of its own, so a task that waits
// on a lane or a gate never starves the tasks it waits for; faults are caught and logged
// in one place.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/cancel.h"

namespace base {

// Runs fn on a new detached thread. An escaping exception is logged as
// "[task] panic in <name>: <what>" and ends only that task.
void Go(std::string name, std::function<void()> fn);

class WaitGroup {
 public:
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

// Go with the task counted in wg until it ends, whatever way it ends.
void Go(WaitGroup& wg, std::string name, std::function<void()> fn);

}  // namespace base
