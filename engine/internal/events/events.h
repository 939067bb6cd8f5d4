#pragma once
// The event hub: fans record changes, project log lines and engine statistics out to live
// subscribers. Publishing never waits for a subscriber; a full queue drops the event for that
// subscriber alone. The hub runs no task and writes nothing but log lines (through the store).

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/once.h"

namespace store {
class Store;
}

namespace events {

// An immutable value of any type, shared by every subscriber of one event. Readers take it
// back as its own type (As<T>) or as JSON, encoded once on first use and then reused.
class Payload {
 public:
  Payload() = default;  // no value; its JSON is null

  // T must be writable by base::json (a described record, nlohmann::json, ...).
  template <class T>
  static Payload Of(T value) {
    using V = std::decay_t<T>;
    Payload p;
    p.p_ = std::make_shared<const Impl>(std::any(std::move(value)), &encodeAs<V>);
    return p;
  }

  // The value when it is a T, else nullptr.
  template <class T>
  const T* As() const {
    return p_ ? std::any_cast<T>(&p_->value) : nullptr;
  }
  bool empty() const { return p_ == nullptr; }

  // The value's JSON ("null" without value); the same text for every caller.
  const base::Result<std::string>& JSON() const;

 private:
  using Encoder = base::Result<std::string> (*)(const std::any&);
  struct Impl {
    Impl(std::any v, Encoder e) : value(std::move(v)), encode(e) {}
    std::any value;
    Encoder encode;
    mutable base::Once once;
    mutable base::Result<std::string> json;
  };
  template <class V>
  static base::Result<std::string> encodeAs(const std::any& a) {
    return base::json::Encode(*std::any_cast<V>(&a));
  }
  std::shared_ptr<const Impl> p_;
};

// What readers make of one published event, made by the first reader that asks and shared
// with the rest: the event stream keeps the event's framed bytes here, so that every stream
// carrying the event sends the same bytes, and online the owner of its project, looked up
// once for every stream. Each kind of value takes the first free slot.
class Kept {
 public:
  static constexpr size_t kKinds = 2;

  template <class T, class Make>
  std::shared_ptr<const T> Get(Make&& make) {
    for (slot& s : slots_) {
      s.once.Call([&] {
        s.value = std::make_shared<const T>(make());
        s.type = &typeid(T);
      });
      if (*s.type == typeid(T)) return std::static_pointer_cast<const T>(s.value);
    }
    return std::make_shared<const T>(make());
  }

 private:
  struct slot {
    base::Once once;
    const std::type_info* type = nullptr;
    std::shared_ptr<const void> value;
  };
  slot slots_[kKinds];
};

// One published event. Type is a record kind word, "log" or "stats"; ProjectID is empty
// for statistics and hits. Shared by every subscriber and never changed after publication.
struct Event {
  std::string Type;
  std::string ProjectID;
  Payload Data;
  // Set by the hub when it publishes the event. Copies share it: an event that differs from
  // a published one is made anew, not copied and changed.
  std::shared_ptr<Kept> kept = nullptr;
};
using EventPtr = std::shared_ptr<const Event>;

// make's value for ev, made once per published event and shared by every caller; an event
// no hub published (a stream filter's own) gets a value of its own on every call.
template <class T, class Make>
std::shared_ptr<const T> Shared(const Event& ev, Make&& make) {
  if (!ev.kept) return std::make_shared<const T>(make());
  return ev.kept->Get<T>(make);
}

// What an event counts for in a queue's byte bound: the length of its data's JSON and of
// its type and project; 0 when the data cannot be encoded.
size_t Bytes(const Event& e);

// {"type":…, "project_id":… (left out when empty), "data":…}.
base::Result<std::string> Encode(const Event& e);

// Receive on a subscription whose queue is closed and drained.
extern const base::ErrorId ErrClosed;

// The receiving end of one subscription: a queue of up to kCapacity events and kByteCapacity
// bytes (Bytes of each; one event of any size fits an empty queue). This is the one place
// where a subscriber that falls behind loses events: past a full queue, the newest events
// are dropped for it alone; it is not removed, but Dropped tells it, and the first loss
// runs its notify function, so a reader that can no longer be complete can end.
class Queue {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr size_t kByteCapacity = 1 << 20;

  // Waits for the next event. ErrClosed once the subscription ended and nothing is left;
  // the token's error when it fired first.
  base::Result<EventPtr> Receive(const base::Token& tok);
  // The next event without waiting; nullptr when none is queued.
  EventPtr TryReceive();
  bool Closed() const;
  // True once an event was dropped for this subscriber; it stays true.
  bool Dropped() const { return dropped_.load(std::memory_order_acquire); }
  size_t Size() const;
  size_t SizeBytes() const;  // Bytes of the events queued

  // For readers that hold no thread while idle: fn runs after every event that was queued
  // and once when the subscription ends, on the publishing or unsubscribing task, outside
  // every lock of the hub and the queue. It must return quickly and must not throw.
  // Events queued before it was set do not call it, so drain with TryReceive after setting.
  void SetNotify(std::function<void()> fn);

  using NotifyPtr = std::shared_ptr<const std::function<void()>>;
  // Hub side. offer queues ev (of Bytes(*ev) bytes) unless full or closed and returns the
  // notify function to call when it queued ev, or dropped the first event, and one is set;
  // close ends the queue the same way.
  NotifyPtr offer(EventPtr ev, size_t bytes);
  NotifyPtr close();

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  void grow();
  EventPtr take();  // the caller holds mu_ and count_ > 0
  // Grows in powers of two up to kCapacity, so an idle subscriber holds little.
  std::vector<EventPtr> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;
  bool closed_ = false;
  std::atomic<bool> dropped_{false};  // written under mu_
  NotifyPtr notify_;
};

struct Subscription {
  std::shared_ptr<Queue> Events;
  // Ends the subscription and closes the queue; safe to call more than once.
  std::function<void()> Unsubscribe;
};

class Hub {
 public:
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // projectID empty: every event. Otherwise events of that project and those without one.
  Subscription Subscribe(std::string projectID);

  // Offers the event to every matching subscriber without waiting.
  void Publish(std::string type, std::string projectID, Payload data);
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Payload>)
  void Publish(std::string type, std::string projectID, T data) {
    Publish(std::move(type), std::move(projectID), Payload::Of(std::move(data)));
  }

  // Stores a project log line and publishes it as "log" (data null for none). A failed
  // write is logged as "[hub] persist event: …" and the line still goes out with Seq 0.
  void Log(std::string_view projectID, std::string_view level, std::string_view topic, std::string message,
           nlohmann::json data = nullptr);

  struct Core;

 private:
  friend std::unique_ptr<Hub> NewHub(store::Store& st);
  explicit Hub(store::Store* st);
  store::Store* st_;
  std::shared_ptr<Core> core_;
};

// The hub over st; installs st's change callback, which publishes every put and update.
std::unique_ptr<Hub> NewHub(store::Store& st);

}  // namespace events
