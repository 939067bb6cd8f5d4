#pragma once
// The elastic set of handler threads: a task never waits for a busy thread, because a new
// thread starts whenever none is idle; threads idle for too long end.

#include <chrono>
#include <functional>
#include <memory>

namespace net::internal {

class Workers {
 public:
  explicit Workers(std::chrono::milliseconds idle_limit);
  ~Workers();  // idle threads end; busy ones end after their task
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Submit(std::function<void()> task);

  int Threads() const;
  int Idle() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace net::internal
