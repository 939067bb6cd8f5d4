#include "net/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/log.h"
#include "base/task.h"

namespace net::internal {

struct Workers::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::chrono::milliseconds idle_limit;
  int threads = 0;
  int idle = 0;
  bool stop = false;
};

namespace {

void Loop(const std::shared_ptr<Workers::State>& s) {
  std::unique_lock lk(s->mu);
  while (true) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // release what the task holds before waiting again
      lk.lock();
      continue;
    }
    if (s->stop) break;
    ++s->idle;
    bool got = s->cv.wait_for(lk, s->idle_limit, [&] { return !s->queue.empty() || s->stop; });
    --s->idle;
    if (!got) break;
  }
  --s->threads;
}

}  // namespace

Workers::Workers(std::chrono::milliseconds idle_limit) : s_(std::make_shared<State>()) {
  s_->idle_limit = idle_limit;
}

Workers::~Workers() {
  std::lock_guard lk(s_->mu);
  s_->stop = true;
  s_->cv.notify_all();
}

void Workers::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lk(s_->mu);
    s_->queue.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, or a new one.
    if (static_cast<size_t>(s_->idle) >= s_->queue.size()) {
      s_->cv.notify_one();
    } else {
      ++s_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    if (base::Error err = base::Go("net worker", [s = s_] { Loop(s); })) {
      std::lock_guard lk(s_->mu);
      --s_->threads;
      base::Logf("[net] {}", err);
    }
  }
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
