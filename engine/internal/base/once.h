#pragma once
// Once-only initialisation that a failing callable survives. std::call_once runs on glibc's
// pthread_once, and an exception leaving its callable (std::bad_alloc when memory runs out)
// makes glibc load the unwinder, which it cannot without memory: the process aborts. Here
// the callable runs under a plain mutex, so what it throws unwinds through C++ frames only,
// reaches the caller, and the next call runs the callable again.

#include <atomic>
#include <mutex>

namespace base {

class Once {
 public:
  template <class F>
  void Call(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    f();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace base
