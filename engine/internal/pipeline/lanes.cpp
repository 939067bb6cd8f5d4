/*
 * Implements a slot limiter with a first-come queue. Acquire takes a free slot or parks a waiter
 * in the list; releasing a slot or changing the limit runs grantLocked, which hands free slots to
 * the front of the queue. Run nests two acquisitions, its own lane and then the parent, and
 * returns both slots with the same outcome. Limit, counts and queue are guarded by each lane's own
 * mutex.
 */
#include "pipeline/lanes.h"

#include <algorithm>
#include <utility>

#include "base/scope.h"
#include "pipeline/internal.h"

namespace pipeline {

Lane::Lane(Private, std::string key, std::string label, int64_t limit, std::shared_ptr<Lane> parent)
    : key_(std::move(key)), label_(std::move(label)), parent_(std::move(parent)), limit_(std::max<int64_t>(limit, 1)) {}

std::shared_ptr<Lane> NewLane(std::string key, std::string label, int64_t limit) {
  return std::make_shared<Lane>(Lane::Private{}, std::move(key), std::move(label), limit, nullptr);
}

base::Error Lane::Acquire(const base::Token& tok) {
  std::unique_lock lk(mu_);
  // The empty-queue test keeps a newcomer from overtaking anyone who is already waiting.
  if (active_ < limit_ && waiters_.empty()) {
    ++active_;
    return {};
  }
  // The list holds a pointer to this stack object, so it must be off the list before Acquire
  // returns. A grant pops it, which also invalidates the iterator; erase is therefore right only
  // for a waiter that was not granted.
  waiter w;
  auto it = waiters_.insert(waiters_.end(), &w);
  tok.Wait(w.cv, lk, [&] { return w.granted; });
  if (!tok.Done()) return {};  // the wait ends early only when the token fires
  if (w.granted) {
    // A grant raced the cancellation: the slot was counted for us, so hand it on.
    releaseLocked(Outcome::kUncounted);
  } else {
    waiters_.erase(it);
  }
  return tok.Err();
}

void release(Lane& lane, Lane::Outcome outcome) {
  std::lock_guard g(lane.mu_);
  lane.releaseLocked(outcome);
}

void Lane::releaseLocked(Outcome outcome) {
  if (active_ > 0) --active_;
  if (outcome == Outcome::kDone) ++done_;
  if (outcome == Outcome::kFailed) ++failed_;
  grantLocked();
}

void Lane::grantLocked() {
  // A loop, because one limit change can free several slots: going from 1 to 3 with one held
  // admits two waiters. The slot is counted here, not by the woken thread, so nobody can take it
  // in between.
  while (active_ < limit_ && !waiters_.empty()) {
    waiter* w = waiters_.front();
    waiters_.pop_front();
    ++active_;
    w->granted = true;
    w->cv.notify_one();  // under the lock: the waiter cannot leave before we are done
  }
}

void Lane::SetLimit(int64_t n) {
  std::lock_guard g(mu_);
  limit_ = std::max<int64_t>(n, 1);
  grantLocked();
}

int64_t Lane::Limit() const {
  std::lock_guard g(mu_);
  return limit_;
}

int64_t Lane::Cap() const { return parent_ ? parent_->Limit() : 0; }

base::Error Lane::Run(const base::Token& tok, const std::function<base::Error()>& work) {
  if (base::Error err = Acquire(tok)) return err;
  // Our own slot comes first, so calls beyond this lane's limit wait here and do not fill the
  // parent's queue.
  if (parent_) {
    if (base::Error err = parent_->Acquire(tok)) {
      release(*this, Outcome::kUncounted);
      return err;
    }
  }
  // Slots go back on every way out; work that escapes with an exception failed.
  Outcome outcome = Outcome::kFailed;
  DEFER(if (parent_) release(*parent_, outcome); release(*this, outcome););
  base::Error err = work();
  if (!err) {
    outcome = Outcome::kDone;
  } else if (tok.Done()) {
    outcome = Outcome::kUncounted;
  }
  return err;
}

std::shared_ptr<Lane> Lane::child(int64_t n) {
  // The limit is a snapshot: a later SetLimit on the parent leaves it unchanged, but Run still
  // waits for the parent's slot.
  int64_t limit = std::max<int64_t>(1, std::min(Limit(), n));
  return std::make_shared<Lane>(Private{}, key_, label_, limit, shared_from_this());
}

LaneStat Lane::Stat() const {
  LaneStat s;
  s.Max = Cap();  // before our own lock: never hold two lanes' locks at once
  s.Key = key_;
  s.Label = label_;
  s.Shared = shared_;
  std::lock_guard g(mu_);
  s.Limit = limit_;
  s.Active = active_;
  s.Waiting = static_cast<int64_t>(waiters_.size());
  s.Done = done_;
  s.Failed = failed_;
  return s;
}

std::shared_ptr<Lane> Lanes::ByKey(std::string_view key) const {
  for (const auto& l : All()) {
    if (l && l->Key() == key) return l;
  }
  return nullptr;
}

std::vector<LaneStat> Lanes::Stats() const {
  std::vector<LaneStat> out;
  out.reserve(5);
  for (const auto& l : All()) {
    if (l) out.push_back(l->Stat());
  }
  return out;
}

namespace {
std::shared_ptr<Lane> defaultLane(size_t i) {
  const auto& d = kLaneDefaults[i];
  return NewLane(std::string(d.Key), std::string(d.Label), d.Limit);
}
}  // namespace

Lanes NewLanes() { return {defaultLane(0), defaultLane(1), defaultLane(2), defaultLane(3), defaultLane(4)}; }

Lanes userLanes(const Lanes& shared) {
  // The indexes must match the order of kLaneDefaults. With a shared llm limit of 12 the user's
  // lane gets min(12, 6) = 6.
  return {defaultLane(0), shared.LLM->child(kLaneDefaults[1].Limit), shared.Image->child(kLaneDefaults[2].Limit),
          shared.Video->child(kLaneDefaults[3].Limit), shared.FFmpeg};
}

}  // namespace pipeline
