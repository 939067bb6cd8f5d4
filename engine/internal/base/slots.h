#pragma once
// A bound on work in flight, in total and per key, for waits on something outside that may
// hang (a page, the gateway): such work is refused at once past the bound instead of
// holding the threads that every other request needs.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Slots {
 public:
  // perKey applies to work with a non-empty key (an online user, a client address).
  Slots(int total, int perKey) : total_(total), perKey_(perKey) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Held for the length of the work; given back on every way out.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : s_(std::exchange(o.s_, nullptr)), key_(std::move(o.key_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class Slots;
    Slot(Slots* s, std::string key) : s_(s), key_(std::move(key)) {}
    Slots* s_;
    std::string key_;
  };
  // A slot, or nothing at once when the total or the key's share is taken.
  std::optional<Slot> Take(std::string_view key);

 private:
  const int total_, perKey_;
  std::mutex mu_;  // n_ and byKey_
  int n_ = 0;
  std::map<std::string, int, std::less<>> byKey_;
};

}  // namespace base
