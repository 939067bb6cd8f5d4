#pragma once
// The bounded set of worker threads that blocking routes run on: a task goes to an idle
// thread or a new one, never waits in a queue behind busy ones, and is refused once the
// ceiling of threads is busy. Threads idle for too long end.

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace net::internal {

// Every worker is busy and the set is at its ceiling.
extern const base::ErrorId ErrWorkersBusy;

class Workers {
 public:
  Workers(int max_threads, std::chrono::milliseconds idle_limit);
  ~Workers();  // idle threads end; busy ones end after their task
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs task on a worker. On an error (ErrWorkersBusy, or a thread that could not be
  // started) the task did not and will not run, and the counts are as before; so too when
  // it throws (out of memory).
  base::Error Submit(std::function<void()> task);

  int Threads() const;
  int Idle() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace net::internal
