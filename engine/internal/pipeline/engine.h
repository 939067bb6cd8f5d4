#pragma once
// The production engine: the shared services (configuration, store, hub, gateway client,
// media kit) and every piece of transient production state (the shared lanes, the registry
// of runs, per-owner gateway clients and per-owner lanes). Records belong to the store;
// the engine changes them only through store updates and never holds a lock across one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/seal.h"
#include "catalog/routing.h"
#include "config/config.h"
#include "media/media.h"
#include "pipeline/edit.h"
#include "pipeline/lanes.h"
#include "pipeline/probe.h"
#include "store/records.h"

namespace store {
class Store;
}
namespace events {
class Hub;
}
namespace orvane {
class Client;
}
namespace script {
class Writer;
}
namespace catalog {
struct Model;
}

namespace pipeline {

// ----- shared errors (compared by identity) -----
extern const base::ErrorId ErrBusy;       // "该项目正在运行，请先暂停"
extern const base::ErrorId ErrMissing;    // "未找到"
extern const base::ErrorId ErrQuota;      // "已达在线版并发上限", always returned wrapped
extern const base::ErrorId ErrShotOrder;  // "镜头列表与本集不一致，请刷新后重试"
// Starting a run after Close.
extern const base::ErrorId ErrClosed;

// A new identifier: prefix, "_", the low 40 bits of a nanosecond clock in hexadecimal and
// four random hexadecimal digits. The clock part strictly increases within the process,
// so no two calls share it (until it wraps after 2^40 ns, about 18 minutes).
std::string NewID(std::string_view prefix);

// ----- statistics -----
struct RunStat {
  std::string ProjectID;
  std::string Kind;
  std::string Target;
  bool operator==(const RunStat&) const = default;
};

inline constexpr auto JsonFields(const RunStat*) {
  using namespace base::json;
  return std::tuple{Field("project_id", &RunStat::ProjectID), Field("kind", &RunStat::Kind),
                    Field("target", &RunStat::Target)};
}

struct Stats {
  std::vector<LaneStat> Lanes;
  std::vector<RunStat> Runs;  // in no fixed order
  bool Live = false;
};

inline constexpr auto JsonFields(const Stats*) {
  using namespace base::json;
  return std::tuple{Field("lanes", &Stats::Lanes), Field("runs", &Stats::Runs), Field("live", &Stats::Live)};
}

// The run kinds.
inline constexpr std::string_view kRunProject = "project";
inline constexpr std::string_view kRunEpisode = "episode";
inline constexpr std::string_view kRunShot = "shot";
inline constexpr std::string_view kRunFrame = "frame";

// What the registry says of a project's run.
struct RunState {
  std::string Kind;
  std::string Target;
  bool Found = false;
};

// The online edition's source of each owner's gateway key.
using KeyResolver = std::function<base::Result<std::string>(std::string_view owner)>;

class job;
// The work of one run: runs on the run's own task with the run's token and job.
using RunWork = std::function<base::Error(const base::Token&, job&)>;
// Runs once the run is registered, before the project is marked running and the task
// starts: the place to reset records for the run, since no other run can start meanwhile.
// An error unregisters the run and is returned by launch.
using RunPrepare = std::function<base::Error(job&)>;

class Engine : public std::enable_shared_from_this<Engine> {
  struct Private {};

 public:
  Engine(Private, config::Config cfg, std::shared_ptr<store::Store> st, std::shared_ptr<events::Hub> hub,
         std::shared_ptr<orvane::Client> ai, media::Kit kit);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::shared_ptr<orvane::Client>& Client() const { return ai_; }
  const media::Kit& Kit() const { return kit_; }
  const config::Config& Config() const { return cfg_; }

  // Start-up repair: seeds missing built-in hits, turns running projects and running or
  // queued episodes paused, running shots, characters and scenes pending, and removes the
  // part files of killed assemblies. The resets commit in batches, a refused one skipping
  // only its record. Blocking.
  void Recover();

  pipeline::Stats Stats() const;
  // Publishes statistics every tick while busy, every fifth tick while idle, until tok fires.
  void StatsLoop(const base::Token& tok);

  // ----- settings (blocking: they write the store) -----
  // Empty address: the configured one. The key is stored sealed; returns the first store error.
  base::Error Configure(std::string_view baseURL, std::string_view apiKey);
  catalog::Routing Routing() const;
  base::Error SetRouting(const catalog::Routing& r);
  catalog::Routing RoutingFor(std::string_view owner) const;
  base::Error SetRoutingFor(std::string_view owner, const catalog::Routing& r);
  base::Error ResetRoutingFor(std::string_view owner);
  Lanes SharedLanes() const { return lanes_; }
  Lanes LanesFor(std::string_view owner);
  base::Error SetLaneLimit(std::string_view key, int64_t n);
  base::Error SetLaneLimitFor(std::string_view owner, std::string_view key, int64_t n);

  // ----- gateway clients -----
  void SetKeyResolver(KeyResolver fn);
  base::Result<std::shared_ptr<orvane::Client>> ClientFor(std::string_view owner);
  // Whether real model calls are made (each run decides for its own owner).
  bool Live() const;
  // Analyses a drama text into a new hit of the owner and stores it. Blocking.
  base::Result<store::Hit> AnalyzeHit(const base::Token& tok, std::string_view owner, const std::string& text);

  // ----- registry -----
  bool Running(std::string_view projectID) const;
  RunState RunInfo(std::string_view projectID) const;
  // Counts every run registered and every run ended: what Running said holds while it stays.
  uint64_t RunsClock() const { return runsClock_.load(std::memory_order_acquire); }
  // The checks of a start without starting.
  base::Error Admit(std::string_view projectID);
  // Starts the whole-project run; returns at once.
  base::Error Start(std::string_view projectID);
  // Registers and starts a run of any kind; returns at once. The check and the
  // registration are one step under the registry's lock.
  base::Error launch(std::string_view projectID, std::string_view kind, std::string_view target, RunWork work,
                     RunPrepare prepare = {});
  // Cancels the project's run and waits for its end, at most the pause limit (15 s): nothing
  // more is sent, and what was sent meanwhile is answered, booked and stored. A chat still on
  // its way after the wait is cut.
  void Pause(std::string_view projectID);
  // Deletes the project for good: its records, log, ledger rows and stored jobs, then its
  // folder. From its start no run or edit of the project begins (ErrBusy while it goes on,
  // an ErrMissing error after), and it waits, at most the pause limit, for the project's
  // run to end and its edits to finish; ErrBusy when they do not. Blocking.
  base::Error DeleteProject(std::string_view projectID);
  // An edit of a project's records that no run may overlap: while a claim is held, launch
  // and Admit refuse the project with ErrBusy, so an edit's check and write are one step.
  class EditClaim {
   public:
    EditClaim(EditClaim&& o) noexcept : e_(std::exchange(o.e_, nullptr)), pid_(std::move(o.pid_)) {}
    EditClaim(const EditClaim&) = delete;
    EditClaim& operator=(const EditClaim&) = delete;
    EditClaim& operator=(EditClaim&&) = delete;
    ~EditClaim();

   private:
    friend class Engine;
    EditClaim(Engine* e, std::string pid) : e_(e), pid_(std::move(pid)) {}
    Engine* e_;
    std::string pid_;
  };
  // ErrBusy when the project has a run; else a claim held until it goes out of scope.
  base::Result<EditClaim> ClaimEdit(std::string_view projectID);

  // Keeps the store open for a paid request and for what its answer makes: Close waits for
  // every hold (for a while) before it closes the database. Taken before the request is
  // sent, handed on (to a reply, to the run's end) by moving it, given back when the last
  // owner lets it go. An empty one holds nothing.
  class StoreHold {
   public:
    StoreHold() = default;
    StoreHold(StoreHold&& o) noexcept : e_(std::move(o.e_)) {}
    StoreHold& operator=(StoreHold&& o) noexcept;
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    ~StoreHold();
    explicit operator bool() const { return e_ != nullptr; }

   private:
    friend class Engine;
    explicit StoreHold(std::shared_ptr<Engine> e) : e_(std::move(e)) {}
    std::shared_ptr<Engine> e_;
  };
  // What a hold is for: a paid request about to be sent is refused once the engine has begun
  // to close; the writing of what a sent one made only once the store is closing.
  enum class HoldFor { Send, Write };
  // A hold, or refusedAtClose's error.
  base::Result<StoreHold> HoldStore(HoldFor what);

  // ----- reruns, retakes and previz approval (blocking: they reset records) -----
  // Each resets what the redo replaces and returns once its run has started.
  // from: "script", "storyboard" or "assemble".
  base::Error RerunEpisode(std::string_view projectID, std::string_view episodeID, std::string_view from);
  // stage: "lineart", "keyframe", "video", or empty with fixes (the codes then choose it).
  // An empty videoModel keeps the routed models. fixes absent keeps the shot's stored codes;
  // a list, also an empty one, replaces them.
  base::Error RegenerateShot(std::string_view shotID, std::string_view stage, std::string_view videoModel,
                             const std::optional<std::vector<std::string>>& fixes);
  // Lets an episode waiting at the previz gate go on to its clips: starts the project run.
  base::Error ApprovePreviz(std::string_view projectID, std::string_view episodeID);

  // ----- storyboard editing, refused while the project has a run (blocking) -----
  base::Result<store::Shot> UpdateShot(std::string_view shotID, const ShotPatch& patch);
  // Inserts after the shot afterShotID, or at the end when it is empty.
  base::Result<store::Shot> InsertShot(std::string_view projectID, std::string_view episodeID,
                                       std::string_view afterShotID, const ShotPatch& patch);
  base::Error DeleteShot(std::string_view shotID);
  // shotIDs: every shot of the episode exactly once, in the new order.
  base::Error ReorderShots(std::string_view projectID, std::string_view episodeID,
                           const std::vector<std::string>& shotIDs);

  // ----- model test (blocking: real gateway calls and a download) -----
  // Failures are inside the result (OK false, Error); nothing is booked.
  ProbeResult Probe(const base::Token& tok, const ProbeRequest& req);

  // The start of the shutdown: refuses new runs, and every run's next paid job is refused
  // before it is sent (the run stops there as after a pause, its ending left to the next
  // Recover). Runs are not waited for; the store stays open.
  void BeginClose();
  // BeginClose, then waits until every store hold is given back: each paid request a run
  // sent (a submission, a writer's chat, of any episode) has its reply, and what it made is
  // booked and stored (at most until submissionsBy; not at all when it is not given). Then
  // the chats still on their way are cut and the database closed; the submissions still
  // unanswered are said in the process log, each by its step. Runs still going keep the
  // store object alive; their writes fail cleanly and their records are repaired by the
  // next Recover.
  base::Error Close(base::Clock::time_point submissionsBy = {});

  // ----- test seams (set before use) -----
  using SleepFn = std::function<base::Error(const base::Token&, base::Clock::duration)>;
  // The wait behind simulated work.
  void SetSleepForTesting(SleepFn fn) { sleep_ = std::move(fn); }
  // One statistics tick: returns when the next tick is due, or the token's error.
  void SetTickForTesting(std::function<base::Error(const base::Token&)> fn) { tick_ = std::move(fn); }
  void SetPauseLimitForTesting(base::Clock::duration d) { pauseLimit_ = d; }
  // Runs inside ClaimEdit once the claim is held, before the edit writes.
  void SetEditGateForTesting(std::function<void(std::string_view projectID)> fn) { editGate_ = std::move(fn); }
  // Runs right after a booking is written, before the step goes on.
  void SetBookedForTesting(std::function<void()> fn) { booked_ = std::move(fn); }
  // Runs between a writer's answer and the storing of what it made, with the writer's task
  // ("outline", "bible").
  void SetStoringForTesting(std::function<void(std::string_view task)> fn) { storing_ = std::move(fn); }
  // Runs before a refused ending is stored again, once it was found still to be the newest.
  void SetEndingGateForTesting(std::function<void(std::string_view projectID)> fn) { endingGate_ = std::move(fn); }
  // The job a run of the project would get.
  base::Result<std::shared_ptr<job>> newJobForTesting(std::string_view projectID) { return newJob(projectID); }
  // Where the desktop key's sealing secret is kept (default: in the data directory).
  static std::string SecretPath(const config::Config& cfg);

 private:
  friend class job;
  friend std::shared_ptr<Engine> New(config::Config, std::shared_ptr<store::Store>, std::shared_ptr<events::Hub>,
                                     std::shared_ptr<orvane::Client>, media::Kit);

  struct run;
  struct ownedClient {
    std::string key;
    std::shared_ptr<orvane::Client> c;
  };

  base::Error probe(const base::Token& tok, ProbeResult& res, const catalog::Model& m, const ProbeRequest& req);
  base::Error probeSave(const base::Token& tok, ProbeResult& res, std::string_view defaultExt, const catalog::Model& m);

  bool perUser(std::string_view owner) const { return cfg_.SaaS() && !owner.empty(); }
  // The gate of every paid request of the engine's clients: refused unsent once the engine
  // has begun to close. Whoever books or stores what a request makes holds the store for it.
  std::function<base::Error(const std::function<void()>&)> paidGate();
  void loadCredentials();
  void applyLaneOverrides();
  base::Result<std::shared_ptr<job>> newJob(std::string_view projectID);
  base::Error quotaLocked(std::string_view owner) const;
  void runTask(std::shared_ptr<job> j, std::string kind, RunWork work, std::shared_ptr<run> r);
  // Cancels the run and waits for its end until limit fires; then cuts the chats it still
  // has on their way. False when it has not ended.
  bool stopRun(const run& r, const base::Token& limit);
  void endRun(const std::string& projectID, const std::shared_ptr<run>& r);
  base::Result<base::Sealer> sealer(bool create);
  // The language-model writer over ai when live, else the mock writer.
  // Its chats, once sent, run under sent when given (a run's cut), else under the call's token.
  std::shared_ptr<const script::Writer> writerFor(std::shared_ptr<orvane::Client> ai, std::string owner, bool live,
                                                  std::optional<base::Token> sent = std::nullopt);

  const config::Config cfg_;
  const std::shared_ptr<store::Store> st_;
  const std::shared_ptr<events::Hub> hub_;
  const std::shared_ptr<orvane::Client> ai_;
  const media::Kit kit_;
  const Lanes lanes_;

  // Failed endings the database refused, by project: written at the start and end of every
  // later run and at Close, so the project shows its error once the store takes writes.
  // Each belongs to the launch of its run: once a newer run of the project was launched,
  // the old ending is dropped, and a write of it that meets the newer run's start in the
  // store changes nothing, so the newer run's outcome always wins.
  struct ending {
    std::string error;
    uint64_t launch = 0;
  };
  void keepEnding(const std::string& projectID, std::string error);
  void writeEndings();
  uint64_t launchOf(std::string_view projectID) const;  // under endMu_
  std::mutex endMu_;  // endings_ and launches_; never held across a store write
  std::map<std::string, ending, std::less<>> endings_;
  std::map<std::string, uint64_t, std::less<>> launches_;  // runs launched so far, by project
  std::function<void(std::string_view)> endingGate_;

  // A project being deleted, or deleted by this process: no run or edit of it starts.
  base::Error refusedLocked(std::string_view projectID) const;

  mutable std::mutex mu_;  // runs_, edits_, deleting_, deleted_ and closed_
  std::condition_variable_any editsDone_;  // an edit claim was given back
  std::map<std::string, std::shared_ptr<run>, std::less<>> runs_;
  std::atomic<uint64_t> runsClock_{0};  // moved under mu_ with every change of runs_
  std::map<std::string, int, std::less<>> edits_;  // edit claims held, by project
  std::set<std::string, std::less<>> deleting_;
  std::set<std::string, std::less<>> deleted_;
  bool closed_ = false;
  base::CancelSource closing_;  // fired by BeginClose

  std::mutex smu_;  // paying_, storeClosing_, unanswered_
  std::condition_variable_any paid_;
  int paying_ = 0;  // store holds given out and not yet given back
  bool storeClosing_ = false;  // Close waits for none of them any more
  // The steps whose paid submission is on its way, unanswered (job::unanswered).
  std::multiset<std::string> unanswered_;
  std::atomic<bool> jobsQuiet_{false};  // a closed store's job failure was logged

  std::mutex secretMu_;  // the secret file's reading and making; taken before kmu_
  mutable std::mutex kmu_;  // keys_ and the sealer
  KeyResolver keys_;
  std::optional<base::Sealer> sealer_;

  std::mutex cmu_;
  std::map<std::string, ownedClient, std::less<>> clients_;
  std::mutex lmu_;
  std::map<std::string, Lanes, std::less<>> ulanes_;

  SleepFn sleep_;
  std::function<base::Error(const base::Token&)> tick_;
  base::Clock::duration pauseLimit_ = std::chrono::seconds(15);
  std::function<void(std::string_view)> editGate_;
  std::function<void()> booked_;
  std::function<void(std::string_view)> storing_;
};

// The engine over the shared services: lanes with the stored or configured overrides and
// the stored desktop credentials handed to the shared client.
std::shared_ptr<Engine> New(config::Config cfg, std::shared_ptr<store::Store> st, std::shared_ptr<events::Hub> hub,
                            std::shared_ptr<orvane::Client> ai, media::Kit kit);

}  // namespace pipeline
