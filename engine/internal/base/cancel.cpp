#include "base/cancel.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <thread>

namespace base {

constexpr ErrorId ErrCanceled{"context canceled"};
constexpr ErrorId ErrDeadline{"context deadline exceeded"};

bool IsCancellation(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadline); }

namespace {

// Made once, at load: firing a token then copies a pointer and allocates nothing, since it
// runs where a failure could not be thrown (a connection's end under a destructor, a
// noexcept close) when memory is short. Never destroyed: tokens fire on threads that
// outlive statics.
const Error& canceled() {
  static const Error* e = new Error(ErrCanceled);
  return *e;
}
const Error& deadlineExceeded() {
  static const Error* e = new Error(ErrDeadline);
  return *e;
}
[[maybe_unused]] const bool madeAtLoad = (canceled(), deadlineExceeded(), true);

}  // namespace

struct Token::State {
  std::stop_source src;
  std::mutex mu;
  Error cause;  // set once, before src fires
  std::optional<Clock::time_point> deadline;
  // Declared last so it is destroyed first: the parent may not call into a dying child.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;

  void Fire(const Error& why) {
    {
      std::lock_guard g(mu);
      if (cause) return;
      cause = why;
    }
    src.request_stop();
  }
};

namespace {

// One process-wide thread fires deadlines; tokens that die first are skipped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: tokens may outlive statics
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<Token::State> s) {
    {
      std::lock_guard g(mu_);
      q_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    pthread_setname_np(pthread_self(), "deadlines");
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      q_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) s->Fire(deadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Token::State>> q_;
};

std::shared_ptr<Token::State> childOf(const std::shared_ptr<Token::State>& parent) {
  auto s = std::make_shared<Token::State>();
  if (parent) {
    s->deadline = parent->deadline;
    Token::State* raw = s.get();
    auto* p = parent.get();
    s->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent->src.get_token(), std::function<void()>([raw, p] {
          Error why;
          {
            std::lock_guard g(p->mu);
            why = p->cause;
          }
          raw->Fire(why ? why : canceled());
        }));
  }
  return s;
}

}  // namespace

bool Token::Done() const { return s_ && s_->src.stop_requested(); }

Error Token::Err() const {
  if (!Done()) return {};
  std::lock_guard g(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Token::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::stop_token Token::StopToken() const { return s_ ? s_->src.get_token() : std::stop_token(); }

Error Token::Sleep(Clock::duration d) const {
  std::condition_variable_any cv;
  std::mutex m;
  std::unique_lock lk(m);
  WaitFor(cv, lk, d, [] { return false; });
  return Err();
}

CancelCallback Token::OnCancel(std::function<void()> fn) const {
  CancelCallback c;
  if (s_) c.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(s_->src.get_token(), std::move(fn));
  return c;
}

CancelSource::CancelSource() : tok_(childOf(nullptr)) {}

void CancelSource::Cancel() const { tok_.s_->Fire(canceled()); }

CancelSource WithCancel(const Token& parent) { return CancelSource(Token(childOf(parent.s_))); }

CancelSource WithDeadline(const Token& parent, Clock::time_point deadline) {
  auto s = childOf(parent.s_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  if (!parent.Done()) {
    if (Clock::now() >= deadline) {
      s->Fire(deadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(deadline, s);
    }
  }
  return CancelSource(Token(std::move(s)));
}

CancelSource WithTimeout(const Token& parent, Clock::duration d) { return WithDeadline(parent, Clock::now() + d); }

}  // namespace base
