// One holder at a time per key.

#include "base/keylock.h"

namespace base {

Result<KeyLock::Held> KeyLock::Lock(const Token& tok, std::string_view key) {
  std::unique_lock lk(mu_);
  if (!tok.Wait(freed_, lk, [&] { return !held_.contains(key); })) return Fail(tok.Err());
  held_.emplace(key);
  return Held(this, std::string(key));
}

KeyLock::Held::~Held() {
  if (!l_) return;
  {
    std::lock_guard g(l_->mu_);
    l_->held_.erase(key_);
  }
  l_->freed_.notify_all();
}

}  // namespace base
