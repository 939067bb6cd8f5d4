#include "pipeline/engine.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/scope.h"
#include "events/events.h"
#include "media/layout.h"
#include "orvane/orvane.h"
#include "pipeline/job.h"
#include "script/hits.h"
#include "store/store.h"

namespace pipeline {

constexpr base::ErrorId ErrBusy{"该项目正在运行，请先暂停"};
constexpr base::ErrorId ErrMissing{"未找到"};
constexpr base::ErrorId ErrQuota{"已达在线版并发上限"};
constexpr base::ErrorId ErrShotOrder{"镜头列表与本集不一致，请刷新后重试"};
constexpr base::ErrorId ErrClosed{"引擎正在关闭"};

Engine::Engine(Private, config::Config cfg, std::shared_ptr<store::Store> st, std::shared_ptr<events::Hub> hub,
               std::shared_ptr<orvane::Client> ai, media::Kit kit)
    : cfg_(std::move(cfg)),
      st_(std::move(st)),
      hub_(std::move(hub)),
      ai_(std::move(ai)),
      kit_(std::move(kit)),
      lanes_(NewLanes()) {}

Engine::~Engine() = default;

std::shared_ptr<Engine> New(config::Config cfg, std::shared_ptr<store::Store> st, std::shared_ptr<events::Hub> hub,
                            std::shared_ptr<orvane::Client> ai, media::Kit kit) {
  auto e = std::make_shared<Engine>(Engine::Private{}, std::move(cfg), std::move(st), std::move(hub), std::move(ai),
                                    std::move(kit));
  e->loadCredentials();
  e->applyLaneOverrides();
  e->ai_->SetPaidGate(e->paidGate());
  return e;
}

std::function<base::Error(const std::function<void()>&)> Engine::paidGate() {
  // The clients may outlive the engine (the shared one is the program's).
  return [self = weak_from_this()](const std::function<void()>& send) -> base::Error {
    auto e = self.lock();
    if (!e || e->closing_.token().Done()) return refusedAtClose();
    send();
    return {};
  };
}

base::Result<Engine::StoreHold> Engine::HoldStore(HoldFor what) {
  std::lock_guard g(smu_);
  if (storeClosing_ || (what == HoldFor::Send && closing_.token().Done())) return base::Fail(refusedAtClose());
  ++paying_;
  return StoreHold(shared_from_this());
}

Engine::StoreHold& Engine::StoreHold::operator=(StoreHold&& o) noexcept {
  if (this != &o) {
    StoreHold gone(std::move(*this));
    e_ = std::move(o.e_);
  }
  return *this;
}

Engine::StoreHold::~StoreHold() {
  if (!e_) return;
  {
    std::lock_guard g(e_->smu_);
    --e_->paying_;
  }
  e_->paid_.notify_all();
}

void Engine::applyLaneOverrides() {
  std::map<std::string, int64_t> over;
  if (cfg_.SaaS()) {
    for (const auto& d : kLaneDefaults) over[std::string(d.Key)] = d.OnlineShared;
    for (const auto& [k, v] : cfg_.Lanes) over[k] = v;
    lanes_.FFmpeg->MarkShared();
  } else if (auto doc = base::json::Parse(st_->Setting("lanes")); doc && doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (v.is_number()) over[k] = v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>());
    }
  }
  for (const auto& [k, v] : over) {
    if (k == "episode") continue;  // each project run sets it
    if (auto lane = lanes_.ByKey(k)) lane->SetLimit(v);
  }
}

void Engine::Recover() {
  script::SeedHits(*st_);
  std::vector<store::Edit> resets;
  auto reset = [&]<class T>(const std::string& id, void (*fn)(T&)) {
    resets.push_back({id, std::function<void(T&)>(fn)});
  };
  for (const store::Project& p : st_->Projects()) {
    if (p.Status == "running") reset(p.ID, +[](store::Project& x) { x.Status = "paused"; });
    for (const store::Episode& ep : st_->Episodes(p.ID)) {
      if (ep.Status == "running" || ep.Status == "queued") reset(ep.ID, +[](store::Episode& x) { x.Status = "paused"; });
    }
    for (const store::Shot& s : st_->ProjectShots(p.ID)) {
      if (s.Status == "running") reset(s.ID, +[](store::Shot& x) { x.Status = "pending"; });
    }
    for (const store::Character& c : st_->Characters(p.ID)) {
      if (c.Status == "running") reset(c.ID, +[](store::Character& x) { x.Status = "pending"; });
    }
    for (const store::Scene& s : st_->Scenes(p.ID)) {
      if (s.Status == "running") reset(s.ID, +[](store::Scene& x) { x.Status = "pending"; });
    }
    dropFinalParts(kit_.Abs(media::ProjectFile(p.ID, "final", "")), "");
  }
  // Batches with a savepoint a reset: a refused reset skips only its own record. One
  // transaction for all the resets of a large store is slower than a commit each; a few
  // hundred a commit is not. A batch that fails as a whole changed nothing: then each reset
  // of it on its own.
  constexpr size_t kBatch = 512;
  for (size_t at = 0; at < resets.size(); at += kBatch) {
    size_t end = std::min(resets.size(), at + kBatch);
    std::vector<store::Edit> batch(resets.begin() + at, resets.begin() + end);
    if (st_->UpdateEach(batch)) continue;
    for (store::Edit& e : batch) (void)st_->UpdateEach({std::move(e)});
  }
}

uint64_t Engine::launchOf(std::string_view projectID) const {
  auto it = launches_.find(projectID);
  return it == launches_.end() ? 0 : it->second;
}

void Engine::keepEnding(const std::string& projectID, std::string error) {
  // Called by the run that ended, still registered: no newer launch of the project yet.
  std::lock_guard g(endMu_);
  endings_[projectID] = ending{std::move(error), launchOf(projectID)};
}

void Engine::writeEndings() {
  std::map<std::string, ending, std::less<>> todo;
  {
    std::lock_guard g(endMu_);
    todo.swap(endings_);
  }
  for (auto& [pid, end] : todo) {
    {
      std::lock_guard g(endMu_);
      if (launchOf(pid) != end.launch) continue;  // a newer run of the project has taken over
    }
    if (endingGate_) endingGate_(pid);
    bool stale = false;
    auto out = st_->UpdateProject(pid, [&](store::Project& p) {
      // Under the store's write lock: a launch seen here has not written its start yet, and
      // one not seen writes after this.
      std::lock_guard g(endMu_);
      if (launchOf(pid) != end.launch) {
        stale = true;
        return;
      }
      p.Status = "failed";
      p.Error = end.error;
      p.Stage.clear();
    });
    if (stale || !base::Is(out.err, store::ErrDatabase)) continue;
    std::lock_guard g(endMu_);
    if (launchOf(pid) == end.launch) endings_.emplace(pid, std::move(end));
  }
}

void Engine::BeginClose() {
  {
    std::lock_guard g(mu_);
    closed_ = true;
  }
  closing_.Cancel();
}

base::Error Engine::Close(base::Clock::time_point submissionsBy) {
  BeginClose();
  int left = 0;
  std::vector<std::string> unanswered;
  {
    std::unique_lock lk(smu_);
    auto limit = base::WithDeadline(base::Token{}, submissionsBy);
    (void)limit.token().Wait(paid_, lk, [&] { return paying_ == 0; });
    storeClosing_ = true;
    left = paying_;
    unanswered.assign(unanswered_.begin(), unanswered_.end());
  }
  // Nothing a chat still on its way makes can be kept any more.
  {
    std::lock_guard g(mu_);
    for (const auto& [_, r] : runs_) r->cut.Cancel();
  }
  // What is given up here may be charged without a trace in the ledger: said, so it is
  // known. The next run warns in the project's log before it pays for such a step again.
  for (const std::string& key : unanswered) {
    base::Logf("[jobs] {}: submission unanswered when the store closed; it may be charged", key);
  }
  if (left > 0) base::Logf("[engine] store closed with paid requests or their bookings still on their way");
  writeEndings();
  return st_->Close();
}

}  // namespace pipeline
