#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/scope.h"
#include "base/task.h"
#include "events/events.h"
#include "media/layout.h"
#include "pipeline/stages.h"
#include "store/store.h"

namespace pipeline {

bool Engine::Running(std::string_view projectID) const {
  std::lock_guard g(mu_);
  return runs_.contains(projectID);
}

RunState Engine::RunInfo(std::string_view projectID) const {
  std::lock_guard g(mu_);
  auto it = runs_.find(projectID);
  if (it == runs_.end()) return {};
  return RunState{it->second->kind, it->second->target, true};
}

base::Error Engine::quotaLocked(std::string_view owner) const {
  if (owner.empty() || cfg_.UserRuns <= 0) return {};
  int64_t n = 0;
  for (const auto& [_, r] : runs_) n += r->owner == owner ? 1 : 0;
  if (n < cfg_.UserRuns) return {};
  return base::Error::Wrapped(
      fmt::format("{}：同时最多 {} 个项目在生产，请等待完成或先暂停其它项目", ErrQuota.Message(), cfg_.UserRuns), ErrQuota);
}

base::Error Engine::refusedLocked(std::string_view projectID) const {
  if (deleted_.contains(projectID)) return base::Error::Wrapped("未找到项目", ErrMissing);
  if (deleting_.contains(projectID)) return ErrBusy;
  return {};
}

base::Error Engine::Admit(std::string_view projectID) {
  auto p = st_->Project(projectID);
  if (!p) return ErrMissing;
  TRY(ClientFor(p->Owner));
  std::lock_guard g(mu_);
  if (closed_) return ErrClosed;
  TRY(refusedLocked(projectID));
  if (runs_.contains(projectID) || edits_.contains(projectID)) return ErrBusy;
  return quotaLocked(p->Owner);
}

base::Error Engine::Start(std::string_view projectID) {
  return launch(projectID, kRunProject, projectID, runProject);
}

base::Error Engine::launch(std::string_view projectID, std::string_view kind, std::string_view target, RunWork work,
                           RunPrepare prepare) {
  writeEndings();
  auto j = TRY(newJob(projectID));
  auto r = std::make_shared<run>();
  r->kind = std::string(kind);
  r->target = std::string(target);
  r->owner = j->owner;
  r->cut = j->cutSent;
  {
    std::lock_guard g(mu_);
    if (closed_) return ErrClosed;
    TRY(refusedLocked(projectID));
    if (runs_.contains(projectID) || edits_.contains(projectID)) return ErrBusy;
    TRY(quotaLocked(j->owner));
    runs_.emplace(j->pid, r);
    runsClock_.fetch_add(1, std::memory_order_acq_rel);
  }
  {
    std::lock_guard g(endMu_);
    ++launches_[j->pid];     // before this run's first write: an older ending now loses to it
    endings_.erase(j->pid);  // this run's own ending replaces a refused one
  }
  j->setCancel([cancel = r->cancel] { cancel.Cancel(); });
  if (prepare) {
    if (base::Error err = prepare(*j)) {
      std::lock_guard g(mu_);
      runs_.erase(j->pid);
      runsClock_.fetch_add(1, std::memory_order_acq_rel);
      return err;
    }
  }
  j->markRunning();
  base::Error started = base::Go(fmt::format("run {} {}", kind, projectID),
                                 [self = shared_from_this(), j, kind = r->kind, work = std::move(work), r]() mutable {
                                   self->runTask(std::move(j), std::move(kind), std::move(work), std::move(r));
                                 });
  if (started) {
    // No task: end the run here, as a failure the user can see and retry.
    base::Error err = base::Wrap(started, "无法启动运行任务：{}");
    j->finish(r->cancel.token(), kind, err);
    endRun(j->pid, r);
    return err;
  }
  return {};
}

void Engine::runTask(std::shared_ptr<job> j, std::string kind, RunWork work, std::shared_ptr<run> r) {
  // Last, on every way out: the store may close once the run has left the registry.
  DEFER(j->endHolds());
  const base::Token& tok = r->cancel.token();
  std::optional<std::string> fault;
  auto caught = [&](std::string what) {
    if (!fault) fault = std::move(what);
  };
  try {
    // A run whose start could not be stored does no work: nothing it made could be kept.
    base::Error err = j->storeFault() ? base::Error{} : work(tok, *j);
    fault = j->fault();  // a fault in a task the run started ends the run too
    if (!fault) j->finish(tok, kind, err);
  } catch (const std::exception& ex) {
    caught(ex.what());
  } catch (...) {
    caught("unknown exception");
  }
  if (fault) {
    r->cancel.Cancel();  // the run's other tasks stop before its records are settled
    base::Logf("[engine] panic in {} run for {}: {}", kind, j->pid, *fault);
    try {
      j->finishFault(*fault);
    } catch (...) {
      base::Logf("[engine] {} run for {}: its ending failed too", kind, j->pid);
    }
  }
  j->releaseAllScripts();
  endRun(j->pid, r);
}

void Engine::endRun(const std::string& projectID, const std::shared_ptr<run>& r) {
  {
    std::lock_guard g(mu_);
    auto it = runs_.find(projectID);
    if (it != runs_.end() && it->second == r) {
      runs_.erase(it);
      runsClock_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  writeEndings();
  r->cancel.Cancel();
  r->cut.Cancel();
  r->ended->fire();
  hub_->Publish("stats", "", Stats());
}

base::Result<Engine::EditClaim> Engine::ClaimEdit(std::string_view projectID) {
  {
    std::lock_guard g(mu_);
    if (base::Error err = refusedLocked(projectID)) return base::Fail(err);
    if (runs_.contains(projectID)) return base::Fail(ErrBusy);
    auto it = edits_.find(projectID);
    if (it == edits_.end()) it = edits_.emplace(std::string(projectID), 0).first;
    ++it->second;
  }
  EditClaim claim(this, std::string(projectID));
  if (editGate_) editGate_(projectID);
  return claim;
}

Engine::EditClaim::~EditClaim() {
  if (!e_) return;
  {
    std::lock_guard g(e_->mu_);
    auto it = e_->edits_.find(pid_);
    if (it != e_->edits_.end() && --it->second <= 0) e_->edits_.erase(it);
  }
  e_->editsDone_.notify_all();
}

void Engine::Pause(std::string_view projectID) {
  std::shared_ptr<run> r;
  {
    std::lock_guard g(mu_);
    auto it = runs_.find(projectID);
    if (it == runs_.end()) return;
    r = it->second;
  }
  auto limit = base::WithTimeout(base::Token{}, pauseLimit_);
  (void)stopRun(*r, limit.token());
}

bool Engine::stopRun(const run& r, const base::Token& limit) {
  // Nothing more is sent; what was sent is answered, booked and stored while we wait.
  r.cancel.Cancel();
  if (r.ended->wait(limit)) return true;
  r.cut.Cancel();
  return false;
}

base::Error Engine::DeleteProject(std::string_view projectID) {
  const std::string id(projectID);
  std::shared_ptr<run> r;
  {
    std::lock_guard g(mu_);
    TRY(refusedLocked(id));
    deleting_.insert(id);
    if (auto it = runs_.find(id); it != runs_.end()) r = it->second;
  }
  DEFER({
    std::lock_guard g(mu_);
    deleting_.erase(id);
  });
  // Nothing may write the project once it is gone: its run ends and its edits finish first.
  auto limit = base::WithTimeout(base::Token{}, pauseLimit_);
  if (r && !stopRun(*r, limit.token())) return ErrBusy;
  {
    std::unique_lock lk(mu_);
    if (!limit.token().Wait(editsDone_, lk, [&] { return !edits_.contains(id); })) return ErrBusy;
  }
  TRY(st_->DeleteProject(id));
  {
    std::lock_guard g(mu_);
    deleted_.insert(id);
  }
  {
    std::lock_guard g(endMu_);
    endings_.erase(id);
    launches_.erase(id);
  }
  // The folder is named by the identifier's last path element; never the projects folder itself.
  std::string_view name = id;
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.empty() && name != "." && name != "..") {
    std::error_code ec;
    std::filesystem::remove_all(kit_.Abs(media::ProjectDir(name)), ec);
  }
  return {};
}

}  // namespace pipeline
