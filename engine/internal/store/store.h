#pragma once
// The store owns every persistent byte: one SQLite file plus a full in-memory copy of the
// records, settings, users and live sessions. Writes reach the database first and memory
// only on success; callers get copies. It knows nothing of the hub, engine or API.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace store {

// "not found": unknown identifier for update, DeleteShot, Snapshot and SetSessionWebToken.
extern const base::ErrorId ErrNotFound;
// "database": the identity of every failure of the database itself (a write that could not
// be made, a closed store); the message stays SQLite's own ("database or disk is full").
extern const base::ErrorId ErrDatabase;

// A model job the gateway accepted and that is not yet collected, keyed by the record and
// step it makes. Kept in a table of its own, never in a record's JSON or a reply, so a run
// that was paused, killed or restarted collects the job instead of paying for it again.
struct JobHandle {
  std::string Key;          // "projects/<project>/<folder>/<record>_<step>"
  std::string ProjectID;
  std::string RequestHash;  // of the request it was sent with
  std::string Handle;       // the gateway's identifiers (JSON)
  std::string Result;       // the collected result (JSON) once booked, else empty
  int64_t TS = 0;           // when it was accepted
};

// What one ledger reply reads (Store::Ledger): a summary per grouping word asked, and the
// newest rows.
struct LedgerView {
  std::vector<std::vector<ChargeGroup>> Groups;
  std::vector<Charge> Recent;
};

// One record of the six stored kinds, as handed to the change callback.
using Record = std::variant<Project, Character, Scene, Episode, Shot, Hit>;

// Called after every successful put or update, once the store's lock is released, one call
// at a time and in the order the writes committed. It runs on a writing task (not always
// the one that wrote), and the write returns after its own call; a write made from inside
// the callback returns at once and its call follows. It must not wait for other writers.
// kind is the kind word ("project", ..., "hit"; static storage); projectID is empty for a
// hit. rec is the callback's own copy.
using ChangeFunc = std::function<void(std::string_view kind, std::string_view projectID, Record rec)>;

// A project with what its list row counts of the records below it, read without copying them.
struct ProjectSummary {
  store::Project Project;
  std::shared_ptr<const std::string> ProjectJSON;  // base::json::Encode(Project)
  int64_t EpisodesTotal = 0;
  int64_t EpisodesSelected = 0;
  int64_t EpisodesDone = 0;  // selected and "done" or "review"
  // Up to the asked number of media paths: the shots' keyframes in the shots' list order,
  // then the characters' sheets in theirs; an empty path counts.
  std::vector<std::string> Thumbs;
};

// One change of a batch (UpdateEach): Fn changes the record of its kind under ID, as that
// kind's update would.
struct Edit {
  std::string ID;
  std::variant<std::function<void(store::Project&)>, std::function<void(store::Character&)>,
               std::function<void(store::Scene&)>, std::function<void(store::Episode&)>,
               std::function<void(store::Shot&)>>
      Fn;
};

class Store {
 public:
  // Opens (creating when missing) the database file, applies schema and migrations and
  // loads everything. Errors: "init sqlite (PRAGMA|CREATE): ...", "migrate sqlite: ...",
  // the folder creation's or load's own error.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();  // closes the database when Close was not called

  // Closes the database; no operation may follow.
  base::Error Close();

  // Sets the change callback; call once, before the first write.
  void OnChange(ChangeFunc fn);

  // ----- records -----
  // Reads give a copy, or nullopt when the identifier is unknown.
  // Puts store the record whole (stamping CreatedAt when 0, UpdatedAt always) and return
  // the stored copy; on failure the copy that was to be written comes back with the error
  // and memory is unchanged. Updates run fn on a copy under the write lock: fn must be quick
  // and must not call the store. Unknown identifier: ErrNotFound, fn is not called.
  std::optional<store::Project> Project(std::string_view id) const;
  base::Outcome<store::Project> PutProject(store::Project p);
  base::Outcome<store::Project> UpdateProject(std::string_view id, const std::function<void(store::Project&)>& fn);
  std::vector<store::Project> Projects() const;  // newest first
  // How many projects owner has, and whose a project is (nullopt when unknown): reads that
  // copy no record, for checks made on every create or event.
  size_t CountProjects(std::string_view owner) const;
  std::optional<std::string> ProjectOwner(std::string_view id) const;
  // Counts every write that touches a project: its record or one below it, put, updated or
  // deleted. What was read of the projects at one count holds while the count stays.
  uint64_t ProjectClock() const;
  // Every project in the order of Projects, each with its summary, under one read lock.
  // A summary is made once and kept until the next write that touches the project.
  base::Result<std::vector<ProjectSummary>> ProjectSummaries(size_t thumbs) const;
  // Deletes the project, its characters, scenes, episodes, shots, log lines and ledger rows
  // in one transaction. No error for an unknown identifier; publishes nothing.
  base::Error DeleteProject(std::string_view id);

  std::optional<store::Character> Character(std::string_view id) const;
  base::Outcome<store::Character> PutCharacter(store::Character c);
  base::Outcome<store::Character> UpdateCharacter(std::string_view id,
                                                  const std::function<void(store::Character&)>& fn);
  std::vector<store::Character> Characters(std::string_view projectID) const;  // by Tag

  std::optional<store::Scene> Scene(std::string_view id) const;
  base::Outcome<store::Scene> PutScene(store::Scene s);
  base::Outcome<store::Scene> UpdateScene(std::string_view id, const std::function<void(store::Scene&)>& fn);
  std::vector<store::Scene> Scenes(std::string_view projectID) const;  // by CreatedAt, then Key

  std::optional<store::Episode> Episode(std::string_view id) const;
  base::Outcome<store::Episode> PutEpisode(store::Episode e);
  base::Outcome<store::Episode> UpdateEpisode(std::string_view id, const std::function<void(store::Episode&)>& fn);
  std::vector<store::Episode> Episodes(std::string_view projectID) const;  // by Num

  std::optional<store::Shot> Shot(std::string_view id) const;
  base::Outcome<store::Shot> PutShot(store::Shot s);
  // All of them in one transaction, or on a failure none.
  base::Error PutShots(std::vector<store::Shot> shots);
  base::Outcome<store::Shot> UpdateShot(std::string_view id, const std::function<void(store::Shot&)>& fn);
  std::vector<store::Shot> Shots(std::string_view episodeID) const;         // by Idx
  std::vector<store::Shot> ProjectShots(std::string_view projectID) const;  // by Num, then Idx
  base::Error DeleteShot(std::string_view id);           // ErrNotFound when unknown
  base::Error DeleteShots(std::string_view episodeID);   // every shot of the episode

  // Makes every change as its update would, in one transaction with a savepoint each: a
  // change of an unknown record, or one the database refuses, is skipped and leaves that
  // record as it was. The others reach memory together after the commit, and their events
  // follow in the given order, one per change made; a later change of a record sees the
  // earlier ones. Returns how many were made; an error only when the transaction failed
  // as a whole, which changes nothing.
  base::Result<size_t> UpdateEach(std::vector<Edit> edits);
  // Stores every record whole, then makes every change, in one transaction: all of them, or
  // on any failure (a change of an unknown record included) none, with memory unchanged.
  // What one answer makes (an outline's episodes, a bible with its cast) is thus never kept
  // in part. Their events follow in that order.
  base::Error PutRecords(std::vector<Record> recs, std::vector<Edit> edits = {});

  std::optional<store::Hit> Hit(std::string_view id) const;
  base::Outcome<store::Hit> PutHit(store::Hit h);  // stamps only CreatedAt
  std::vector<store::Hit> Hits() const;             // by Heat desc, then newest first
  base::Error DeleteHit(std::string_view id);       // no error for an unknown identifier

  // The project with its characters, scenes, episodes and shots, read under one lock.
  // ErrNotFound when the project is unknown.
  base::Result<store::Snapshot> Snapshot(std::string_view projectID) const;
  // The snapshot's JSON, byte for byte what base::json::Encode(*Snapshot(id)) writes, shared:
  // it is encoded once and kept until the next write that touches the project (its record
  // or any of its characters, scenes, episodes and shots). ErrNotFound when unknown.
  base::Result<std::shared_ptr<const std::string>> SnapshotJSON(std::string_view projectID) const;

  // ----- settings -----
  std::string Setting(std::string_view key) const;  // "" when absent
  base::Error SetSetting(std::string_view key, std::string_view value);

  // ----- users and sessions (online edition) -----
  std::optional<store::User> User(std::string_view id) const;
  // Stamps CreatedAt (in u too) when 0; the database keeps the first save's created_at.
  base::Error SaveUser(store::User& u);
  // Purges expired sessions, then inserts; an existing token hash fails.
  base::Error PutSession(std::string_view tokenHash, const store::Session& s);
  base::Error SetSessionWebToken(std::string_view tokenHash, std::string_view webToken, int64_t webExp);
  // Only a session whose ExpiresAt lies after now counts.
  std::optional<store::Session> Session(std::string_view tokenHash) const;
  base::Error DeleteSession(std::string_view tokenHash);  // no error for an unknown hash

  // ----- project log -----
  // Stores the line (TS as given) and sets e.Seq. Data that cannot be encoded is stored empty.
  base::Error AppendEvent(LogEvent& e);
  // The last `limit` lines of a project (1..500, else 200), oldest first.
  base::Result<std::vector<LogEvent>> Events(std::string_view projectID, int64_t limit) const;

  // ----- ledger -----
  // Sets c.TS to now when 0, and c.Seq on success. A row the database refuses is kept and
  // written by the next write of any kind the database takes (every later write tries it
  // first), or at Close, so no row is lost to a full disk. edits (what the row adds up)
  // are made in the row's own transaction, each skipped alone when its record is gone;
  // a refused row keeps none of them.
  base::Error AddCharge(Charge& c, std::vector<Edit> edits = {});
  // Newest first; empty projectID or owner matches every row; limit 1..1000, else 200.
  base::Result<std::vector<Charge>> Charges(std::string_view projectID, std::string_view owner, int64_t limit) const;
  // Grouped by "model" (also any unknown word), "task", "episode" or "project"; largest
  // cost first. Costs are rounded to 4 decimals, units to 3.
  base::Result<std::vector<ChargeGroup>> ChargeSummary(std::string_view projectID, std::string_view owner,
                                                       std::string_view groupBy) const;
  // One ChargeSummary per grouping word, in their order, and Charges with limit, all read in
  // one read transaction: they agree with each other however bookings go meanwhile.
  base::Result<LedgerView> Ledger(std::string_view projectID, std::string_view owner,
                                  std::span<const std::string_view> groupings, int64_t limit) const;

  // ----- model job handles -----
  // The handle under key, nullopt when there is none.
  base::Result<std::optional<JobHandle>> Job(std::string_view key) const;
  // Stores h (replacing one under the same key), stamping h.TS with now when 0.
  base::Error PutJob(JobHandle& h);
  base::Error DropJob(std::string_view key);  // no error for an unknown key
  // Books c and marks the handle under key as booked with result, in one transaction, so a
  // job is never booked twice; without a handle it books c alone. Sets c.TS and c.Seq, and
  // keeps a refused booking, as AddCharge does; Job reports a kept booking's result.
  // edits as in AddCharge.
  base::Error BookJob(Charge& c, std::string_view key, std::string_view result, std::vector<Edit> edits = {});

  // Test seam: the clock behind every stamp and expiry check (store::Now by default).
  // Set it before use, never while other tasks use the store.
  void SetClockForTesting(std::function<int64_t()> now);
  // Test seam: how often the background task copies the log into the database file
  // (every two seconds by default); it waits the new interval from now.
  void SetCheckpointIntervalForTesting(std::chrono::milliseconds every);
  // Test seams: the write-ahead log's bounds (32 MiB of frames before it is restarted, a file
  // of 4 MiB kept), and the number of checkpoint rounds so far.
  void SetLogBoundsForTesting(int64_t restartAt, int64_t kept);
  uint64_t CheckpointsForTesting() const;

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace store
