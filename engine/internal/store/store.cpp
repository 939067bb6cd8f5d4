#include "store/store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "store/impl.h"

namespace store {

constexpr base::ErrorId ErrNotFound{"not found"};

namespace {

// "PRAGMA journal_size_limit=<kLogKept>", written from the constant so the two never part.
constexpr auto kLogKeptPragma = [] {
  constexpr std::string_view head = "PRAGMA journal_size_limit=";
  std::array<char, head.size() + 21> text{};
  size_t at = 0;
  for (char c : head) text[at++] = c;
  char digits[20] = {};
  size_t n = 0;
  for (uint64_t v = static_cast<uint64_t>(kLogKept); n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) text[at++] = digits[--n];
  return text;
}();

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA synchronous=NORMAL",
    // A log restarted from its beginning is cut back to this size (kLogKept).
    kLogKeptPragma.data(),
    "CREATE TABLE IF NOT EXISTS docs(\n\t\tkind TEXT NOT NULL,\n\t\tid TEXT NOT NULL,\n\t\t"
    "project_id TEXT NOT NULL DEFAULT '',\n\t\tdata TEXT NOT NULL,\n\t\tupdated_at INTEGER NOT NULL,\n\t\t"
    "PRIMARY KEY(kind, id))",
    "CREATE INDEX IF NOT EXISTS docs_project ON docs(project_id, kind)",
    "CREATE TABLE IF NOT EXISTS events(\n\t\tseq INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\t"
    "project_id TEXT NOT NULL,\n\t\tts INTEGER NOT NULL,\n\t\tlevel TEXT NOT NULL,\n\t\t"
    "topic TEXT NOT NULL,\n\t\tmessage TEXT NOT NULL,\n\t\tdata TEXT)",
    "CREATE INDEX IF NOT EXISTS events_project ON events(project_id, seq)",
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS charges(\n\t\tseq INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\t"
    "project_id TEXT NOT NULL,\n\t\tepisode_id TEXT NOT NULL DEFAULT '',\n\t\t"
    "shot_id TEXT NOT NULL DEFAULT '',\n\t\tkind TEXT NOT NULL,\n\t\ttask TEXT NOT NULL DEFAULT '',\n\t\t"
    "model TEXT NOT NULL,\n\t\tunits REAL NOT NULL DEFAULT 0,\n\t\tunit TEXT NOT NULL DEFAULT '',\n\t\t"
    "detail TEXT NOT NULL DEFAULT '',\n\t\tcost REAL NOT NULL DEFAULT 0,\n\t\t"
    "live INTEGER NOT NULL DEFAULT 0,\n\t\tts INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS charges_project ON charges(project_id, seq)",
    "CREATE TABLE IF NOT EXISTS users(\n\t\tid TEXT PRIMARY KEY,\n\t\tname TEXT NOT NULL DEFAULT '',\n\t\t"
    "email TEXT NOT NULL DEFAULT '',\n\t\tphone TEXT NOT NULL DEFAULT '',\n\t\t"
    "key_enc TEXT NOT NULL DEFAULT '',\n\t\tkey_prefix TEXT NOT NULL DEFAULT '',\n\t\t"
    "created_at INTEGER NOT NULL,\n\t\tlast_login INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS sessions(\n\t\ttoken_hash TEXT PRIMARY KEY,\n\t\tuser_id TEXT NOT NULL,\n\t\t"
    "expires_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS jobs(\n\t\tkey TEXT PRIMARY KEY,\n\t\tproject_id TEXT NOT NULL,\n\t\t"
    "request_hash TEXT NOT NULL,\n\t\thandle TEXT NOT NULL,\n\t\tresult TEXT NOT NULL DEFAULT '',\n\t\t"
    "ts INTEGER NOT NULL)",
};

// Additive and without a version table: each runs at every open, and an existing column
// ("duplicate column") counts as done.
constexpr const char* kMigrations[] = {
    "ALTER TABLE charges ADD COLUMN owner TEXT NOT NULL DEFAULT ''",
    "CREATE INDEX IF NOT EXISTS charges_owner ON charges(owner, seq)",
    "ALTER TABLE sessions ADD COLUMN web_token TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE sessions ADD COLUMN web_exp INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kUpsertDoc =
    "INSERT INTO docs(kind,id,project_id,data,updated_at) VALUES(?,?,?,?,?)\n\t\t"
    "ON CONFLICT(kind,id) DO UPDATE SET project_id=excluded.project_id, data=excluded.data, "
    "updated_at=excluded.updated_at";

// Per-kind identity, map and groups. Groups() lists each group the kind is filed in, with
// the field that keys it.
template <class T>
struct Kind;

template <>
struct Kind<Project> {
  static constexpr std::string_view kWord = "project";
  static const std::string& ProjectOf(const Project& r) { return r.ID; }
  static auto& MapOf(Store::Impl& im) { return im.projects; }
  static auto Groups(Store::Impl&) { return std::tuple{}; }
};
template <>
struct Kind<Character> {
  static constexpr std::string_view kWord = "character";
  static const std::string& ProjectOf(const Character& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.characters; }
  static auto Groups(Store::Impl& im) { return std::make_tuple(std::pair{&im.charactersByProject, &Character::ProjectID}); }
};
template <>
struct Kind<Scene> {
  static constexpr std::string_view kWord = "scene";
  static const std::string& ProjectOf(const Scene& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.scenes; }
  static auto Groups(Store::Impl& im) { return std::make_tuple(std::pair{&im.scenesByProject, &Scene::ProjectID}); }
};
template <>
struct Kind<Episode> {
  static constexpr std::string_view kWord = "episode";
  static const std::string& ProjectOf(const Episode& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.episodes; }
  static auto Groups(Store::Impl& im) { return std::make_tuple(std::pair{&im.episodesByProject, &Episode::ProjectID}); }
};
template <>
struct Kind<Shot> {
  static constexpr std::string_view kWord = "shot";
  static const std::string& ProjectOf(const Shot& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.shots; }
  static auto Groups(Store::Impl& im) {
    return std::make_tuple(std::pair{&im.shotsByProject, &Shot::ProjectID}, std::pair{&im.shotsByEpisode, &Shot::EpisodeID});
  }
};
template <>
struct Kind<Hit> {
  static constexpr std::string_view kWord = "hit";
  static const std::string& ProjectOf(const Hit&) {
    static const std::string none;
    return none;
  }
  static auto& MapOf(Store::Impl& im) { return im.hits; }
  static auto Groups(Store::Impl&) { return std::tuple{}; }
};

template <class T>
const auto& mapOf(const Store::Impl& im) {
  return Kind<T>::MapOf(const_cast<Store::Impl&>(im));
}

// Files the stored record r (an element of its map) in its groups, or takes it out.
template <class T>
void group(Store::Impl& im, const T& r) {
  std::apply([&](auto... g) { (g.first->Add(r.*g.second, &r), ...); }, Kind<T>::Groups(im));
}
template <class T>
void ungroup(Store::Impl& im, const T& r) {
  std::apply([&](auto... g) { (g.first->Remove(r.*g.second, &r), ...); }, Kind<T>::Groups(im));
}
template <class T>
bool sameGroups(Store::Impl& im, const T& a, const T& b) {
  return std::apply([&](auto... g) { return ((a.*g.second == b.*g.second) && ...); }, Kind<T>::Groups(im));
}

// Puts the project's encoded snapshot out of date; the caller holds writeMu and mu.
void stamp(Store::Impl& im, std::string_view projectID) {
  if (projectID.empty()) return;
  uint64_t now = ++im.writeClock;
  if (auto it = im.stamps.find(projectID); it != im.stamps.end()) {
    it->second = now;
  } else {
    im.stamps.try_emplace(std::string(projectID), now);
  }
}

// The project's current stamp: 0 when it was not written since the load.
uint64_t stampOf(const Store::Impl& im, std::string_view projectID) {
  auto it = im.stamps.find(projectID);
  return it == im.stamps.end() ? 0 : it->second;
}

// A new version for the stored record just installed; the caller holds writeMu and mu.
template <class T>
void bump(Store::Impl& im, const T& stored) {
  if constexpr (!std::is_same_v<T, Hit>) im.versions.insert_or_assign(&stored, ++im.recordClock);
}

// The stored record's version: 0 while it is as loaded.
uint64_t versionOf(const Store::Impl& im, const void* stored) {
  auto it = im.versions.find(stored);
  return it == im.versions.end() ? 0 : it->second;
}

// Replaces the stored record with r (copied: the caller hands r back) and keeps its groups.
// Both the project it left and the one it joined see the change.
template <class T>
void replace(Store::Impl& im, T& stored, const T& r) {
  stamp(im, Kind<T>::ProjectOf(stored));
  stamp(im, Kind<T>::ProjectOf(r));
  bool regroup = !sameGroups(im, stored, r);
  if (regroup) ungroup(im, stored);
  stored = r;
  bump(im, stored);
  if (regroup) group(im, stored);
}

template <class T>
void touch(T& r, int64_t now) {
  if (r.CreatedAt == 0) r.CreatedAt = now;
  if constexpr (!std::is_same_v<T, Hit>) r.UpdatedAt = now;
}

// Writes one document; the caller holds writeMu and connMu.
template <class T>
base::Error persist(Store::Impl& im, const T& r, std::string_view id) {
  auto data = base::json::Encode(r);
  if (!data) return data.error();
  auto st = TRY(im.db.Prepare(kUpsertDoc));
  return st.Bind(Kind<T>::kWord, id, Kind<T>::ProjectOf(r), Unowned{*data}, im.now()).Exec();
}

// Takes the event's number; under writeMu, after the write succeeded.
uint64_t claim(Store::Impl& im, std::shared_ptr<const ChangeFunc>& cb) {
  cb = im.onChange;
  return cb && *cb ? im.changes.Next() : 0;
}

// Hands the event over, with its own copy of r; after the write's locks are released.
template <class T>
void publish(Store::Impl& im, uint64_t seq, std::shared_ptr<const ChangeFunc> cb, const T& r) {
  if (seq == 0) return;
  Changes::Change c;
  try {
    c = Changes::Change{std::move(cb), Kind<T>::kWord, Kind<T>::ProjectOf(r), Record(std::in_place_type<T>, r)};
  } catch (...) {
    im.changes.Publish(seq, {});  // the number must still be passed, or later events would wait for it
    throw;
  }
  im.changes.Publish(seq, std::move(c));
}

template <class T>
std::optional<T> get(const Store::Impl& im, std::string_view id) {
  std::shared_lock l(im.mu);
  const auto& m = mapOf<T>(im);
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Takes a stored record into memory; the caller holds writeMu and mu.
template <class T>
void remember(Store::Impl& im, const T& r) {
  auto& m = Kind<T>::MapOf(im);
  if (auto it = m.find(r.ID); it != m.end()) {
    replace(im, it->second, r);
  } else {
    const T& stored = m.try_emplace(r.ID, r).first->second;
    group(im, stored);
    bump(im, stored);
    stamp(im, Kind<T>::ProjectOf(r));
  }
}

template <class T>
base::Outcome<T> put(Store::Impl& im, T r) {
  std::shared_ptr<const ChangeFunc> cb;
  uint64_t seq = 0;
  {
    std::lock_guard w(im.writeMu);
    touch(r, im.now());
    {
      WriteConn c(im);
      if (base::Error err = persist(im, r, r.ID)) return {std::move(r), err};
    }
    {
      std::unique_lock l(im.mu);
      remember(im, r);
    }
    seq = claim(im, cb);
  }
  publish(im, seq, std::move(cb), r);
  return {std::move(r), {}};
}

// A write of many records in one transaction: write persists them inside it (under writeMu
// and connMu) and leaves them in rs; on its failure nothing was written, and refused, when
// given, runs under the same locks. They install at once and their events follow in the
// order of rs. R is a record type or Record.
template <class R, class Write>
base::Error writeMany(Store::Impl& im, std::vector<R>& rs, Write write,
                      const std::function<void(const base::Error&)>& refused = {}) {
  std::shared_ptr<const ChangeFunc> cb;
  std::vector<uint64_t> seqs;
  auto each = [](const R& r, auto&& f) {
    if constexpr (std::is_same_v<R, Record>) {
      std::visit(f, r);
    } else {
      f(r);
    }
  };
  {
    std::lock_guard w(im.writeMu);
    {
      WriteConn c(im);
      if (base::Error err = inTransaction(im, [&]() -> base::Error { return write(im.now()); })) {
        if (refused) refused(err);
        return err;
      }
    }
    {
      std::unique_lock l(im.mu);  // all of them at once: no reader sees a part
      for (const R& r : rs) each(r, [&](const auto& x) { remember(im, x); });
    }
    seqs.reserve(rs.size());
    for (size_t i = 0; i < rs.size(); ++i) seqs.push_back(claim(im, cb));
  }
  for (size_t i = 0; i < rs.size(); ++i) each(rs[i], [&](const auto& x) { publish(im, seqs[i], cb, x); });
  return {};
}

// Stores every record in one transaction: all of them, or on a failure none, with memory
// unchanged. Their events follow in the given order.
template <class T>
base::Error putAll(Store::Impl& im, std::vector<T> rs) {
  return writeMany(im, rs, [&](int64_t now) -> base::Error {
    for (T& r : rs) {
      touch(r, now);
      TRY(persist(im, r, r.ID));
    }
    return {};
  });
}

template <class T>
base::Outcome<T> update(Store::Impl& im, std::string_view id, const std::function<void(T&)>& fn) {
  std::shared_ptr<const ChangeFunc> cb;
  uint64_t seq = 0;
  T r;
  {
    // Only writers change memory, so under writeMu the record is read without mu and the
    // iterator stays good until the install.
    std::lock_guard w(im.writeMu);
    auto& m = Kind<T>::MapOf(im);
    auto it = m.find(id);
    if (it == m.end()) return {T{}, ErrNotFound};
    r = it->second;
    if (fn) fn(r);
    // The record stays filed under its own identifier, whatever the change did to the field:
    // a document whose "id" disagrees with its row would be filed elsewhere at the next load.
    r.ID = it->first;
    touch(r, im.now());
    {
      WriteConn c(im);
      if (base::Error err = persist(im, r, it->first)) return {std::move(r), err};
    }
    {
      std::unique_lock l(im.mu);
      replace(im, it->second, r);
    }
    seq = claim(im, cb);
  }
  publish(im, seq, std::move(cb), r);
  return {std::move(r), {}};
}

// Copies of the records, sorted; the caller holds the read lock. Sorting pointers keeps
// the records themselves from being moved about.
template <class T, class Less>
std::vector<const T*> sorted(std::vector<const T*> recs, Less less) {
  std::sort(recs.begin(), recs.end(), [&](const T* a, const T* b) { return less(*a, *b); });
  return recs;
}

template <class T, class Less>
std::vector<T> sortedCopies(std::vector<const T*> recs, Less less) {
  recs = sorted(std::move(recs), less);
  std::vector<T> out;
  out.reserve(recs.size());
  for (const T* r : recs) out.push_back(*r);
  return out;
}

// The orders of the project's lists.
constexpr auto byTag = [](const Character& a, const Character& b) { return a.Tag < b.Tag; };
constexpr auto byCreation = [](const Scene& a, const Scene& b) {
  if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
  return a.Key < b.Key;
};
constexpr auto byNum = [](const Episode& a, const Episode& b) { return a.Num < b.Num; };
constexpr auto byNewest = [](const Project& a, const Project& b) { return a.CreatedAt > b.CreatedAt; };
constexpr auto byNumIdx = [](const Shot& a, const Shot& b) {
  if (a.Num != b.Num) return a.Num < b.Num;
  return a.Idx < b.Idx;
};

template <class T, class Less>
std::vector<T> listAll(const Store::Impl& im, Less less) {
  std::shared_lock l(im.mu);
  const auto& m = mapOf<T>(im);
  std::vector<const T*> recs;
  recs.reserve(m.size());
  for (const auto& [_, r] : m) recs.push_back(&r);
  return sortedCopies(std::move(recs), less);
}

template <class T, class Less>
std::vector<T> listGroup(const Store::Impl& im, const Group<T>& g, std::string_view key, Less less) {
  std::shared_lock l(im.mu);
  return sortedCopies(g.Find(key), less);
}

// Removes a stored record from its groups and its map; the caller holds writeMu and mu.
template <class T>
void drop(Store::Impl& im, const T& r) {
  stamp(im, Kind<T>::ProjectOf(r));
  ungroup(im, r);
  if constexpr (!std::is_same_v<T, Hit>) im.versions.erase(&r);
  auto& m = Kind<T>::MapOf(im);
  m.erase(m.find(r.ID));
}

// ----- loading -----
// Opening a large store is mostly decoding, so the thread that steps through the rows
// hands them on in batches to decoders, which file each batch into maps of its own; the
// batch maps are merged in row order at the end.

enum class DocKind : uint8_t { Project, Character, Scene, Episode, Shot, Hit };

struct Batch : RecordMaps {
  std::string text;  // the documents, back to back
  struct Row {
    DocKind kind;
    uint32_t at, size;
  };
  std::vector<Row> rows;
};

template <class T>
void decodeInto(Map<T>& out, std::string_view data) {
  T r;
  if (base::json::DecodeInto(data, r)) return;  // a document that no longer decodes is dropped
  std::string id = r.ID;                       // filed under its own identifier; later rows win
  out.insert_or_assign(std::move(id), std::move(r));
}

void decode(Batch& b) {
  for (const auto& row : b.rows) {
    std::string_view data(b.text.data() + row.at, row.size);
    switch (row.kind) {
      case DocKind::Project: decodeInto(b.projects, data); break;
      case DocKind::Character: decodeInto(b.characters, data); break;
      case DocKind::Scene: decodeInto(b.scenes, data); break;
      case DocKind::Episode: decodeInto(b.episodes, data); break;
      case DocKind::Shot: decodeInto(b.shots, data); break;
      case DocKind::Hit: decodeInto(b.hits, data); break;
    }
  }
}

// Batches on their way to the decoders. The threads start with the second batch, so a
// small store decodes on the opening thread alone. The opening thread decodes too when
// the decoders fall behind and once the rows are read, so only a few batches of text are
// ever held; their buffers go round again. The destructor stops and joins the decoders on
// every way out.
class Decoders {
 public:
  static constexpr size_t kBytes = 256 << 10;

  ~Decoders() {
    Close();
    threads_.clear();
  }

  // An empty text buffer, reused when one is free.
  std::string Buffer() {
    {
      std::lock_guard l(mu_);
      if (!spare_.empty()) {
        std::string s = std::move(spare_.back());
        spare_.pop_back();
        return s;
      }
    }
    std::string s;
    s.reserve(kBytes + (16 << 10));
    return s;
  }

  void Push(Batch* b) {
    bool behind;
    {
      std::lock_guard l(mu_);
      queue_.push_back(b);
      behind = queue_.size() > 2 * threads_.size() + 1;
    }
    cv_.notify_one();
    if (++pushed_ == 2) start();
    if (behind) one();
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Decodes batches until none is left, then waits for the decoders.
  void Finish() {
    Close();
    while (one()) {
    }
    threads_.clear();
  }

 private:
  void start() {
    size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) - 1;
    for (size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // no thread to spare: fewer decoders
      }
    }
  }
  // Decodes the next batch, if one is queued.
  bool one() {
    Batch* b;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return false;
      b = queue_.front();
      queue_.pop_front();
    }
    run(*b);
    return true;
  }
  void run(Batch& b) {
    decode(b);
    b.text.clear();
    std::lock_guard l(mu_);
    spare_.push_back(std::move(b.text));
  }
  void work() {
    for (;;) {
      Batch* b;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      run(*b);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch*> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  size_t pushed_ = 0;                  // only the opening thread uses it
  std::vector<std::jthread> threads_;  // started and joined by the opening thread only
};

std::optional<DocKind> docKind(std::string_view kind) {
  if (kind == "project") return DocKind::Project;
  if (kind == "character") return DocKind::Character;
  if (kind == "scene") return DocKind::Scene;
  if (kind == "episode") return DocKind::Episode;
  if (kind == "shot") return DocKind::Shot;
  if (kind == "hit") return DocKind::Hit;
  return std::nullopt;  // a kind this version does not know
}

// Merges the batch maps into the store's, in reverse so the later row of two with one
// identifier stays, then files every record in its groups.
template <class T>
void fileAll(Store::Impl& im, std::vector<std::unique_ptr<Batch>>& batches, Map<T> RecordMaps::*part) {
  auto& m = Kind<T>::MapOf(im);
  size_t n = 0;
  for (const auto& b : batches) n += ((*b).*part).size();
  m.reserve(n);
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) m.merge((**it).*part);
  for (const auto& [_, r] : m) group(im, r);
}

base::Error loadDocs(Store::Impl& im) {
  constexpr size_t kRows = 256;
  std::vector<std::unique_ptr<Batch>> batches;
  {
    Decoders decoders;
    auto fresh = [&] {
      auto b = std::make_unique<Batch>();
      b->text = decoders.Buffer();
      b->rows.reserve(kRows);
      return b;
    };
    auto cur = fresh();
    auto st = TRY(im.db.Prepare("SELECT kind, data FROM docs"));
    for (;;) {
      bool row = TRY(st.Step());
      if (!row) break;
      auto kind = docKind(st.Text(0));
      if (!kind) continue;
      std::string_view data = st.Text(1);
      cur->rows.push_back({*kind, static_cast<uint32_t>(cur->text.size()), static_cast<uint32_t>(data.size())});
      cur->text.append(data);
      if (cur->rows.size() >= kRows || cur->text.size() >= Decoders::kBytes) {
        batches.push_back(std::move(cur));
        decoders.Push(batches.back().get());
        cur = fresh();
      }
    }
    if (!cur->rows.empty()) {
      batches.push_back(std::move(cur));
      decoders.Push(batches.back().get());
    }
    decoders.Finish();
  }
  size_t projects = 0, episodes = 0;
  for (const auto& b : batches) {
    projects += b->projects.size();
    episodes += b->episodes.size();
  }
  im.charactersByProject.Reserve(projects);
  im.scenesByProject.Reserve(projects);
  im.episodesByProject.Reserve(projects);
  im.shotsByProject.Reserve(projects);
  im.shotsByEpisode.Reserve(episodes);
  fileAll(im, batches, &RecordMaps::projects);
  fileAll(im, batches, &RecordMaps::characters);
  fileAll(im, batches, &RecordMaps::scenes);
  fileAll(im, batches, &RecordMaps::episodes);
  fileAll(im, batches, &RecordMaps::shots);
  fileAll(im, batches, &RecordMaps::hits);
  return {};
}

base::Error load(Store::Impl& im) {
  TRY(loadDocs(im));
  {
    auto st = TRY(im.db.Prepare("SELECT key, value FROM settings"));
    while (TRY(st.Step())) im.settings.insert_or_assign(st.String(0), st.String(1));
  }
  {
    auto st = TRY(im.db.Prepare("SELECT id,name,email,phone,key_enc,key_prefix,created_at,last_login FROM users"));
    while (TRY(st.Step())) {
      User u{st.String(0), st.String(1), st.String(2), st.String(3), st.String(4), st.String(5), st.Int(6), st.Int(7)};
      std::string id = u.ID;
      im.users.insert_or_assign(std::move(id), std::move(u));
    }
  }
  {
    auto del = TRY(im.db.Prepare("DELETE FROM sessions WHERE expires_at<=?"));
    TRY(del.Bind(im.now()).Exec());
    auto st = TRY(im.db.Prepare("SELECT token_hash,user_id,expires_at,web_token,web_exp FROM sessions"));
    while (TRY(st.Step())) {
      im.sessions.insert_or_assign(st.String(0), Session{st.String(1), st.Int(2), st.String(3), st.Int(4)});
    }
  }
  return {};
}

constexpr auto kLogRetry = std::chrono::milliseconds(100);

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Copies the log into the database file every so often until the store closes. Under steady
// writes a passive copy never catches up with the log, which would then grow without end:
// past its bound it is restarted (once no reader holds it), and a file left large by a
// burst is emptied once the writes have stopped.
void checkpoints(Store::Impl& im, const base::Token& stop) {
  int64_t frameBytes = 4096 + 24;
  if (auto ps = im.ckptDb.Prepare("PRAGMA page_size")) {
    if (auto row = ps->Step(); row && *row) frameBytes = ps->Int(0) + 24;
  }
  bool failing = false, retry = false;
  int64_t lastFrames = -1;
  for (;;) {
    int64_t restartAt = 0, kept = 0;
    {
      std::unique_lock l(im.ckptMu);
      uint64_t gen = im.ckptGen;
      stop.WaitFor(im.ckptCv, l, retry ? std::min<std::chrono::milliseconds>(kLogRetry, im.ckptEvery) : im.ckptEvery,
                   [&] { return im.ckptGen != gen; });
      if (stop.Done()) return;
      if (im.ckptGen != gen) continue;  // a new interval: wait again, from now
      restartAt = im.logRestartAt;
      kept = im.logKept;
    }
    retry = false;
    auto log = im.ckptDb.Checkpoint();
    const bool quiet = log && log->frames == lastFrames && log->copied == log->frames;
    std::optional<Conn::Checkpointing> then;
    if (quiet && fileSize(im.logPath) > kept) {
      then = Conn::Checkpointing::Truncate;
    } else if (!quiet && log && log->frames * frameBytes >= restartAt) {
      then = Conn::Checkpointing::Restart;
    }
    if (then) {
      // Under the writers' and the connection's locks the store's own connection is never in
      // the way; the passive copy just now left only the newest frames to copy meanwhile.
      std::lock_guard w(im.writeMu);
      std::lock_guard c(im.connMu);
      auto done = im.ckptDb.Checkpoint(*then);
      retry = !done && base::Is(done.error(), ErrLogBusy);  // another reader of the file
      if (!done && !retry) log = std::move(done);
    }
    if (!log && !failing) base::Logf("[store] checkpoint: {}", log.error().Message());
    failing = !log;
    lastFrames = log ? log->frames : -1;
    ++im.ckptTicks;
  }
}

std::string_view firstWord(std::string_view s) {
  size_t end = s.find_first_of(" \t\n(");
  return s.substr(0, end);
}

}  // namespace

void Changes::Publish(uint64_t seq, Change c) {
  std::unique_lock l(mu_);
  size_t at = static_cast<size_t>(seq - head_);
  if (queue_.size() <= at) queue_.resize(at + 1);
  queue_[at] = Slot{true, std::move(c)};
  auto self = std::this_thread::get_id();
  if (drainer_ == self) return;  // from inside a callback: the delivery below this frame takes it
  if (drainer_ == std::thread::id{}) {
    drainer_ = self;
    while (!queue_.empty() && queue_.front().ready) {
      Change next = std::move(queue_.front().c);
      queue_.pop_front();
      ++head_;
      l.unlock();
      if (next.rec && next.cb && *next.cb) {
        try {
          (*next.cb)(next.kind, next.projectID, std::move(*next.rec));
        } catch (const std::exception& e) {
          base::Logf("[store] change callback: {}", e.what());
        } catch (...) {
          base::Logf("[store] change callback: unknown exception");
        }
      }
      l.lock();
      ++delivered_;
      cv_.notify_all();
    }
    drainer_ = std::thread::id{};
  }
  cv_.wait(l, [&] { return delivered_ >= seq; });
}

base::Error inTransaction(Store::Impl& im, const std::function<base::Error()>& body, const char* begin) {
  TRY(im.db.Exec(begin));
  base::Error err = body();
  if (!err) err = im.db.Exec("COMMIT");
  if (err) (void)im.db.Exec("ROLLBACK");
  return err;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  if (impl_) (void)Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  TRY(base::MakeParentDirs(path));
  auto im = std::make_unique<Impl>();
  im->logPath = path + "-wal";
  // A failed open surfaces like a failure of the first statement, which it stands for.
  if (base::Error err = im->db.Open(path)) return base::Fail(base::Wrap(err, "init sqlite (PRAGMA): {}"));
  for (const char* sql : kSchema) {
    if (base::Error err = im->db.Exec(sql)) {
      (void)im->db.Close();
      return base::Fail(base::Wrap(err, "init sqlite ({}): {}", firstWord(sql)));
    }
  }
  for (const char* sql : kMigrations) {
    base::Error err = im->db.Exec(sql);
    if (!err || err.Message().find("duplicate column") != std::string::npos) continue;
    (void)im->db.Close();
    return base::Fail(base::Wrap(err, "migrate sqlite: {}"));
  }
  if (base::Error err = load(*im)) {
    (void)im->db.Close();
    return base::Fail(err);
  }
  // A commit that checkpoints does so under the store's lock and stalls every reader; the
  // checkpoint task does it instead. Without its connection or its thread the commits keep
  // doing it. The second connection reaches the log only after its first statement.
  base::Error err = im->ckptDb.Open(path);
  if (!err) err = im->ckptDb.Exec("PRAGMA journal_mode=WAL");
  if (!err) {
    Impl* raw = im.get();
    err = base::Go(im->ckptTask, "store checkpoint", [raw, stop = im->ckptStop.token()] { checkpoints(*raw, stop); });
  }
  if (err) {
    (void)im->ckptDb.Close();
    base::Logf("[store] no background checkpoints: {}", err.Message());
  } else {
    im->db.DisableAutoCheckpoint();
  }
  return std::unique_ptr<Store>(new Store(std::move(im)));
}

base::Error Store::Close() {
  Impl& im = *impl_;
  im.ckptStop.Cancel();
  im.ckptTask.Wait();
  (void)im.ckptDb.Close();
  // The connection is used under connMu alone; readers of memory go on meanwhile.
  std::lock_guard w(im.writeMu);
  std::lock_guard c(im.connMu);
  if (im.db.IsOpen()) {
    // The last chance for kept ledger rows; what is refused now is lost, so it is said.
    if (base::Error err = writeKept(im)) {
      base::Logf("[ledger] {} rows not written at close: {}", im.unwritten.size(), err.Message());
    }
    // What the log still holds reaches the database file before the connection goes.
    (void)im.db.Checkpoint();
  }
  return im.db.Close();
}

void Store::OnChange(ChangeFunc fn) {
  std::lock_guard w(impl_->writeMu);
  impl_->onChange = std::make_shared<const ChangeFunc>(std::move(fn));
}

void Store::SetClockForTesting(std::function<int64_t()> now) {
  std::lock_guard w(impl_->writeMu);
  std::unique_lock l(impl_->mu);
  impl_->now = now ? std::move(now) : std::function<int64_t()>(store::Now);
}

void Store::SetCheckpointIntervalForTesting(std::chrono::milliseconds every) {
  {
    std::lock_guard l(impl_->ckptMu);
    impl_->ckptEvery = every;
    ++impl_->ckptGen;
  }
  impl_->ckptCv.notify_all();
}

void Store::SetLogBoundsForTesting(int64_t restartAt, int64_t kept) {
  {
    std::lock_guard w(impl_->writeMu);
    std::lock_guard c(impl_->connMu);
    (void)impl_->db.Exec(fmt::format("PRAGMA journal_size_limit={}", kept).c_str());
  }
  std::lock_guard l(impl_->ckptMu);
  impl_->logRestartAt = restartAt;
  impl_->logKept = kept;
}

uint64_t Store::CheckpointsForTesting() const { return impl_->ckptTicks.load(); }

// ----- projects -----
std::optional<Project> Store::Project(std::string_view id) const { return get<store::Project>(*impl_, id); }
base::Outcome<Project> Store::PutProject(store::Project p) { return put(*impl_, std::move(p)); }
base::Outcome<Project> Store::UpdateProject(std::string_view id, const std::function<void(store::Project&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Project> Store::Projects() const { return listAll<store::Project>(*impl_, byNewest); }

size_t Store::CountProjects(std::string_view owner) const {
  std::shared_lock l(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->projects.begin(), impl_->projects.end(),
                                           [&](const auto& kv) { return kv.second.Owner == owner; }));
}

std::optional<std::string> Store::ProjectOwner(std::string_view id) const {
  std::shared_lock l(impl_->mu);
  auto it = impl_->projects.find(id);
  if (it == impl_->projects.end()) return std::nullopt;
  return it->second.Owner;
}

uint64_t Store::ProjectClock() const {
  std::shared_lock l(impl_->mu);
  return impl_->writeClock;
}

namespace {

// Keeps the n least of the records offered, by less, in order; a small n needs no sort of all.
template <class T, class Less>
class Least {
 public:
  Least(size_t n, Less less) : n_(n), less_(less) {}
  void Offer(const T* r) {
    if (n_ == 0) return;
    if (kept_.size() == n_ && !less_(*r, *kept_.back())) return;
    auto at = std::upper_bound(kept_.begin(), kept_.end(), r, [&](const T* a, const T* b) { return less_(*a, *b); });
    kept_.insert(at, r);
    if (kept_.size() > n_) kept_.pop_back();
  }
  const std::vector<const T*>& Kept() const { return kept_; }

 private:
  size_t n_;
  Less less_;
  std::vector<const T*> kept_;
};

// The caller holds the read lock.
base::Result<ProjectSummary> summaryOf(const Store::Impl& im, const Project& p, size_t thumbs) {
  ProjectSummary out;
  out.Project = p;
  out.ProjectJSON = std::make_shared<const std::string>(TRY(base::json::Encode(p)));
  for (const Episode* e : im.episodesByProject.Find(p.ID)) {
    ++out.EpisodesTotal;
    if (!e->Selected) continue;
    ++out.EpisodesSelected;
    if (e->Status == "done" || e->Status == "review") ++out.EpisodesDone;
  }
  Least<Shot, decltype(byNumIdx)> shots(thumbs, byNumIdx);
  for (const Shot* s : im.shotsByProject.Find(p.ID)) {
    if (s->Keyframe) shots.Offer(s);
  }
  for (const Shot* s : shots.Kept()) out.Thumbs.push_back(s->Keyframe->Path);
  Least<Character, decltype(byTag)> chars(thumbs - out.Thumbs.size(), byTag);
  for (const Character* c : im.charactersByProject.Find(p.ID)) {
    if (c->Sheet) chars.Offer(c);
  }
  for (const Character* c : chars.Kept()) out.Thumbs.push_back(c->Sheet->Path);
  return out;
}

}  // namespace

base::Result<std::vector<ProjectSummary>> Store::ProjectSummaries(size_t thumbs) const {
  const Impl& im = *impl_;
  std::shared_lock l(im.mu);
  std::vector<const store::Project*> ps;
  ps.reserve(im.projects.size());
  for (const auto& [_, p] : im.projects) ps.push_back(&p);
  std::sort(ps.begin(), ps.end(), [](const auto* a, const auto* b) { return byNewest(*a, *b); });
  std::vector<ProjectSummary> out;
  out.reserve(ps.size());
  std::lock_guard sl(im.sumMu);
  for (const store::Project* p : ps) {
    uint64_t at = stampOf(im, p->ID);
    auto it = im.summaries.find(p->ID);
    if (it == im.summaries.end() || it->second.stamp != at || it->second.thumbs != thumbs) {
      if (it == im.summaries.end()) it = im.summaries.try_emplace(p->ID).first;
      it->second = Impl::KeptSummary{at, thumbs, TRY(summaryOf(im, *p, thumbs))};
    }
    out.push_back(it->second.sum);
  }
  return out;
}

base::Error Store::DeleteProject(std::string_view id) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  {
    WriteConn c(im);
    // One transaction: a failure part-way leaves the project whole in the database and in memory.
    TRY(inTransaction(im, [&]() -> base::Error {
      for (std::string_view sql : {"DELETE FROM docs WHERE project_id=?", "DELETE FROM events WHERE project_id=?",
                                   "DELETE FROM charges WHERE project_id=?", "DELETE FROM jobs WHERE project_id=?"}) {
        auto st = TRY(im.db.Prepare(sql));
        TRY(st.Bind(id).Exec());
      }
      return {};
    }));
    // Rows of the project still waiting to be written go with it.
    std::erase_if(im.unwritten, [&](const Impl::Unwritten& u) { return u.row.ProjectID == id; });
  }
  std::unique_lock l(im.mu);
  if (auto it = im.projects.find(id); it != im.projects.end()) im.projects.erase(it);
  auto dropAll = [&](const auto& g) {
    auto members = g.Find(id);  // a copy: dropping changes the group
    for (const auto* r : members) drop(im, *r);
  };
  dropAll(im.charactersByProject);
  dropAll(im.scenesByProject);
  dropAll(im.episodesByProject);
  dropAll(im.shotsByProject);
  // A project made again under this identifier is stamped afresh by its first write.
  if (auto it = im.stamps.find(id); it != im.stamps.end()) im.stamps.erase(it);
  ++im.writeClock;  // the project left the list
  {
    std::lock_guard sl(im.snapMu);
    if (auto it = im.snapshots.find(id); it != im.snapshots.end()) im.snapshots.erase(it);
    if (auto it = im.encoded.find(id); it != im.encoded.end()) im.encoded.erase(it);
  }
  std::lock_guard sl(im.sumMu);
  if (auto it = im.summaries.find(id); it != im.summaries.end()) im.summaries.erase(it);
  return {};
}

// ----- characters -----
std::optional<Character> Store::Character(std::string_view id) const { return get<store::Character>(*impl_, id); }
base::Outcome<Character> Store::PutCharacter(store::Character c) { return put(*impl_, std::move(c)); }
base::Outcome<Character> Store::UpdateCharacter(std::string_view id,
                                                const std::function<void(store::Character&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Character> Store::Characters(std::string_view projectID) const {
  return listGroup(*impl_, impl_->charactersByProject, projectID, byTag);
}

// ----- scenes -----
std::optional<Scene> Store::Scene(std::string_view id) const { return get<store::Scene>(*impl_, id); }
base::Outcome<Scene> Store::PutScene(store::Scene s) { return put(*impl_, std::move(s)); }
base::Outcome<Scene> Store::UpdateScene(std::string_view id, const std::function<void(store::Scene&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Scene> Store::Scenes(std::string_view projectID) const {
  return listGroup(*impl_, impl_->scenesByProject, projectID, byCreation);
}

// ----- episodes -----
std::optional<Episode> Store::Episode(std::string_view id) const { return get<store::Episode>(*impl_, id); }
base::Outcome<Episode> Store::PutEpisode(store::Episode e) { return put(*impl_, std::move(e)); }
base::Outcome<Episode> Store::UpdateEpisode(std::string_view id, const std::function<void(store::Episode&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Episode> Store::Episodes(std::string_view projectID) const {
  return listGroup(*impl_, impl_->episodesByProject, projectID, byNum);
}

// ----- shots -----
std::optional<Shot> Store::Shot(std::string_view id) const { return get<store::Shot>(*impl_, id); }
base::Outcome<Shot> Store::PutShot(store::Shot s) { return put(*impl_, std::move(s)); }
base::Error Store::PutShots(std::vector<store::Shot> shots) { return putAll(*impl_, std::move(shots)); }
base::Outcome<Shot> Store::UpdateShot(std::string_view id, const std::function<void(store::Shot&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Shot> Store::Shots(std::string_view episodeID) const {
  return listGroup(*impl_, impl_->shotsByEpisode, episodeID, [](const auto& a, const auto& b) { return a.Idx < b.Idx; });
}
std::vector<Shot> Store::ProjectShots(std::string_view projectID) const {
  return listGroup(*impl_, impl_->shotsByProject, projectID, byNumIdx);
}

base::Error Store::DeleteShot(std::string_view id) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  auto it = im.shots.find(id);
  if (it == im.shots.end()) return ErrNotFound;
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='shot' AND id=?"));
    TRY(st.Bind(id).Exec());
  }
  std::unique_lock l(im.mu);
  drop(im, it->second);
  return {};
}

base::Error Store::DeleteShots(std::string_view episodeID) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  auto members = im.shotsByEpisode.Find(episodeID);  // a copy: dropping changes the group
  for (const store::Shot* s : members) {
    {
      WriteConn c(im);
      auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='shot' AND id=?"));
      TRY(st.Bind(s->ID).Exec());
    }
    std::unique_lock l(im.mu);
    drop(im, *s);
  }
  return {};
}

// ----- batched updates -----
namespace {

// The changes of a batch made so far, persisted and not yet in memory, in the order made.
struct Made {
  std::vector<Record> recs;
  Map<size_t> latest;  // "kind/id" to the last of recs that changed that record
};

base::Error execCached(Store::Impl& im, std::string_view sql) {
  auto st = TRY(im.db.Prepare(sql));
  return st.Exec();
}

// The record a change of a batch makes: fn over the batch's own latest version of it, else
// over memory's; none when it is unknown.
template <class T>
std::optional<T> changed(Store::Impl& im, const std::string& key, const std::string& id,
                         const std::function<void(T&)>& fn, int64_t now, const Made& made) {
  std::optional<T> r;
  if (auto prior = made.latest.find(key); prior != made.latest.end()) {
    r = std::get<T>(made.recs[prior->second]);  // a second change of one record sees the first
  } else {
    const auto& m = Kind<T>::MapOf(im);
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    r = it->second;
  }
  if (fn) fn(*r);
  r->ID = id;
  touch(*r, now);
  return r;
}

template <class T>
void keep(Made& made, std::string key, T r) {
  made.latest.insert_or_assign(std::move(key), made.recs.size());
  made.recs.emplace_back(std::in_place_type<T>, std::move(r));
}

// Makes one change of a batch under a savepoint of its own; the caller holds writeMu and
// connMu inside the batch's transaction. False when the change is skipped (an unknown record,
// a refused write: the savepoint undid it); an error when the transaction cannot go on.
template <class T>
base::Result<bool> makeOne(Store::Impl& im, const std::string& id, const std::function<void(T&)>& fn, int64_t now,
                           Made& made) {
  std::string key = std::string(Kind<T>::kWord) + "/" + id;
  std::optional<T> r = changed(im, key, id, fn, now, made);
  if (!r) return false;
  TRY(execCached(im, "SAVEPOINT edit"));
  if (persist(im, *r, id)) {
    TRY(execCached(im, "ROLLBACK TO edit"));
    TRY(execCached(im, "RELEASE edit"));
    return false;
  }
  TRY(execCached(im, "RELEASE edit"));
  keep(made, std::move(key), std::move(*r));
  return true;
}

// Makes one change of an all-or-none write: an unknown record or a refused write fails it.
template <class T>
base::Error makeStrict(Store::Impl& im, const std::string& id, const std::function<void(T&)>& fn, int64_t now,
                       Made& made) {
  std::string key = std::string(Kind<T>::kWord) + "/" + id;
  std::optional<T> r = changed(im, key, id, fn, now, made);
  if (!r) return ErrNotFound;
  TRY(persist(im, *r, id));
  keep(made, std::move(key), std::move(*r));
  return {};
}

}  // namespace

base::Result<size_t> Store::UpdateEach(std::vector<Edit> edits) {
  Impl& im = *impl_;
  Made made;
  TRY(writeMany(im, made.recs, [&](int64_t now) -> base::Error {
    for (const Edit& e : edits) {
      TRY(std::visit([&](const auto& fn) { return makeOne(im, e.ID, fn, now, made); }, e.Fn));
    }
    return {};
  }));
  return made.recs.size();
}

base::Error Store::PutRecords(std::vector<Record> recs, std::vector<Edit> edits) {
  Impl& im = *impl_;
  Made made;
  return writeMany(im, made.recs, [&](int64_t now) -> base::Error {
    for (Record& rec : recs) {
      TRY(std::visit(
          [&]<class T>(T& r) -> base::Error {
            touch(r, now);
            TRY(persist(im, r, r.ID));
            keep(made, std::string(Kind<T>::kWord) + "/" + r.ID, std::move(r));
            return {};
          },
          rec));
    }
    for (const Edit& e : edits) {
      TRY(std::visit([&](const auto& fn) { return makeStrict(im, e.ID, fn, now, made); }, e.Fn));
    }
    return {};
  });
}

base::Error writeBooking(Store::Impl& im, Charge& c, std::string_view key, std::string_view result,
                         const std::vector<Edit>& edits) {
  Made made;
  int64_t seq = 0;
  TRY(writeMany(
      im, made.recs,
      [&](int64_t now) -> base::Error {
        if (c.TS == 0) c.TS = now;
        // Rows kept from refused writes go first, so the ledger keeps its order.
        if (!im.unwritten.empty()) return im.keptErr ? im.keptErr : base::New("ledger rows still unwritten");
        seq = TRY(insertCharge(im, c, key, result));
        for (const Edit& e : edits) {
          TRY(std::visit([&](const auto& fn) { return makeOne(im, e.ID, fn, now, made); }, e.Fn));
        }
        return {};
      },
      [&](const base::Error&) { im.unwritten.push_back({c, std::string(key), std::string(result)}); }));
  c.Seq = seq;
  return {};
}

// ----- hits -----
std::optional<Hit> Store::Hit(std::string_view id) const { return get<store::Hit>(*impl_, id); }
base::Outcome<Hit> Store::PutHit(store::Hit h) { return put(*impl_, std::move(h)); }
std::vector<Hit> Store::Hits() const {
  return listAll<store::Hit>(*impl_, [](const auto& a, const auto& b) {
    if (a.Heat != b.Heat) return a.Heat > b.Heat;
    return a.CreatedAt > b.CreatedAt;
  });
}

base::Error Store::DeleteHit(std::string_view id) {
  Impl& im = *impl_;
  std::lock_guard w(im.writeMu);
  {
    WriteConn c(im);
    auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='hit' AND id=?"));
    // Memory follows the database only when the row is really gone.
    TRY(st.Bind(id).Exec());
  }
  std::unique_lock l(im.mu);
  if (auto it = im.hits.find(id); it != im.hits.end()) im.hits.erase(it);
  return {};
}

namespace {

// The project's snapshot; the caller holds the read lock.
base::Result<Snapshot> snapshotOf(const Store::Impl& im, std::string_view projectID) {
  auto it = im.projects.find(projectID);
  if (it == im.projects.end()) return base::Fail(ErrNotFound);
  store::Snapshot s;
  s.Project = it->second;
  s.Characters = sortedCopies(im.charactersByProject.Find(projectID), byTag);
  s.Scenes = sortedCopies(im.scenesByProject.Find(projectID), byCreation);
  s.Episodes = sortedCopies(im.episodesByProject.Find(projectID), byNum);
  s.Shots = sortedCopies(im.shotsByProject.Find(projectID), byNumIdx);
  return s;
}

}  // namespace

base::Result<Snapshot> Store::Snapshot(std::string_view projectID) const {
  std::shared_lock l(impl_->mu);
  return snapshotOf(*impl_, projectID);
}

namespace {

// One list of a snapshot, in its order: each record's kept encoding where that was made
// at the record's version, and copies of the others, to be encoded.
template <class T>
struct SnapshotList {
  std::vector<Store::Impl::EncodedPtr> items;  // null until encoded where fresh has it
  struct Fresh {
    size_t at;
    const void* stored;  // only a key: the record may be gone by the time it is kept
    uint64_t version;
    T rec;
  };
  std::vector<Fresh> fresh;

  // Under the read lock and snapMu.
  void Gather(const Store::Impl& im, const std::vector<const T*>& recs, const Store::Impl::EncodedMap& kept) {
    items.resize(recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      const uint64_t version = versionOf(im, recs[i]);
      auto it = kept.find(recs[i]);
      if (it != kept.end() && it->second->version == version) {
        items[i] = it->second;
      } else {
        fresh.push_back({i, recs[i], version, *recs[i]});
      }
    }
  }
  // Outside every lock.
  base::Error Encode() {
    for (const Fresh& f : fresh) {
      items[f.at] = std::make_shared<const Store::Impl::Encoded>(
          Store::Impl::Encoded{f.version, TRY(base::json::Encode(f.rec))});
    }
    return {};
  }
  // Under the read lock and snapMu: the new encodings are kept, and those of records that
  // are no longer the project's (now) go.
  void Keep(Store::Impl::EncodedMap& kept, const std::vector<const T*>& now) const {
    for (const Fresh& f : fresh) kept.insert_or_assign(f.stored, items[f.at]);
    if (kept.size() <= now.size()) return;
    std::unordered_set<const void*> listed(now.begin(), now.end());
    std::erase_if(kept, [&](const auto& kv) { return !listed.contains(kv.first); });
  }
  size_t Bytes() const {
    size_t n = 0;
    for (const auto& e : items) n += e->json.size() + 1;
    return n;
  }
  void AppendTo(std::string& out) const {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += items[i]->json;
    }
    out += ']';
  }
};

}  // namespace

base::Result<std::shared_ptr<const std::string>> Store::SnapshotJSON(std::string_view projectID) const {
  const Impl& im = *impl_;
  uint64_t at = 0;
  SnapshotList<store::Project> project;
  SnapshotList<store::Character> characters;
  SnapshotList<store::Scene> scenes;
  SnapshotList<store::Episode> episodes;
  SnapshotList<store::Shot> shots;
  {
    std::shared_lock l(im.mu);
    at = stampOf(im, projectID);
    auto p = im.projects.find(projectID);
    if (p == im.projects.end()) return base::Fail(ErrNotFound);
    std::lock_guard sl(im.snapMu);
    if (auto it = im.snapshots.find(projectID); it != im.snapshots.end() && it->second.stamp == at) {
      return it->second.json;
    }
    // The lists in the orders of Snapshot.
    static const Impl::EncodedRecords none;
    auto kept = im.encoded.find(projectID);
    const Impl::EncodedRecords& have = kept == im.encoded.end() ? none : kept->second;
    project.Gather(im, {&p->second}, have.project);
    characters.Gather(im, sorted(im.charactersByProject.Find(projectID), byTag), have.characters);
    scenes.Gather(im, sorted(im.scenesByProject.Find(projectID), byCreation), have.scenes);
    episodes.Gather(im, sorted(im.episodesByProject.Find(projectID), byNum), have.episodes);
    shots.Gather(im, sorted(im.shotsByProject.Find(projectID), byNumIdx), have.shots);
  }
  // Encoding the changed records runs outside the locks: writers need not wait for it.
  TRY(project.Encode());
  TRY(characters.Encode());
  TRY(scenes.Encode());
  TRY(episodes.Encode());
  TRY(shots.Encode());
  // The bytes of base::json::Encode(Snapshot): its keys in order, its lists always present.
  std::string text;
  text.reserve(96 + project.Bytes() + characters.Bytes() + scenes.Bytes() + episodes.Bytes() + shots.Bytes());
  text += R"({"project":)";
  text += project.items[0]->json;
  text += R"(,"characters":)";
  characters.AppendTo(text);
  text += R"(,"scenes":)";
  scenes.AppendTo(text);
  text += R"(,"episodes":)";
  episodes.AppendTo(text);
  text += R"(,"shots":)";
  shots.AppendTo(text);
  text += '}';
  auto json = std::make_shared<const std::string>(std::move(text));

  std::shared_lock l(im.mu);
  auto p = im.projects.find(projectID);
  if (p == im.projects.end()) return json;  // deleted meanwhile: nothing to keep for it
  std::lock_guard sl(im.snapMu);
  auto kept = im.encoded.find(projectID);
  if (kept == im.encoded.end()) kept = im.encoded.try_emplace(std::string(projectID)).first;
  project.Keep(kept->second.project, {&p->second});
  characters.Keep(kept->second.characters, im.charactersByProject.Find(projectID));
  scenes.Keep(kept->second.scenes, im.scenesByProject.Find(projectID));
  episodes.Keep(kept->second.episodes, im.episodesByProject.Find(projectID));
  shots.Keep(kept->second.shots, im.shotsByProject.Find(projectID));
  if (stampOf(im, projectID) == at) {
    auto it = im.snapshots.find(projectID);
    if (it == im.snapshots.end()) it = im.snapshots.try_emplace(std::string(projectID)).first;
    it->second = Impl::EncodedSnapshot{at, json};
  }
  return json;
}

}  // namespace store
