/*
 * Holds what one run of a project shares among its stages: the owner's client, routing and lanes,
 * the ledger, progress, script gates and the reasons to stop. Engine::newJob assembles it; stages
 * then send chats through llm, which books them, and write through the store helpers. Failed
 * writes pass through skipFailed to wrote, and exceptions pass through guarded to recordFault;
 * either way the first one is kept and the function given to setCancel is called. mu_ guards this
 * shared state and is let go before a gate is fired or the cancel function is called.
 */
#include "pipeline/job.h"

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/num.h"
#include "catalog/catalog.h"
#include "events/events.h"
#include "orvane/orvane.h"
#include "store/store.h"

namespace pipeline {

// ----- one-shot signals -----

void oneShot::fire() {
  // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
  // then sleep. Firing again changes nothing.
  std::lock_guard g(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool oneShot::fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

// fired_ is never set back, so a wait that begins after fire finds its condition already true.
bool oneShot::wait(const base::Token& tok) {
  std::unique_lock lk(mu_);
  return tok.Wait(cv_, lk, [&] { return fired_; });
}

// ----- the job -----

job::job(Engine& e, std::string pid, std::string owner, std::shared_ptr<orvane::Client> ai, bool live,
         std::shared_ptr<const script::Writer> w, catalog::Routing route, Lanes lanes, base::CancelSource cutSent)
    : e(e),
      pid(std::move(pid)),
      owner(std::move(owner)),
      ai(std::move(ai)),
      live(live),
      w(std::move(w)),
      route(std::move(route)),
      lanes(std::move(lanes)),
      makers(MakersFor(live)),
      cutSent(std::move(cutSent)) {}

base::Result<std::shared_ptr<job>> Engine::newJob(std::string_view projectID) {
  auto p = st_->Project(projectID);
  if (!p) return base::Fail(ErrMissing);
  auto ai = TRY(ClientFor(p->Owner));
  // Settled once for the job: it picks the makers, the writer and how charges are marked, so a
  // client configured later does not turn a running job live.
  bool live = !cfg_.ForceMock && ai->Configured();
  // The writer gets the token and the job keeps the source, so the job can cut off the writer's
  // sends.
  base::CancelSource cut;
  // Built before ai is moved into the job below, since it needs the client too.
  auto w = writerFor(ai, p->Owner, live, cut.token());
  return std::make_shared<job>(*this, p->ID, p->Owner, std::move(ai), live, std::move(w), RoutingFor(p->Owner),
                               LanesFor(p->Owner), std::move(cut));
}

store::Store& job::st() const { return *e.st_; }
events::Hub& job::hub() const { return *e.hub_; }

// A project that is gone reads as an empty one, not as an error, so callers see blank fields.
store::Project job::project() const { return st().Project(pid).value_or(store::Project{}); }

void job::log(std::string_view level, std::string_view topic, std::string message, nlohmann::json data) const {
  hub().Log(pid, level, topic, std::move(message), std::move(data));
}

// ----- writer calls and money -----

spent job::llm(const base::Token& tok, std::string_view episodeID, std::string_view task, std::string_view role,
               const std::function<spent(const base::Token&)>& call) {
  // ran separates a call that was made from one refused by the lane or by the closing engine; the
  // lane's error alone cannot tell them apart.
  spent s;
  bool ran = false;
  base::Error laneErr = lanes.LLM->Run(tok, [&] {
    // Simulated calls cost nothing, so they need no hold on the store and skip the closing checks.
    if (!live) {
      ran = true;
      s = call(tok);
      bookCall(s, episodeID, task, role);
      return s.err;
    }
    // Every chat is paid: the hold goes before the first is sent, and none is sent once the
    // engine has begun to close (here or at the client's paid gate).
    auto hold = e.HoldStore(Engine::HoldFor::Send);
    if (!hold) {
      s.err = hold.error();
    } else {
      ran = true;
      s = call(tok);
      bookCall(s, episodeID, task, role);
      // The hold travels with the result, so the store stays open while the caller saves what the
      // chat produced.
      s.hold = std::move(*hold);
    }
    if (closing().Done()) {
      // A chat answered while the engine closes was paid for: the run stops there, and the
      // store stays open until it has ended, so its stage keeps what the call made. One the
      // closing engine refused stops the run as a pause would.
      if (ran) keepToEnd(std::move(s.hold));
      // A run already cancelled needs no second stop, and a hold refused for a reason other than
      // cancellation does not stop the run here.
      if (!tok.Done() && (ran || base::IsCancellation(s.err))) stopForClose();
    }
    return s.err;
  });
  if (!ran) return spent{{}, laneErr, {}};  // refused by the lane: nothing ran, nothing to book
  return s;
}

void job::bookCall(spent& s, std::string_view episodeID, std::string_view task, std::string_view role) {

  std::string model = s.usage.Model;
  // A simulated call is priced as if the model routed for the role had answered. The cost is
  // written back into s, so the caller and the ledger agree; an unrouted role is booked under an
  // empty model name.
  if (model == "mock") {
    auto it = route.LLM.find(std::string(role));
    model = it == route.LLM.end() ? "" : it->second;
    s.usage.CostCNY = catalog::LLMCostCNY(model, s.usage.In, s.usage.Out);
  }
  if (!s.usage.Note.empty()) {
    // Each pair of From and Model is warned about once per job, however many calls repeat it. The
    // set is checked under the mutex and the message logged after it is released.
    std::string key = s.usage.From + ">" + s.usage.Model;
    bool first;
    {
      std::lock_guard g(mu_);
      first = noted_.insert(key).second;
    }
    if (first) log("warn", "script", s.usage.Note, {{"model", s.usage.Model}});
  }
  store::Charge row;
  row.EpisodeID = std::string(episodeID);
  row.Kind = "llm";
  row.Task = std::string(task);
  row.Model = model;
  row.Units = static_cast<double>(s.usage.In + s.usage.Out);
  row.Unit = "tokens";
  row.Detail = fmt::format("入 {} · 出 {} tokens", s.usage.In, s.usage.Out);
  row.CostCNY = s.usage.CostCNY;
  // This runs for failed calls too; one that used no tokens and cost nothing is dropped in charge.
  charge(std::move(row));
}

void job::charge(store::Charge row) {
  // Both must be zero or less to drop the row: a picture of price 0 still has 1 unit and is
  // booked.
  if (row.CostCNY <= 0 && row.Units <= 0) return;
  (void)book(std::move(row), "", std::nullopt);  // said in the process log; the run goes on
}

// Fills in project, owner and live itself, so callers leave those fields unset. An empty jobKey
// with no result is the plain charge; otherwise the encoded result is stored with the row under
// the key.
base::Error job::book(store::Charge row, std::string_view jobKey, const std::optional<store::Media>& result) {
  row.ProjectID = pid;
  row.Owner = owner;
  row.Live = live;
  std::string text;
  if (result) {
    auto enc = base::json::Encode(*result);
    // A result that cannot be encoded leaves the text empty, and the charge is booked all the
    // same.
    if (enc) text = std::move(*enc);
  }
  // The row and the costs it adds up go in one transaction: a stop between them would
  // leave the costs below the ledger, and the next run would hand the booked result back
  // without adding it. A booking the closing store no longer takes is not begun.
  auto hold = e.HoldStore(Engine::HoldFor::Write);
  base::Error err = hold ? st().BookJob(row, jobKey, text, costEdits(row.EpisodeID, row.ShotID, row.CostCNY)) : hold.error();
  if (!err) {
    if (e.booked_) e.booked_();
    return {};
  }
  base::Logf("[ledger] {}: {}", pid, err);
  // A refusal by the closing store returns before wrote, so it is not recorded as a store failure.
  if (!hold) return err;
  wrote(err);
  // The row is kept for a later write; its costs are added as far as the store takes them.
  addCost(row.EpisodeID, row.ShotID, row.CostCNY);
  return err;
}

// Builds the edits without applying them, for BookJob to run with the row. The lambdas hold the
// amount by value because they outlive this call. The project comes first, then the episode and
// shot when their ids are given.
std::vector<store::Edit> job::costEdits(std::string_view episodeID, std::string_view shotID, double amount) const {
  std::vector<store::Edit> out;
  if (amount <= 0) return out;
  out.push_back({pid, std::function<void(store::Project&)>(
                          [amount](store::Project& p) { p.CostCNY = base::RoundMoney(p.CostCNY + amount); })});
  if (!episodeID.empty()) {
    out.push_back({std::string(episodeID), std::function<void(store::Episode&)>([amount](store::Episode& x) {
                     x.CostCNY = base::RoundMoney(x.CostCNY + amount);
                   })});
  }
  if (!shotID.empty()) {
    out.push_back({std::string(shotID), std::function<void(store::Shot&)>(
                                            [amount](store::Shot& x) { x.CostCNY = base::RoundMoney(x.CostCNY + amount); })});
  }
  return out;
}

// The same additions as costEdits, but as separate writes: one can fail and be skipped while the
// others stand.
void job::addCost(std::string_view episodeID, std::string_view shotID, double amount) {
  if (amount <= 0) return;
  skipFailed(st().UpdateProject(pid, [&](store::Project& p) { p.CostCNY = base::RoundMoney(p.CostCNY + amount); }));
  if (!episodeID.empty()) {
    skipFailed(st().UpdateEpisode(episodeID, [&](store::Episode& x) { x.CostCNY = base::RoundMoney(x.CostCNY + amount); }));
  }
  if (!shotID.empty()) {
    skipFailed(st().UpdateShot(shotID, [&](store::Shot& x) { x.CostCNY = base::RoundMoney(x.CostCNY + amount); }));
  }
}

// ----- context, stages, progress -----

script::Ctx job::ctxData() const {
  store::Project p = project();
  script::Ctx c;
  // An id listed as both formula and hit is taken once, formulas first: formulas a, b with hits b,
  // c give a, b, c. Ids the store no longer knows are left out.
  std::set<std::string> seen;
  for (const auto* ids : {&p.FormulaIDs, &p.HitIDs}) {
    for (const std::string& id : *ids) {
      if (!seen.insert(id).second) continue;
      if (auto h = st().Hit(id)) c.Brief.Hits.push_back(std::move(*h));
    }
  }
  c.Brief.Title = p.Title;
  c.Brief.Idea = p.Brief;
  c.Brief.Genre = p.Genre;
  c.Brief.Style = p.Style;
  c.Brief.Aspect = p.Aspect;
  c.Brief.Language = p.Language;
  c.Brief.Episodes = p.Episodes;
  c.Brief.AutoEps = p.AutoEps;
  c.Brief.EpSeconds = p.EpSeconds;
  c.Blueprint = p.Blueprint;
  c.Bible = p.Bible;
  c.Characters = st().Characters(pid);
  c.Scenes = st().Scenes(pid);
  c.Episodes = st().Episodes(pid);
  return c;
}

void job::setStage(std::string_view stage) {
  skipFailed(st().UpdateProject(pid, [&](store::Project& p) { p.Stage = std::string(stage); }));
}

// minProgress is a floor that never lowers the bar: 0.2 on an episode at 0.5 leaves 0.5. The
// project total is refreshed afterwards because it averages the episodes.
void job::epStage(std::string_view episodeID, std::string_view stage, double minProgress) {
  skipFailed(st().UpdateEpisode(episodeID, [&](store::Episode& x) {
    x.Stage = std::string(stage);
    if (minProgress > x.Progress) x.Progress = minProgress;
  }));
  refreshProgress();
}

// Counts each shot by its furthest stage and maps the mean onto 0.2 to 0.9. Four shots, one with
// video, one with a keyframe and two bare, sum to 1.5, giving 0.2 + 0.7 * 0.375 = 0.4625 before
// rounding. The project total is left for refreshProgress.
void job::bumpEpisode(std::string_view episodeID) {
  std::vector<store::Shot> shots = st().Shots(episodeID);
  if (shots.empty()) return;
  double sum = 0;
  for (const store::Shot& s : shots) {
    if (s.Video) {
      sum += 1;
    } else if (s.Keyframe) {
      sum += 0.5;
    } else if (s.Lineart) {
      sum += 0.2;
    }
  }
  double v = base::RoundProgress(0.2 + 0.7 * sum / static_cast<double>(shots.size()));
  skipFailed(st().UpdateEpisode(episodeID, [&](store::Episode& x) {
    // Tested inside the edit, against the record being changed, so a shot finishing late cannot
    // move an episode already in assembly.
    if (x.Stage == "assemble" || x.Stage == "done") return;
    if (v > x.Progress) x.Progress = v;
  }));
}

// The weights 0.04, 0.05, 0.05, 0.12 and 0.74 add up to 1. With blueprint, bible and episodes
// present, 3 of 4 designs ready and selected episodes averaging 0.5, it is 0.14 + 0.09 + 0.37 =
// 0.60. Unlike an episode's progress this is computed afresh and can fall, for instance when more
// characters appear.
void job::refreshProgress() {
  auto p = st().Project(pid);
  if (!p) return;
  double v = 0;
  if (p->Blueprint) v += 0.04;
  if (p->Bible) v += 0.05;
  std::vector<store::Episode> eps = st().Episodes(pid);
  if (!eps.empty()) v += 0.05;
  std::vector<store::Character> chars = st().Characters(pid);
  std::vector<store::Scene> scenes = st().Scenes(pid);
  if (!chars.empty() || !scenes.empty()) {
    size_t designed = 0;
    // A design counts only when both of its pictures exist; half a design adds nothing.
    for (const auto& c : chars) designed += (c.Sheet && c.Lineart) ? 1 : 0;
    for (const auto& s : scenes) designed += (s.Lineart && s.Concept) ? 1 : 0;
    v += 0.12 * static_cast<double>(designed) / static_cast<double>(chars.size() + scenes.size());
  }
  double sum = 0;
  int selected = 0;
  for (const auto& ep : eps) {
    if (!ep.Selected) continue;
    sum += ep.Progress;
    ++selected;
  }
  if (selected > 0) v += 0.74 * sum / selected;
  v = base::RoundProgress(v);
  // Changes under a thousandth are not written. The 1e-9 lets a step of exactly 0.001 through when
  // floating-point subtraction lands just below it.
  if (std::abs(v - p->Progress) < 0.001 - 1e-9) return;
  skipFailed(st().UpdateProject(pid, [&](store::Project& x) { x.Progress = v; }));
}

// ----- gates -----

std::shared_ptr<scriptGate> job::makeGate(std::string_view episodeID) {
  // Finds or creates under one lock, so all callers with the same episode id share one gate.
  std::lock_guard g(mu_);
  auto& slot = gates_[std::string(episodeID)];
  if (!slot) slot = std::make_shared<scriptGate>();
  return slot;
}

// Only looks up: null means no gate was made, and releaseScript then does nothing.
std::shared_ptr<scriptGate> job::gate(std::string_view episodeID) const {
  std::lock_guard g(mu_);
  auto it = gates_.find(episodeID);
  return it == gates_.end() ? nullptr : it->second;
}

void job::releaseScript(std::string_view episodeID) {
  if (auto g = gate(episodeID)) g->fire();
}

void job::releaseAllScripts() {
  std::vector<std::shared_ptr<scriptGate>> all;
  {
    // The pointers are copied so the gates can be fired without holding mu_; a gate made after
    // this copy is not fired by this call.
    std::lock_guard g(mu_);
    for (const auto& [_, gt] : gates_) all.push_back(gt);
  }
  for (const auto& gt : all) gt->fire();
}

// ----- simulated waits -----

int64_t mockDelay(int64_t ms, double speed, double r) {
  // A speed of zero or less counts as 1, which also avoids dividing by zero. The factor runs from
  // 0.6 at r = 0 to 1.4 at r = 1: 1600 ms at speed 2 with r = 0.5 gives 800 ms.
  if (speed <= 0) speed = 1;
  return base::TruncToInt64((0.6 + 0.8 * r) * static_cast<double>(ms) / speed);
}

base::Error job::sleepMock(const base::Token& tok, int64_t ms, double speed) const {
  TRY(base::WaitWhileExists(tok, e.cfg_.MockHold));
  auto d = std::chrono::milliseconds(mockDelay(ms, speed, jitter()));
  base::Error err = e.sleep_ ? e.sleep_(tok, d) : tok.Sleep(d);
  // The token is asked last, so a cancellation is reported even when the replaced sleep returned
  // no error.
  if (tok.Done()) return tok.Err();
  return err;
}

// ----- tasks of the run -----

void job::setCancel(std::function<void()> cancel) {
  std::lock_guard g(mu_);
  cancel_ = std::move(cancel);
}

void job::stopForClose() {
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    // Copied out and called without mu_, so a cancel function that comes back into the job cannot
    // deadlock on it.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

// Carries the closing message but counts as a cancellation, so callers that test for one treat it
// like a pause.
base::Error refusedAtClose() { return base::Error::Wrapped(std::string(ErrClosed.Message()), base::ErrCanceled); }

void job::keepToEnd(Engine::StoreHold hold) {
  if (!hold) return;
  std::lock_guard g(mu_);
  kept_.push_back(std::move(hold));
}

void job::endHolds() {
  // Declared before the guard and so destroyed after it: the holds are given back once mu_ is
  // free.
  std::vector<Engine::StoreHold> gone;
  std::lock_guard g(mu_);
  gone.swap(kept_);
}

void job::recordFault(std::string what) {
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    // The first fault is kept as the likely cause of those that follow; the cancel is called each
    // time.
    if (!fault_) fault_ = std::move(what);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

std::optional<std::string> job::fault() const {
  std::lock_guard g(mu_);
  return fault_;
}

void job::wrote(const base::Error& err) {
  // Only database failures stop the run. Other errors, such as a record that is gone, return here.
  if (!err || !base::Is(err, store::ErrDatabase)) return;
  {
    std::lock_guard g(e.mu_);
    // Writes failing after the engine has closed are no fault of the run. The engine's mutex is
    // released before the job's is taken, so the two are never held together here.
    if (e.closed_) return;
  }
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    // Later failures stop here, so the error is logged and the run cancelled once.
    if (storeErr_) return;
    storeErr_ = err;
    cancel = cancel_;
  }
  log("error", "system", fmt::format("记录无法写入，运行已停止：{}", err.Message()));
  if (cancel) cancel();
}

void skipFailed(std::string_view what, const base::Error& err) {
  if (err) base::Logf("[store] {}: change skipped: {}", what, err);
}

void job::skipFailed(const base::Error& err) {
  if (!err) return;
  // Every failure reaches wrote, while the process log gets only the first one of the job.
  wrote(err);
  {
    std::lock_guard g(mu_);
    if (std::exchange(skipped_, true)) return;
  }
  pipeline::skipFailed(pid, err);
}

std::optional<base::Error> job::storeFault() const {
  std::lock_guard g(mu_);
  return storeErr_;
}

// An exception escaping a thread's function would end the whole process; here it becomes a
// recorded fault that cancels the run.
void job::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    recordFault(ex.what());
  } catch (...) {
    recordFault("unknown exception");
  }
}

base::Error job::spawn(base::WaitGroup& wg, std::string name, std::function<void()> fn) {
  // The task shares ownership of the job, which therefore lives at least until the task has ended.
  auto self = shared_from_this();
  return base::Go(wg, std::move(name), [self, fn = std::move(fn)] { self->guarded(fn); });
}

void job::task(base::WaitGroup& wg, std::string name, std::function<void()> fn) {
  // fn is copied, not moved, because it is needed again if no task can be started. It then runs on
  // the caller's thread, which waits for it, and so the work is not lost.
  if (base::Error err = spawn(wg, name, fn)) {
    base::Logf("[engine] {}: no task for {} ({}), running it in place", pid, name, err);
    guarded(fn);
  }
}

}  // namespace pipeline
