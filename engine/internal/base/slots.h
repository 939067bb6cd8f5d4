#pragma once
// A bound on work in flight, in total and per key, for waits on something outside that may
// hang (a page, the gateway): such work is refused at once past the bound, or waits for a
// slot without holding a thread, instead of holding the threads that every other request
// needs.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"

namespace base {

class Slots {
 public:
  // perKey applies to work with a non-empty key (an online user, a client address).
  // Every slot is given back before the bound goes (so no wait is left open either).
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
  // A slot as soon as one is free for the key, in the order the waits began, or nothing
  // when tok fires first (its deadline included). The wait holds no thread: done runs once,
  // at once on this thread when a slot is free or tok has fired, else on the thread that
  // gives a slot back or fires tok; it must be short and never block.
  using Done = std::function<void(std::optional<Slot>)>;
  void Take(const Token& tok, std::string_view key, Done done);
  int WaitingForTesting();

 private:
  struct Waiter;
  bool free(std::string_view key) const;  // under mu_
  Slot take(std::string_view key);        // under mu_, when free
  void cancel(const std::shared_ptr<Waiter>& w);

  const int total_, perKey_;
  std::mutex mu_;  // n_, byKey_ and waiting_
  int n_ = 0;
  std::map<std::string, int, std::less<>> byKey_;
  std::list<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace base
