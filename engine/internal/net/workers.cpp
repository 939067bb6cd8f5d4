#include "net/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/scope.h"
#include "base/task.h"

namespace net::internal {

constexpr base::ErrorId ErrWorkersBusy{"every worker is busy"};

struct Workers::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // tasks handed to idle threads
  std::chrono::milliseconds idle_limit;
  int max_threads = 1;
  int threads = 0;
  int idle = 0;
  bool stop = false;
};

namespace {

void workLoop(const std::shared_ptr<Workers::State>& s, std::function<void()> first) {
  DEFER({
    std::lock_guard lk(s->mu);
    --s->threads;
  });
  first();
  first = nullptr;  // release what the task holds before waiting
  std::unique_lock lk(s->mu);
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
      continue;
    }
    if (s->stop) break;
    ++s->idle;
    bool got = s->cv.wait_for(lk, s->idle_limit, [&] { return !s->queue.empty() || s->stop; });
    --s->idle;
    if (!got) break;
  }
}

}  // namespace

Workers::Workers(int max_threads, std::chrono::milliseconds idle_limit) : s_(std::make_shared<State>()) {
  s_->max_threads = std::max(1, max_threads);
  s_->idle_limit = idle_limit;
}

Workers::~Workers() {
  std::lock_guard lk(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
}

base::Error Workers::Submit(std::function<void()> task) {
  {
    std::lock_guard lk(s_->mu);
    // Every queued task has an idle thread of its own waiting for it.
    if (static_cast<size_t>(s_->idle) > s_->queue.size()) {
      s_->queue.push_back(std::move(task));
      s_->cv.notify_one();
      return {};
    }
    if (s_->threads >= s_->max_threads) return ErrWorkersBusy;
    ++s_->threads;
  }
  // A new thread takes the task as its first, so a refused start leaves nothing queued.
  base::Error err;
  try {
    err = base::Go("net worker", [s = s_, task = std::move(task)]() mutable { workLoop(s, std::move(task)); });
  } catch (...) {
    // Out of memory even for the refusal: the count is kept right for the next caller.
    std::lock_guard lk(s_->mu);
    --s_->threads;
    throw;
  }
  if (err) {
    std::lock_guard lk(s_->mu);
    --s_->threads;
  }
  return err;
}

int Workers::Threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads;
}

int Workers::Idle() const {
  std::lock_guard lk(s_->mu);
  return s_->idle;
}

}  // namespace net::internal
