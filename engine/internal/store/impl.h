#pragma once
// The store's state, shared by its .cpp files (records, settings and sessions, log and
// ledger). Not part of the public interface.

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/num.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace store {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(base::HashFnv1a64(s)); }
};

template <class T>
using Map = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

struct Store::Impl {
  // Locking: mu guards every map and every database write (taken exclusively for the whole
  // write). Queries that only read the database (log, ledger) hold mu shared and connMu, so
  // concurrent readers queue for the single connection. Order: mu, then connMu.
  Conn db;
  mutable std::shared_mutex mu;
  mutable std::mutex connMu;
  Map<store::Project> projects;
  Map<store::Character> characters;
  Map<store::Scene> scenes;
  Map<store::Episode> episodes;
  Map<store::Shot> shots;
  Map<store::Hit> hits;
  Map<std::string> settings;
  Map<store::User> users;
  Map<store::Session> sessions;
  std::shared_ptr<const ChangeFunc> onChange;
  std::function<int64_t()> now = store::Now;
};

}  // namespace store
