/*
 * Carries events from publishers to per-subscriber queues. Publishing wraps an event once as an
 * immutable shared object, offers it under the hub's shared lock to the subscribers whose project
 * matches, and runs the notify functions those offers return after that lock is released. Each
 * queue guards its ring with its own mutex, taken inside the hub's lock and not the other way
 * round. Store changes and log lines enter by the same publish path, and unsubscribing closes the
 * queue while leaving what it holds readable.
 */
#include "events/events.h"

#include <algorithm>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "store/store.h"

namespace events {

constexpr base::ErrorId ErrClosed{"subscription closed"};

const base::Result<std::string>& Payload::JSON() const {
  // Static because the function returns a reference, which must outlive the call even for a
  // payload without a value.
  static const base::Result<std::string> kNull = std::string("null");
  if (!p_) return kNull;
  p_->once.Call([this] { p_->json = p_->encode(p_->value); });
  return p_->json;
}

base::Result<std::string> Encode(const Event& e) {
  const auto& data = e.Data.JSON();
  if (!data) return base::Fail(data.error());
  base::json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(e.Type);
  if (!e.ProjectID.empty()) {
    w.Key("project_id");
    w.String(e.ProjectID);
  }
  w.Key("data");
  // The data is already JSON text, so it goes in raw; String would quote and escape it a second
  // time.
  w.Raw(*data);
  w.EndObject();
  if (w.err()) return base::Fail(w.err());
  return w.Take();
}

size_t Bytes(const Event& e) {
  const auto& data = e.Data.JSON();
  return data ? data->size() + e.Type.size() + e.ProjectID.size() : 0;
}

// ----- Queue -----

EventPtr Queue::take() {
  EventPtr ev = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  // Bytes is the same for the event as when it was offered: its JSON is made once.
  bytes_ -= std::min(bytes_, Bytes(*ev));
  // An empty queue starts again from zero bytes, so no rounding of the count can outlast the
  // events it came from.
  if (count_ == 0) bytes_ = 0;
  return ev;
}

base::Result<EventPtr> Queue::Receive(const base::Token& tok) {
  std::unique_lock lk(mu_);
  tok.Wait(cv_, lk, [&] { return count_ > 0 || closed_; });
  // Queued events win over both the end and a fired token, so a reader drains what is left before
  // it sees an error.
  if (count_ > 0) return take();
  if (closed_) return base::Fail(ErrClosed);
  return base::Fail(tok.Err());
}

EventPtr Queue::TryReceive() {
  std::lock_guard g(mu_);
  if (count_ == 0) return nullptr;
  return take();
}

bool Queue::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

size_t Queue::Size() const {
  std::lock_guard g(mu_);
  return count_;
}

size_t Queue::SizeBytes() const {
  std::lock_guard g(mu_);
  return bytes_;
}

void Queue::SetNotify(std::function<void()> fn) {
  // An empty fn becomes a null pointer, which offer and close hand back as nothing to call.
  NotifyPtr p = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard g(mu_);
  notify_ = std::move(p);
}

void Queue::grow() {
  std::vector<EventPtr> bigger(std::min(kCapacity, std::max<size_t>(8, ring_.size() * 2)));
  // Unrolls the ring so the oldest event lands at index 0: with 8 slots and head_ 3, old slots
  // 3..7 then 0..2 become 0..7. The new size runs 8, 16, 32 and so on up to 256.
  for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
  ring_.swap(bigger);
  head_ = 0;
}

Queue::NotifyPtr Queue::offer(EventPtr ev, size_t bytes) {
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  // Full: this subscriber misses it, and is told at the first loss.
  if (count_ == kCapacity || (count_ > 0 && bytes_ + bytes > kByteCapacity)) {
    // exchange returns the earlier value, so the first loss hands out notify_ and later ones
    // return nullptr.
    return dropped_.exchange(true, std::memory_order_acq_rel) ? nullptr : notify_;
  }
  // Also true for a fresh queue, where both are 0, so the ring has slots before the modulo below
  // divides by its size.
  if (count_ == ring_.size()) grow();
  ring_[(head_ + count_) % ring_.size()] = std::move(ev);
  ++count_;
  bytes_ += bytes;
  cv_.notify_one();
  return notify_;
}

Queue::NotifyPtr Queue::close() {
  std::lock_guard g(mu_);
  if (closed_) return nullptr;
  closed_ = true;
  cv_.notify_all();
  return notify_;
}

// ----- Hub -----

struct Hub::Core {
  struct subscriber {
    std::string projectID;
    std::shared_ptr<Queue> q;
  };

  std::shared_mutex mu;
  std::vector<std::shared_ptr<subscriber>> subs;

  void publish(Event e) {
    e.kept = std::make_shared<Kept>();
    EventPtr ev = std::make_shared<const Event>(std::move(e));
    std::vector<Queue::NotifyPtr> notify;
    std::optional<size_t> bytes;  // the data is encoded only when a subscriber takes it
    {
      // Shared, so publishers can run side by side; unsubscribe needs the lock exclusively and
      // waits for offers in progress.
      std::shared_lock l(mu);
      for (const auto& s : subs) {
        if (!s->projectID.empty() && !ev->ProjectID.empty() && s->projectID != ev->ProjectID) continue;
        if (!bytes) bytes = Bytes(*ev);
        if (Queue::NotifyPtr fn = s->q->offer(ev, *bytes)) {
          if (notify.empty()) notify.reserve(subs.size());
          notify.push_back(std::move(fn));
        }
      }
    }
    // Run after the lock is released, because a notify function may itself subscribe or
    // unsubscribe, which takes mu exclusively.
    for (const auto& fn : notify) (*fn)();
  }

  void unsubscribe(const std::shared_ptr<subscriber>& s) {
    Queue::NotifyPtr fn;
    {
      std::unique_lock l(mu);
      auto it = std::find(subs.begin(), subs.end(), s);
      // A repeated call finds nothing and returns, so the end is notified once.
      if (it == subs.end()) return;
      *it = std::move(subs.back());
      subs.pop_back();
      // Closed under the exclusive lock, so no publish can offer to a closed queue.
      fn = s->q->close();
    }
    if (fn) (*fn)();
  }
};

Hub::Hub(store::Store* st) : st_(st), core_(std::make_shared<Core>()) {}
Hub::~Hub() = default;

std::unique_ptr<Hub> NewHub(store::Store& st) {
  std::unique_ptr<Hub> h(new Hub(&st));
  // The callback keeps the subscriber set alive on its own: the store may outlive the hub.
  st.OnChange([core = h->core_](std::string_view kind, std::string_view projectID, store::Record rec) {
    Payload data = std::visit([](auto&& r) { return Payload::Of(std::move(r)); }, std::move(rec));
    core->publish(Event{std::string(kind), std::string(projectID), std::move(data)});
  });
  return h;
}

Subscription Hub::Subscribe(std::string projectID) {
  auto s = std::make_shared<Core::subscriber>(Core::subscriber{std::move(projectID), std::make_shared<Queue>()});
  {
    std::unique_lock l(core_->mu);
    core_->subs.push_back(s);
  }
  // Weak, so a subscription that outlives the hub does not keep the subscriber set alive. If the
  // set is gone, Unsubscribe closes the queue directly, and close returning nullptr the second
  // time keeps repeats silent.
  std::weak_ptr<Core> core = core_;
  return {s->q, [core, s] {
            if (auto c = core.lock()) {
              c->unsubscribe(s);
            } else if (Queue::NotifyPtr fn = s->q->close()) {
              (*fn)();
            }
          }};
}

void Hub::Publish(std::string type, std::string projectID, Payload data) {
  core_->publish(Event{std::move(type), std::move(projectID), std::move(data)});
}

void Hub::Log(std::string_view projectID, std::string_view level, std::string_view topic, std::string message,
              nlohmann::json data) {
  store::LogEvent ev;
  ev.ProjectID = projectID;
  ev.TS = store::Now();
  ev.Level = level;
  ev.Topic = topic;
  ev.Message = std::move(message);
  ev.Data = std::move(data);
  // Written before the hub's lock is taken: the store's lock and ours never nest.
  if (base::Error err = st_->AppendEvent(ev)) {
    // Seq 0 marks the published line as one that was not stored.
    ev.Seq = 0;
    base::Logf("[hub] persist event: {}", err.Message());
  }
  std::string pid(projectID);
  Publish("log", std::move(pid), Payload::Of(std::move(ev)));
}

}  // namespace events
