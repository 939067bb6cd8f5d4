#pragma once
// A bound on work in flight, in total and per key, for waits on something outside that may
// hang (a page, the gateway): such work is refused at once past the bound, or after a short
// bounded wait for a slot, instead of holding the threads that every other request needs.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"

namespace base {

class Slots {
 public:
  // perKey applies to work with a non-empty key (an online user, a client address); at most
  // waiters callers wait in Take with a wait at once, the others are refused at once.
  Slots(int total, int perKey, int waiters = 0) : total_(total), perKey_(perKey), maxWaiters_(waiters) {}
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
  // A slot as soon as one is free for the key, waiting at most wait; nothing when the wait
  // runs out, the token fires first, or the waiters' bound is reached.
  std::optional<Slot> Take(const Token& tok, std::string_view key, Clock::duration wait);
  int WaitingForTesting();

 private:
  bool free(std::string_view key) const;  // under mu_
  Slot take(std::string_view key);        // under mu_, when free

  const int total_, perKey_, maxWaiters_;
  std::mutex mu_;  // n_, byKey_ and waiters_
  std::condition_variable_any given_;
  int n_ = 0;
  int waiters_ = 0;
  std::map<std::string, int, std::less<>> byKey_;
};

}  // namespace base
