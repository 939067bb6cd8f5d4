#include "base/task.h"

#include <exception>
#include <thread>

#include "base/log.h"
#include "base/scope.h"

namespace base {

namespace {
void runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("[task] panic in {}: {}", name, e.what());
  } catch (...) {
    Logf("[task] panic in {}: unknown exception", name);
  }
}
}  // namespace

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); }).detach();
}

void Go(WaitGroup& wg, std::string name, std::function<void()> fn) {
  wg.Add();
  std::thread([&wg, name = std::move(name), fn = std::move(fn)] {
    DEFER(wg.Done());
    runGuarded(name, fn);
  }).detach();
}

void WaitGroup::Add(int n) {
  std::lock_guard g(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard g(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ <= 0; });
}

bool WaitGroup::Wait(const Token& tok) {
  std::unique_lock lk(mu_);
  return tok.Wait(cv_, lk, [&] { return n_ <= 0; });
}

}  // namespace base
