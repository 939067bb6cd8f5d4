#pragma once
// Inside the engine: the job of one run, the context its stages (stages.h) work over: the
// project, the lanes, the writer and the makers, writer calls and the cost roll-up, stages
// and progress, script gates, the run's tasks, its store writes and its ending. Not for use
// outside the pipeline folder.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "base/task.h"
#include "catalog/catalog.h"
#include "catalog/routing.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/engine.h"
#include "pipeline/lanes.h"
#include "pipeline/makers.h"
#include "script/style.h"
#include "script/types.h"
#include "store/records.h"
#include "store/store.h"

namespace pipeline {

// The policy for a store change whose failure is skipped because what follows is right
// either way (a record gone meanwhile, the rollback of an edit that failed already): the
// failure goes to the process log under what, and is otherwise dropped.
void skipFailed(std::string_view what, const base::Error& err);
template <class T>
void skipFailed(std::string_view what, const base::Outcome<T>& out) {
  skipFailed(what, out.err);
}

// How often a queued picture and a queued clip are asked after.
inline constexpr auto kImagePoll = std::chrono::seconds(2);
inline constexpr auto kVideoPoll = std::chrono::seconds(5);

// A one-shot signal: fired at most once, waited on by any number of tasks.
class oneShot {
 public:
  void fire();
  bool fired() const;
  // True once fired; false when tok fired first.
  bool wait(const base::Token& tok);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

// An episode's script gate: opens once its script is final (or never will be), so the next
// episode may write its own.
class scriptGate : public oneShot {};

// The end of a run: fired once the run has left the registry; Pause waits on it.
class runEnded : public oneShot {};

// One registered run.
struct Engine::run {
  std::string kind;
  std::string target;
  std::string owner;
  base::CancelSource cancel;
  // Ends the chats the run has sent and not yet had answered (the job's): a cancelled run
  // still waits for them, until a pause or the close stops waiting.
  base::CancelSource cut;
  std::shared_ptr<runEnded> ended = std::make_shared<runEnded>();
};

// A stored model job of a record's step, as the step reads it back.
struct heldJob {
  std::string RequestHash;
  std::string Model;
  bool KeyframeOnly = false;
  orvane::FalJob Fal;  // a queued job
  std::string Task;    // a video task, else empty
  std::optional<store::Media> Booked;  // collected and booked, not yet on its record
};

// What one writer call hands back through the lane.
struct spent {
  script::Usage usage;
  base::Error err;
  // A live call's: the store stays open while it lives, so what the answer makes is stored.
  Engine::StoreHold hold;
};

// A writer operation's reply with its call's hold: the stage stores what the reply made
// while it has it in hand.
template <class T>
struct answer : script::Reply<T> {
  Engine::StoreHold hold;
};

class job : public std::enable_shared_from_this<job> {
 public:
  Engine& e;
  const std::string pid;
  const std::string owner;
  const std::shared_ptr<orvane::Client> ai;
  const bool live;
  const std::shared_ptr<const script::Writer> w;
  const catalog::Routing route;  // the owner's routing when the run started
  const Lanes lanes;
  const Makers makers;  // live or mock, as the writer

  // Fired when the run's sent chats are to be cut (the run's cut); the writer sends under it.
  const base::CancelSource cutSent;

  job(Engine& e, std::string pid, std::string owner, std::shared_ptr<orvane::Client> ai, bool live,
      std::shared_ptr<const script::Writer> w, catalog::Routing route, Lanes lanes,
      base::CancelSource cutSent = {});

  store::Store& st() const;
  events::Hub& hub() const;

  // A fresh copy of the project; an empty record when it has gone.
  store::Project project() const;

  // ----- writer calls and money -----
  // Runs one writer call in the writer lane and books it, failed calls included. Mock
  // usage is priced as the role's routed model; a fallback note is logged once per run.
  // A live call holds the store from before its first chat is sent: none is sent once the
  // engine has begun to close, and one on its way is answered and booked, also after a
  // pause (for a while). The hold comes back with the call's result; when the engine began
  // to close meanwhile it goes to the run's end instead, and the run stops.
  spent llm(const base::Token& tok, std::string_view episodeID, std::string_view task, std::string_view role,
            const std::function<spent(const base::Token&)>& call);
  // llm for one writer operation: the reply with the booked usage, holding the store.
  template <class T>
  answer<T> ask(const base::Token& tok, std::string_view episodeID, std::string_view task, std::string_view role,
                const std::function<script::Reply<T>(const base::Token&)>& op) {
    answer<T> out;
    spent s = llm(tok, episodeID, task, role, [&](const base::Token& t) {
      static_cast<script::Reply<T>&>(out) = op(t);
      return spent{out.usage, out.err, {}};
    });
    out.usage = std::move(s.usage);
    out.err = std::move(s.err);
    out.hold = std::move(s.hold);
    return out;
  }
  // Books one ledger row of this run and adds its cost up; rows without cost and units
  // are dropped.
  void charge(store::Charge row);
  // charge for the result of a stored job: the row, the booked result under jobKey and the
  // costs it adds up go in one transaction, so a job is booked once and counted once. A
  // booking the store refuses, or that the closing store no longer takes, is an error (and
  // a "[ledger]" line): the step then keeps its job for the next run.
  base::Error book(store::Charge row, std::string_view jobKey, const std::optional<store::Media>& result);
  // Adds an amount to the project's, the episode's and the shot's costs (the empty ones
  // left out), each rounded to the cent: as store edits, and made at once.
  std::vector<store::Edit> costEdits(std::string_view episodeID, std::string_view shotID, double amount) const;
  void addCost(std::string_view episodeID, std::string_view shotID, double amount);

  // ----- context, stages, progress -----
  script::Ctx ctxData() const;
  void setStage(std::string_view stage);
  void epStage(std::string_view episodeID, std::string_view stage, double minProgress);
  void bumpEpisode(std::string_view episodeID);
  void refreshProgress();

  // ----- script gates -----
  std::shared_ptr<scriptGate> makeGate(std::string_view episodeID);
  std::shared_ptr<scriptGate> gate(std::string_view episodeID) const;
  void releaseScript(std::string_view episodeID);
  void releaseAllScripts();

  // The wait of one simulated generation of about ms milliseconds.
  base::Error sleepMock(const base::Token& tok, int64_t ms, double speed) const;
  void log(std::string_view level, std::string_view topic, std::string message, nlohmann::json data = nullptr) const;

  // ----- tasks of the run -----
  // Starts fn on a task of its own, counted in wg. A fault inside it is kept as the run's
  // fault and cancels the run, which then ends like a failure. The error of a task that
  // could not start (nothing runs, nothing is counted).
  base::Error spawn(base::WaitGroup& wg, std::string name, std::function<void()> fn);
  // spawn, or fn right here when no task can be started, so the work is never dropped;
  // a fault there is the run's fault too.
  void task(base::WaitGroup& wg, std::string name, std::function<void()> fn);
  void setCancel(std::function<void()> cancel);
  // Fires once the engine has begun to close: no paid job is sent after that.
  const base::Token& closing() const { return e.closing_.token(); }
  // Stops the run as a pause would, for a paid job the closing engine refused.
  void stopForClose();
  // Keeps the hold until the run's task has ended, so what the run still writes is stored.
  void keepToEnd(Engine::StoreHold hold);
  // The holds kept to the end, given back (the run's task, as it ends).
  void endHolds();
  void recordFault(std::string what);
  std::optional<std::string> fault() const;

  // ----- store writes -----
  // The test seam before the records a writer task's answer made are stored.
  void beforeStoring(std::string_view task) const {
    if (e.storing_) e.storing_(task);
  }
  // Every store write of the run goes through one of these two.
  // A record change whose failure the run goes past: it is skipped (the first of the run
  // goes to the process log), and one the database refuses stops the run as in wrote.
  void skipFailed(const base::Error& err);
  template <class T>
  void skipFailed(const base::Outcome<T>& out) {
    skipFailed(out.err);
  }
  // Notes the outcome of a write whose failure the caller handles or returns. The first one
  // the database refuses (a full disk) stops the run: it is said on the event stream at
  // once, and the run ends failed with that error. Once the engine is closing, refusals are
  // expected and ignored.
  void wrote(const base::Error& err);
  std::optional<base::Error> storeFault() const;

  // ----- ending -----
  void markRunning();
  void finish(const base::Token& tok, std::string_view kind, const base::Error& err);
  // The failed ending after a caught fault, with its own log line.
  void finishFault(std::string_view what);
  std::string settle() const;

  // ----- pictures and clips, by the run's makers -----
  // A picture for the role from its routed models.
  base::Result<store::Media> image(const base::Token& tok, std::string_view role, const imageReq& req);
  // The shot's clip from its routed models (overrideModel first when not empty).
  base::Result<clipResult> shotVideo(const base::Token& tok, std::string_view overrideModel, const store::Shot& shot);

  // ----- accepted model jobs (handles.cpp) -----
  // The key of a record's step, the one name its maker holds the job under and its stage
  // drops it by: the step's file in the project's folder, without extension.
  std::string pictureKey(const imageReq& req) const;
  std::string clipKey(const store::Shot& shot) const;
  // The stored job of the step, live only (none in mock runs). A handle that cannot be
  // decoded, or that was booked with a file that is gone, is dropped instead; so is a mark
  // without a job (its reply never came), after a warning in the project's log that the
  // request may have been charged. The store failing to answer is an error, never "no
  // job", so the step cannot pay again for one.
  base::Result<std::optional<heldJob>> takeHeld(std::string_view key);
  void holdJob(std::string_view key, std::string_view hash, const nlohmann::json& handle);
  // The mark of a paid submission leaving for the step, replaced by its handle once
  // answered; an error when it cannot be stored, and nothing may be sent.
  base::Error markSubmission(std::string_view key, std::string_view hash);
  // Says in the project's log that the step's earlier submission got no reply and may have
  // been charged, before the step pays again.
  void warnUnanswered(std::string_view key) const;
  // Runs send, the step's paid submission, handing it the hook its client calls as the
  // request leaves: leaving (the mark), after which Engine::Close names the step while it
  // is still unanswered at its deadline.
  base::Error unanswered(std::string_view key, const orvane::Client::OnSend& leaving,
                         const std::function<base::Error(const orvane::Client::OnSend&)>& send);
  // Once the step's result is on its record (or the job is no use).
  void dropJob(std::string_view key);

 private:
  // Runs fn, keeping a fault inside it as the run's fault.
  void guarded(const std::function<void()>& fn);
  void resetLeftovers();
  // Prices and books one writer call's usage (llm).
  void bookCall(spent& s, std::string_view episodeID, std::string_view task, std::string_view role);
  // A failure of the jobs table, to the process log: once the engine is closing, a closed
  // store fails every step that starts, and one line of the engine says so.
  void jobsFailed(std::string_view key, const base::Error& err);
  // The leftovers reset and the project failed with text; an ending the database refuses
  // is handed to the engine, which writes it once it can.
  void endFailed(const std::string& text);

  mutable std::mutex mu_;  // noted_, gates_, fault_, storeErr_, skipped_, cancel_, kept_
  std::set<std::string> noted_;
  std::map<std::string, std::shared_ptr<scriptGate>, std::less<>> gates_;
  std::optional<std::string> fault_;
  std::optional<base::Error> storeErr_;
  bool skipped_ = false;  // a skipped change was logged
  std::function<void()> cancel_;
  std::vector<Engine::StoreHold> kept_;  // keepToEnd
};

// The closing engine's refusal of a paid job's write: a cancellation, so the step stops as
// after a pause and the next run takes the job up.
base::Error refusedAtClose();

// ----- pure pieces, shared with the model test and the tests -----

// An unseeded draw in [0, 1) for what may vary between runs (simulated waits).
double jitter();
// (0.6 + 0.8·r)·ms ÷ speed in whole milliseconds; a speed of 0 or less counts as 1.
int64_t mockDelay(int64_t ms, double speed, double r);
// The final status of a completed run from its selected episodes' statuses.
std::string settleStatus(std::span<const store::Episode> episodes);
// A duration in milliseconds rounded to the second: "0s", "2m5s", "1h0m7s".
std::string elapsedText(int64_t ms);

nlohmann::json imageBody(std::string_view prompt, std::span<const std::string> refs, std::string_view aspect,
                         bool hq, const catalog::Model& m);
base::Result<nlohmann::json> videoBody(std::string_view prompt, std::span<const std::string> refs,
                                       std::string_view aspect, std::string_view res, const catalog::Model& m,
                                       int64_t seconds);
std::string refTag(int n, const catalog::Model& m);
// What a stored job is compared by: the endpoint and the body it was sent.
std::string requestHash(std::string_view endpoint, const nlohmann::json& body);
nlohmann::json falHandle(std::string_view model, bool keyframeOnly, const orvane::FalJob& fj);
nlohmann::json taskHandle(std::string_view model, bool keyframeOnly, std::string_view task);
bool privacyBlocked(const base::Error& err);
// The clip length a model is asked for.
int64_t clipSeconds(int64_t planned, const catalog::Model& m);

std::string buildMotionPrompt(std::span<const store::Character> characters, std::string_view projectLanguage,
                              const store::Shot& shot, const script::Look& look);
std::string dropStaleLines(std::string_view text, std::string_view line);

// The standardising options of each ready shot: its trims, loudness when live, fades
// of 0.3 s around soft cuts (a "fade" transition or a new scene) and 0.8 s at the end.
std::vector<media::ClipOpts> cutPlan(std::span<const store::Shot> shots, bool live);
// Warnings about one standardised clip: a dialogue shot without sound, a clip much
// shorter than planned.
std::vector<std::string> shotQC(bool hasSound, double length, const store::Shot& shot);
// One cue per shot with a line and a clip over 0.6 s, timed from the measured lengths
// (the planned duration where a length is 0).
std::vector<media::Cue> subtitleCues(std::span<const store::Shot> shots, std::span<const double> lengths);

// Removes the files killed assemblies left in a final folder ("*.part.*", and SubRip files
// without their video), only those whose name starts with prefix.
void dropFinalParts(const std::string& finalDir, std::string_view prefix);

}  // namespace pipeline
