#pragma once
// One holder at a time per key (an online user, an account): work that reads and then
// writes what belongs to the key runs as one step, while other keys go on at once.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"

namespace base {

class KeyLock {
 public:
  KeyLock() = default;
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;

  // Held for the length of the step; given back on every way out.
  class Held {
   public:
    Held(Held&& o) noexcept : l_(std::exchange(o.l_, nullptr)), key_(std::move(o.key_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class KeyLock;
    Held(KeyLock* l, std::string key) : l_(l), key_(std::move(key)) {}
    KeyLock* l_;
    std::string key_;
  };

  // Waits until no one holds the key, then holds it; the token's error when it fires first.
  [[nodiscard]] Result<Held> Lock(const Token& tok, std::string_view key);

 private:
  std::mutex mu_;  // held_
  std::condition_variable_any freed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace base
