// The bound on work in flight.

#include "base/slots.h"

namespace base {

bool Slots::free(std::string_view key) const {
  if (n_ >= total_) return false;
  if (key.empty()) return true;
  auto it = byKey_.find(key);
  return it == byKey_.end() || it->second < perKey_;
}

Slots::Slot Slots::take(std::string_view key) {
  if (!key.empty()) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) it = byKey_.emplace(std::string(key), 0).first;
    ++it->second;
  }
  ++n_;
  return Slot(this, std::string(key));
}

std::optional<Slots::Slot> Slots::Take(std::string_view key) {
  std::lock_guard g(mu_);
  if (!free(key)) return std::nullopt;
  return take(key);
}

std::optional<Slots::Slot> Slots::Take(const Token& tok, std::string_view key, Clock::duration wait) {
  std::unique_lock lk(mu_);
  if (free(key)) return take(key);
  if (waiters_ >= maxWaiters_ || tok.Done()) return std::nullopt;
  ++waiters_;
  // Every slot given back wakes all waiters: one per key may be free where another's is not.
  bool got = tok.WaitUntil(given_, lk, Clock::now() + wait, [&] { return free(key); });
  --waiters_;
  if (!got) return std::nullopt;
  return take(key);
}

int Slots::WaitingForTesting() {
  std::lock_guard g(mu_);
  return waiters_;
}

Slots::Slot::~Slot() {
  if (!s_) return;
  {
    std::lock_guard g(s_->mu_);
    --s_->n_;
    if (!key_.empty()) {
      auto it = s_->byKey_.find(key_);
      if (it != s_->byKey_.end() && --it->second <= 0) s_->byKey_.erase(it);
    }
    if (s_->waiters_ == 0) return;
  }
  s_->given_.notify_all();
}

}  // namespace base
