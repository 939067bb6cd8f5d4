/*
 * Starts tasks on detached threads and counts them in groups that can be waited for. Both forms of
 * Go pass through one starter, which turns a refused thread into an error, and one runner, which
 * names the thread and stops exceptions. A group's count changes under its mutex, and waiters wake
 * when it reaches zero.
 */
#include "base/task.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/scope.h"

namespace base {

namespace {

std::atomic<int> failStarts{0};

// The system keeps 15 bytes of a thread's name; cut there without splitting a character.
void nameThisThread(const std::string& name) {
  size_t n = std::min<size_t>(name.size(), 15);
  // Steps back while the first byte cut off is a UTF-8 continuation byte: a 19-byte name whose
  // byte 15 ends a character starting at 13 keeps 13 bytes.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  pthread_setname_np(pthread_self(), name.substr(0, n).c_str());
}

// An exception leaving a thread's function would terminate the whole process, so both handlers are
// needed.
void runGuarded(const std::string& name, const std::function<void()>& fn) {
  nameThisThread(name);
  try {
    fn();
  } catch (const std::exception& e) {
    Logf("[task] panic in {}: {}", name, e.what());
  } catch (...) {
    Logf("[task] panic in {}: unknown exception", name);
  }
}

template <class F>
Error start(const std::string& name, F&& body) {
  try {
    int left = failStarts.load();
    // A failed exchange reloads left, so concurrent starts each use up their own refusal. With a
    // count of 2, two starts throw and the third proceeds.
    while (left > 0 && !failStarts.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) throw std::system_error(EAGAIN, std::generic_category(), "thread refused for testing");
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::exception& e) {
    return Errorf("task {}: cannot start a thread: {}", name, e.what());
  }
  return {};
}

}  // namespace

void FailThreadStartsForTesting(int n) { failStarts = n; }

Error Go(std::string name, std::function<void()> fn) {
  // The closure moves name away, so the error text needs its own copy.
  std::string label = name;
  return start(label, [name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); });
}

Error Go(WaitGroup& wg, std::string name, std::function<void()> fn) {
  std::string label = name;
  // Counted before the thread exists; otherwise a Wait right after Go could see zero and return
  // early.
  wg.Add();
  Error err = start(label, [&wg, name = std::move(name), fn = std::move(fn)] {
    DEFER(wg.Done());
    runGuarded(name, fn);
  });
  if (err) wg.Done();
  return err;
}

WaitGroup::~WaitGroup() { Wait(); }

void WaitGroup::Add(int n) {
  std::lock_guard g(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard g(mu_);
  // Notifying under mu_ keeps a waiter from returning, and the group from being destroyed, while
  // cv_ is still in use.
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
