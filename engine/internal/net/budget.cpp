// The request budget: what heads and bodies hold in memory, in all and per client address.

#include <memory>

#include "net/server_internal.h"

namespace net::internal {

namespace {

// Takes n from counter below limit; false when it would pass it.
bool TakeBelow(std::atomic<size_t>& counter, size_t limit, size_t n) {
  size_t held = counter.load();
  do {
    if (n > limit || held > limit - n) return false;
  } while (!counter.compare_exchange_weak(held, held + n));
  return true;
}

}  // namespace

// An address's key is its bytes, an IPv4 address mapped into IPv6 read as the IPv4 one, so
// both forms of one peer share its part. The tags keep an address and a text apart.
std::string RequestBudget::KeyOf(const asio::ip::address& a) {
  auto tagged = [](const auto& b) { return "a" + std::string(b.begin(), b.end()); };
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (!v6.is_v4_mapped()) return tagged(v6.to_bytes());
    return tagged(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  }
  return tagged(a.to_v4().to_bytes());
}

std::string RequestBudget::KeyOf(std::string_view client) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(client, ec);
  return ec ? "t" + std::string(client) : KeyOf(a);
}

std::shared_ptr<RequestBudget::Peer> RequestBudget::Join(std::string key) {
  {
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) {
      if (auto p = it->second.lock()) return p;
    }
  }
  // Made outside the lock: a part that fails to be made, or is not needed after all, leaves
  // through Leave, which takes the lock.
  auto owned = std::make_unique<Peer>();
  owned->key = key;
  std::shared_ptr<Peer> fresh(owned.release(), [this](Peer* q) { Leave(q); });
  std::shared_ptr<Peer> found;
  {
    std::lock_guard lk(mu_);
    auto& slot = peers_[key];
    found = slot.lock();
    if (!found) slot = found = fresh;
  }
  return found;
}

void RequestBudget::Leave(Peer* p) noexcept {
  {
    std::lock_guard lk(mu_);
    // Another connection of the address may have joined anew since the last one let go.
    if (auto it = peers_.find(p->key); it != peers_.end() && it->second.expired()) peers_.erase(it);
  }
  delete p;
}

bool RequestBudget::Take(Peer& p, size_t n) {
  if (n == 0) return true;
  if (!TakeBelow(p.held, share_, n)) return false;
  if (TakeBelow(held_, total_, n)) return true;
  p.held.fetch_sub(n);
  return false;
}

void RequestBudget::Give(Peer& p, size_t n) noexcept {
  if (n == 0) return;
  p.held.fetch_sub(n);
  held_.fetch_sub(n);
}

}  // namespace net::internal
