// The bound on work in flight.

#include "base/slots.h"

#include <algorithm>

namespace base {

struct Slots::Waiter {
  std::string key;
  Done done;
  CancelCallback onCancel;  // set after it was queued; destroyed with the waiter, never under mu_
};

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

void Slots::Take(const Token& tok, std::string_view key, Done done) {
  std::unique_lock lk(mu_);
  if (free(key)) {
    Slot s = take(key);
    lk.unlock();
    return done(std::move(s));
  }
  if (tok.Done()) {
    lk.unlock();
    return done(std::nullopt);
  }
  auto w = std::make_shared<Waiter>(Waiter{std::string(key), std::move(done), {}});
  waiting_.push_back(w);
  lk.unlock();
  // Outside the lock: a token that has fired meanwhile runs the callback here and now.
  w->onCancel = tok.OnCancel([this, weak = std::weak_ptr<Waiter>(w)] {
    if (auto w = weak.lock()) cancel(w);
  });
}

void Slots::cancel(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard g(mu_);
    auto it = std::find(waiting_.begin(), waiting_.end(), w);
    if (it == waiting_.end()) return;  // given a slot first
    waiting_.erase(it);
  }
  w->done(std::nullopt);
}

int Slots::WaitingForTesting() {
  std::lock_guard g(mu_);
  return static_cast<int>(waiting_.size());
}

Slots::Slot::~Slot() {
  if (!s_) return;
  std::shared_ptr<Waiter> next;
  std::optional<Slot> given;
  {
    std::lock_guard g(s_->mu_);
    --s_->n_;
    if (!key_.empty()) {
      auto it = s_->byKey_.find(key_);
      if (it != s_->byKey_.end() && --it->second <= 0) s_->byKey_.erase(it);
    }
    // The place goes to the longest wait that may use it: one per key may be free where
    // another's is not.
    for (auto it = s_->waiting_.begin(); it != s_->waiting_.end(); ++it) {
      if (!s_->free((*it)->key)) continue;
      next = std::move(*it);
      s_->waiting_.erase(it);
      given.emplace(s_->take(next->key));
      break;
    }
  }
  if (next) next->done(std::move(given));
}

}  // namespace base
