// The bound on work in flight.

#include "base/slots.h"

namespace base {

std::optional<Slots::Slot> Slots::Take(std::string_view key) {
  std::lock_guard g(mu_);
  if (n_ >= total_) return std::nullopt;
  if (!key.empty()) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) it = byKey_.emplace(std::string(key), 0).first;
    if (it->second >= perKey_) return std::nullopt;
    ++it->second;
  }
  ++n_;
  return Slot(this, std::string(key));
}

Slots::Slot::~Slot() {
  if (!s_) return;
  std::lock_guard g(s_->mu_);
  --s_->n_;
  if (key_.empty()) return;
  auto it = s_->byKey_.find(key_);
  if (it != s_->byKey_.end() && --it->second <= 0) s_->byKey_.erase(it);
}

}  // namespace base
