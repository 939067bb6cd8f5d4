#pragma once
// Scope guards: "on every way out" without a path that forgets.

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (active_) f_();
  }
  void Dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace base

#define KR_CONCAT_(a, b) a##b
#define KR_CONCAT(a, b) KR_CONCAT_(a, b)
// DEFER(stmt; ...): runs the statements when the enclosing scope ends.
#define DEFER(...) ::base::ScopeExit KR_CONCAT(_kr_defer_, __LINE__)([&]() { __VA_ARGS__; })
