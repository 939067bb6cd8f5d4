#include "api/list_cache.h"

#include <utility>

namespace api {

std::shared_ptr<const std::string> ListCache::find(std::string_view owner, Clocks at) const {
  std::lock_guard lk(mu_);
  auto it = kept_.find(owner);
  if (it == kept_.end() || !it->second.at.Covers(at)) return nullptr;
  return it->second.bytes;
}

base::Result<std::shared_ptr<const std::string>> ListCache::Get(std::string_view owner, Clocks at, const Make& make) {
  if (auto bytes = find(owner, at)) return bytes;
  std::lock_guard making(making_);
  if (auto bytes = find(owner, at)) return bytes;  // made while this one waited
  auto bytes = std::make_shared<const std::string>(TRY(make()));
  std::lock_guard lk(mu_);
  auto it = kept_.find(owner);
  if (it == kept_.end()) {
    kept_.emplace(std::string(owner), Kept{at, bytes});
  } else if (at.Covers(it->second.at)) {
    it->second = Kept{at, bytes};
  }
  return bytes;
}

}  // namespace api
