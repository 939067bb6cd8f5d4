#pragma once
// The store's state, shared by its .cpp files (records, settings and sessions, log and
// ledger). Not part of the public interface.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/num.h"
#include "base/task.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace store {

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(base::HashFnv1a64(s)); }
};

template <class T>
using Map = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// One kind's records grouped by a key field (project or episode), so a list walks only
// what it returns. Members point into the kind's map, whose elements never move.
template <class T>
class Group {
 public:
  void Add(std::string_view key, const T* r) {
    auto it = m_.find(key);
    if (it == m_.end()) it = m_.try_emplace(std::string(key)).first;
    it->second.push_back(r);
  }
  // Erases the group once it is empty; a missing member is no fault.
  void Remove(std::string_view key, const T* r) {
    auto it = m_.find(key);
    if (it == m_.end()) return;
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != r) continue;
      v[i] = v.back();
      v.pop_back();
      break;
    }
    if (v.empty()) m_.erase(it);
  }
  // The members, or an empty list.
  const std::vector<const T*>& Find(std::string_view key) const {
    static const std::vector<const T*> none;
    auto it = m_.find(key);
    return it == m_.end() ? none : it->second;
  }
  void Reserve(size_t n) { m_.reserve(n); }

 private:
  Map<std::vector<const T*>> m_;
};

// Change events leave in commit order. A write takes its number under the writers' lock and
// hands its event over once its locks are released; whichever writer finds the next number
// ready delivers it and every ready one after it, one at a time. A write returns once its
// own event has been delivered; one made from inside a change callback returns at once,
// and the delivery running on its thread takes the event in turn.
class Changes {
 public:
  struct Change {
    std::shared_ptr<const ChangeFunc> cb;
    std::string_view kind;
    std::string projectID;
    std::optional<Record> rec;  // none: nothing to deliver (the event could not be made)
  };

  // Under the writers' lock.
  uint64_t Next() { return ++last_; }
  // After the store's lock is released, once for every number taken.
  void Publish(uint64_t seq, Change c);

 private:
  struct Slot {
    bool ready = false;
    Change c;
  };
  uint64_t last_ = 0;  // guarded by writeMu
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> queue_;  // numbers head_, head_ + 1, ...
  uint64_t head_ = 1;
  uint64_t delivered_ = 0;  // every number up to this one has been delivered
  std::thread::id drainer_;
};

// The six kinds of record, each by identifier.
struct RecordMaps {
  Map<store::Project> projects;
  Map<store::Character> characters;
  Map<store::Scene> scenes;
  Map<store::Episode> episodes;
  Map<store::Shot> shots;
  Map<store::Hit> hits;
};

// The write-ahead log's bounds (see Store::Impl).
inline constexpr int64_t kLogRestartAt = int64_t(32) << 20;
inline constexpr int64_t kLogKept = int64_t(4) << 20;

struct Store::Impl : RecordMaps {
  // Locking. Writers take writeMu for the whole write (encoding, SQL, commit), so writes
  // and their change numbers go one at a time; connMu while they use db; and mu exclusively
  // only to install in memory what the database took. Readers of memory hold mu shared, so
  // an inline reader never waits for a commit, only for an install. A writer reads memory
  // under writeMu alone: no one else changes it. Queries that only read the database (log,
  // ledger, jobs) hold connMu alone. Order: writeMu, then connMu, then mu.
  // Checkpoints run on a connection of their own, on their own task, under none of these,
  // but for the rare one that restarts or empties the log (under writeMu and connMu).
  Conn db;
  std::mutex writeMu;
  mutable std::shared_mutex mu;
  mutable std::mutex connMu;
  Group<store::Character> charactersByProject;
  Group<store::Scene> scenesByProject;
  Group<store::Episode> episodesByProject;
  Group<store::Shot> shotsByProject;
  Group<store::Shot> shotsByEpisode;
  Map<std::string> settings;
  Map<store::User> users;
  Map<store::Session> sessions;
  std::shared_ptr<const ChangeFunc> onChange;

  // Encoded snapshots. Every write that touches a project stamps it with the next count of
  // writeClock (never reused, so a project deleted and made again starts past every old
  // stamp); a cached encoding serves only while its stamp is the project's. Encoding runs
  // outside mu, and an encoding that a write overtook is simply never served.
  struct EncodedSnapshot {
    uint64_t stamp = 0;
    std::shared_ptr<const std::string> json;
  };
  uint64_t writeClock = 0;   // changed under writeMu and mu
  Map<uint64_t> stamps;      // changed under writeMu and mu; a project never written since the load has 0
  mutable std::mutex snapMu;  // after mu
  mutable Map<EncodedSnapshot> snapshots;  // guarded by snapMu
  // Every record's version, by its address in its map (where it stays while it exists): the
  // count of recordClock when a write last installed it there, none (0) for a record as it
  // was loaded. Changed under writeMu and mu, with the record.
  uint64_t recordClock = 0;
  std::unordered_map<const void*, uint64_t> versions;
  // Each record's encoding at a version, per project and by the record's address, for the
  // snapshots: one made again after a write encodes only the records whose version moved
  // and reuses the others' bytes.
  struct Encoded {
    uint64_t version = 0;
    std::string json;
  };
  using EncodedPtr = std::shared_ptr<const Encoded>;
  using EncodedMap = std::unordered_map<const void*, EncodedPtr>;
  struct EncodedRecords {
    EncodedMap project, characters, scenes, episodes, shots;
  };
  mutable Map<EncodedRecords> encoded;  // guarded by snapMu
  // The project list's summaries, kept like the encoded snapshots: one serves while its
  // stamp is the project's. A walk of a project's shots costs a cache miss a shot.
  struct KeptSummary {
    uint64_t stamp = 0;
    size_t thumbs = 0;
    ProjectSummary sum;
  };
  mutable std::mutex sumMu;  // after mu
  mutable Map<KeptSummary> summaries;  // guarded by sumMu
  Changes changes;
  std::function<int64_t()> now = store::Now;

  // Ledger rows (with the job they book, if any) whose write failed: written in order at the
  // start of every later write, once the database takes writes again, and at Close.
  // Changed under writeMu and connMu.
  struct Unwritten {
    Charge row;
    std::string jobKey;
    std::string result;
  };
  std::deque<Unwritten> unwritten;
  base::Error keptErr;  // why the first of them was last refused

  // Background checkpoints: commits only append to the log, and this task copies it into
  // the database file every so often, so no commit pays for a checkpoint.
  Conn ckptDb;
  base::CancelSource ckptStop;
  base::WaitGroup ckptTask;
  std::mutex ckptMu;
  std::condition_variable_any ckptCv;
  std::chrono::milliseconds ckptEvery{2000};  // guarded by ckptMu
  uint64_t ckptGen = 0;                       // guarded by ckptMu; moves when ckptEvery changes
  // The log's bounds (guarded by ckptMu): past restartAt bytes of frames it is started again
  // from its beginning; a file above kept bytes is cut back to it at that restart, and
  // emptied once writes stop.
  int64_t logRestartAt = kLogRestartAt;
  int64_t logKept = kLogKept;
  std::string logPath;           // the log file, beside the database file
  std::atomic<uint64_t> ckptTicks{0};
};

// Runs body's writes in one transaction; the caller holds writeMu and connMu. Committed when body succeeds,
// else rolled back, so a failure part-way leaves the database as it was. With begin "BEGIN",
// body's reads share one snapshot and the caller holds connMu alone.
base::Error inTransaction(Store::Impl& im, const std::function<base::Error()>& body,
                          const char* begin = "BEGIN IMMEDIATE");

// Writes the ledger rows kept from failed writes, in order, up to the first the database
// still refuses, whose error comes back. The caller holds writeMu and connMu.
base::Error writeKept(Store::Impl& im);

// Inserts one ledger row, and marks the job it books when key is not empty; its sequence
// number. Inside a transaction; the caller holds writeMu and connMu.
base::Result<int64_t> insertCharge(Store::Impl& im, const Charge& c, std::string_view key, std::string_view result);

// Books c (stamping its TS when 0), marking the job under key, and makes edits (each
// skipped alone when its record is gone), in one transaction after the kept rows: so a row
// and what it adds up are written together or not at all. A refused row is kept, without
// its edits, and the error comes back. Takes writeMu; the edits' events follow.
base::Error writeBooking(Store::Impl& im, Charge& c, std::string_view key, std::string_view result,
                         const std::vector<Edit>& edits);

// The connection lock every write takes (under writeMu). It first retries the kept ledger
// rows, so they reach the database with the first write it takes again, of whatever kind.
class WriteConn {
 public:
  explicit WriteConn(Store::Impl& im) : l_(im.connMu) { (void)writeKept(im); }

 private:
  std::lock_guard<std::mutex> l_;
};

}  // namespace store
