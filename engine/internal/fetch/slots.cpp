// The bound on page fetches in flight.

#include "fetch/fetch.h"

namespace fetch {

// Both limits are tested under one lock before a count is raised, so a refusal takes up no place.
// An empty owner counts toward the total alone.
std::optional<Slots::Slot> Slots::Take(std::string_view owner) {
  std::lock_guard g(mu_);
  if (n_ >= total_) return std::nullopt;
  if (!owner.empty()) {
    auto it = byOwner_.find(owner);
    if (it == byOwner_.end()) it = byOwner_.emplace(std::string(owner), 0).first;
    if (it->second >= perOwner_) return std::nullopt;
    ++it->second;
  }
  ++n_;
  return Slot(this, std::string(owner));
}

// Dropping an owner's entry at zero keeps the map from growing with past owners.
Slots::Slot::~Slot() {
  if (!s_) return;
  std::lock_guard g(s_->mu_);
  --s_->n_;
  if (owner_.empty()) return;
  auto it = s_->byOwner_.find(owner_);
  if (it != s_->byOwner_.end() && --it->second <= 0) s_->byOwner_.erase(it);
}

}  // namespace fetch
