#include "api/list_cache.h"

#include <utility>

namespace api {

std::shared_ptr<const std::string> ListCache::findLocked(std::string_view owner, Clocks at) const {
  auto it = kept_.find(owner);
  if (it == kept_.end() || !it->second.at.Covers(at)) return nullptr;
  return it->second.bytes;
}

base::Result<std::shared_ptr<const std::string>> ListCache::Get(std::string_view owner, Clocks at, const Make& make) {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (auto bytes = findLocked(owner, at)) return bytes;
      if (!making_) break;
      made_.wait(lk);  // another list is being made: it may be this one
    }
    making_ = true;
  }
  // The waiters are told on every way out, a throw from make included.
  struct Making {
    ListCache* c;
    ~Making() {
      if (!c) return;
      std::lock_guard lk(c->mu_);
      c->making_ = false;
      c->made_.notify_all();
    }
  } making{this};
  auto made = make();
  std::lock_guard lk(mu_);
  making.c = nullptr;
  making_ = false;
  made_.notify_all();
  if (!made) return base::Fail(made.error());
  auto bytes = std::make_shared<const std::string>(std::move(*made));
  auto it = kept_.find(owner);
  if (it == kept_.end()) {
    kept_.emplace(std::string(owner), Kept{at, bytes});
  } else if (at.Covers(it->second.at)) {
    it->second = Kept{at, bytes};
  }
  return bytes;
}

base::Result<std::string_view> ListCache::Row(const std::string& key, const std::shared_ptr<const void>& of,
                                              const MakeRow& make) {
  auto it = rows_.find(key);
  if (it != rows_.end() && it->second.of == of.get() && !it->second.alive.expired()) return it->second.text;
  std::string text = TRY(make());
  if (it == rows_.end()) {
    // Rows of projects gone or changed since are dropped once the table has doubled.
    if (rows_.size() >= 2 * rowsAtPrune_ + 64) {
      std::erase_if(rows_, [](const auto& r) { return r.second.alive.expired(); });
      rowsAtPrune_ = rows_.size();
    }
    it = rows_.try_emplace(key).first;
  }
  it->second = KeptRow{of.get(), of, std::move(text)};
  return it->second.text;
}

}  // namespace api
