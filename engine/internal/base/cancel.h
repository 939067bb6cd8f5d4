#pragma once
// One cancellation token type flows from each run into every model call, poll, wait and
// child process. A Token is cheap to copy; the default one never fires. Children fire
// with their parent; a deadline fires the token with ErrDeadline instead of ErrCanceled.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// Cancellation and an exceeded deadline are distinct identifiable errors.
extern const ErrorId ErrCanceled;
extern const ErrorId ErrDeadline;

// True for either of the two above, through any wraps.
bool IsCancellation(const Error& err);

class CancelCallback;
class CancelSource;

class Token {
 public:
  Token() = default;  // never fires

  bool Done() const;
  // Empty while not fired; then ErrCanceled or ErrDeadline (or what the parent fired with).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token StopToken() const;

  // Sleeps for d unless the token fires first; returns Err() in that case.
  Error Sleep(Clock::duration d) const;

  // Condition waits that end at once when the token fires. They return pred() as it
  // stands when they end; the caller checks Done() to tell cancellation apart.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    return cv.wait(lk, StopToken(), std::move(pred));
  }
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lk, Clock::time_point tp, Pred pred) const {
    return cv.wait_until(lk, StopToken(), tp, std::move(pred));
  }
  template <class Lock, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lk, Clock::duration d, Pred pred) const {
    return cv.wait_until(lk, StopToken(), Clock::now() + d, std::move(pred));
  }

  // Runs fn once when the token fires (at once, on this thread, when it already has),
  // for as long as the returned handle lives. Destroying the handle waits for a running fn.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend class CancelSource;
  friend CancelSource WithCancel(const Token&);
  friend CancelSource WithDeadline(const Token&, Clock::time_point);
  explicit Token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) = default;
  CancelCallback& operator=(CancelCallback&&) = default;

 private:
  friend class Token;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

// The owning side of a token: whoever made it may fire it.
class CancelSource {
 public:
  CancelSource();  // a root source
  const Token& token() const { return tok_; }
  void Cancel() const;

 private:
  friend CancelSource WithCancel(const Token&);
  friend CancelSource WithDeadline(const Token&, Clock::time_point);
  explicit CancelSource(Token t) : tok_(std::move(t)) {}
  Token tok_;
};

CancelSource WithCancel(const Token& parent);
CancelSource WithDeadline(const Token& parent, Clock::time_point deadline);
CancelSource WithTimeout(const Token& parent, Clock::duration d);

}  // namespace base
