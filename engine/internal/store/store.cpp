#include "store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "store/impl.h"

namespace store {

constexpr base::ErrorId ErrNotFound{"not found"};

namespace {

constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA synchronous=NORMAL",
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

// Per-kind identity and stamping.
template <class T>
struct Kind;

template <>
struct Kind<Project> {
  static constexpr std::string_view kWord = "project";
  static const std::string& ProjectOf(const Project& r) { return r.ID; }
  static auto& MapOf(Store::Impl& im) { return im.projects; }
};
template <>
struct Kind<Character> {
  static constexpr std::string_view kWord = "character";
  static const std::string& ProjectOf(const Character& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.characters; }
};
template <>
struct Kind<Scene> {
  static constexpr std::string_view kWord = "scene";
  static const std::string& ProjectOf(const Scene& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.scenes; }
};
template <>
struct Kind<Episode> {
  static constexpr std::string_view kWord = "episode";
  static const std::string& ProjectOf(const Episode& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.episodes; }
};
template <>
struct Kind<Shot> {
  static constexpr std::string_view kWord = "shot";
  static const std::string& ProjectOf(const Shot& r) { return r.ProjectID; }
  static auto& MapOf(Store::Impl& im) { return im.shots; }
};
template <>
struct Kind<Hit> {
  static constexpr std::string_view kWord = "hit";
  static const std::string& ProjectOf(const Hit&) {
    static const std::string none;
    return none;
  }
  static auto& MapOf(Store::Impl& im) { return im.hits; }
};

template <class T>
const auto& mapOf(const Store::Impl& im) {
  return Kind<T>::MapOf(const_cast<Store::Impl&>(im));
}

template <class T>
void touch(T& r, int64_t now) {
  if (r.CreatedAt == 0) r.CreatedAt = now;
  if constexpr (!std::is_same_v<T, Hit>) r.UpdatedAt = now;
}

// Writes one document; the caller holds the write lock.
template <class T>
base::Error persist(Store::Impl& im, const T& r, std::string_view id) {
  auto data = base::json::Encode(r);
  if (!data) return data.error();
  auto st = TRY(im.db.Prepare(kUpsertDoc));
  return st.Bind(Kind<T>::kWord, id, Kind<T>::ProjectOf(r), *data, im.now()).Exec();
}

template <class T>
void notify(const std::shared_ptr<const ChangeFunc>& cb, const T& r) {
  if (cb && *cb) (*cb)(Kind<T>::kWord, Kind<T>::ProjectOf(r), Record(std::in_place_type<T>, r));
}

template <class T>
std::optional<T> get(const Store::Impl& im, std::string_view id) {
  std::shared_lock l(im.mu);
  const auto& m = mapOf<T>(im);
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

template <class T>
base::Outcome<T> put(Store::Impl& im, T r) {
  std::shared_ptr<const ChangeFunc> cb;
  {
    std::unique_lock l(im.mu);
    touch(r, im.now());
    if (base::Error err = persist(im, r, r.ID)) return {std::move(r), err};
    Kind<T>::MapOf(im).insert_or_assign(r.ID, r);
    cb = im.onChange;
  }
  notify(cb, r);
  return {std::move(r), {}};
}

template <class T>
base::Outcome<T> update(Store::Impl& im, std::string_view id, const std::function<void(T&)>& fn) {
  std::shared_ptr<const ChangeFunc> cb;
  T r;
  {
    std::unique_lock l(im.mu);
    auto& m = Kind<T>::MapOf(im);
    auto it = m.find(id);
    if (it == m.end()) return {T{}, ErrNotFound};
    r = it->second;
    if (fn) fn(r);
    // The record stays filed under its own identifier, whatever the change did to the field:
    // a document whose "id" disagrees with its row would be filed elsewhere at the next load.
    r.ID = it->first;
    touch(r, im.now());
    if (base::Error err = persist(im, r, it->first)) return {std::move(r), err};
    it->second = r;
    cb = im.onChange;
  }
  notify(cb, r);
  return {std::move(r), {}};
}

template <class T, class Pred, class Less>
std::vector<T> list(const Store::Impl& im, Pred keep, Less less) {
  std::vector<T> out;
  {
    std::shared_lock l(im.mu);
    for (const auto& [_, r] : mapOf<T>(im)) {
      if (keep(r)) out.push_back(r);
    }
  }
  std::sort(out.begin(), out.end(), less);
  return out;
}

constexpr auto all = [](const auto&) { return true; };

// Documents decoded by one loader thread, per kind, in row order.
struct Decoded {
  std::vector<store::Project> projects;
  std::vector<store::Character> characters;
  std::vector<store::Scene> scenes;
  std::vector<store::Episode> episodes;
  std::vector<store::Shot> shots;
  std::vector<store::Hit> hits;
};

enum class DocKind : uint8_t { Project, Character, Scene, Episode, Shot, Hit };

struct DocRow {
  DocKind kind;
  std::string data;
};

template <class T>
void decodeInto(std::vector<T>& out, std::string_view data) {
  T r;
  if (base::json::DecodeInto(data, r)) return;  // a document that no longer decodes is dropped
  out.push_back(std::move(r));
}

void decodeRows(const std::vector<DocRow>& rows, size_t begin, size_t end, Decoded& out) {
  for (size_t i = begin; i < end; ++i) {
    const auto& row = rows[i];
    switch (row.kind) {
      case DocKind::Project: decodeInto(out.projects, row.data); break;
      case DocKind::Character: decodeInto(out.characters, row.data); break;
      case DocKind::Scene: decodeInto(out.scenes, row.data); break;
      case DocKind::Episode: decodeInto(out.episodes, row.data); break;
      case DocKind::Shot: decodeInto(out.shots, row.data); break;
      case DocKind::Hit: decodeInto(out.hits, row.data); break;
    }
  }
}

// Files records under their own identifier, read from the document; later rows win.
template <class T>
void file(Map<T>& m, std::vector<T>& recs) {
  for (auto& r : recs) {
    std::string id = r.ID;
    m.insert_or_assign(std::move(id), std::move(r));
  }
}

// Parsing dominates opening a large store, so big loads decode on several threads; each
// takes a contiguous slice and the slices are filed in order, as one thread would.
base::Error loadDocs(Store::Impl& im) {
  std::vector<DocRow> rows;
  {
    auto st = TRY(im.db.Prepare("SELECT kind, data FROM docs"));
    for (;;) {
      bool row = TRY(st.Step());
      if (!row) break;
      std::string_view kind = st.Text(0);
      DocKind k;
      if (kind == "project") k = DocKind::Project;
      else if (kind == "character") k = DocKind::Character;
      else if (kind == "scene") k = DocKind::Scene;
      else if (kind == "episode") k = DocKind::Episode;
      else if (kind == "shot") k = DocKind::Shot;
      else if (kind == "hit") k = DocKind::Hit;
      else continue;  // a kind this version does not know
      rows.push_back(DocRow{k, st.String(1)});
    }
  }
  constexpr size_t kPerThread = 4096;
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::min(threads, (rows.size() + kPerThread - 1) / kPerThread);
  threads = std::max<size_t>(threads, 1);
  std::vector<Decoded> parts(threads);
  size_t per = (rows.size() + threads - 1) / threads;
  {
    std::vector<std::jthread> workers;
    auto slice = [&](size_t t) {
      decodeRows(rows, std::min(rows.size(), t * per), std::min(rows.size(), (t + 1) * per), parts[t]);
    };
    for (size_t t = 1; t < threads; ++t) {
      try {
        workers.emplace_back(slice, t);
      } catch (const std::system_error&) {
        slice(t);  // no thread to spare: decode it here
      }
    }
    slice(0);
  }
  for (auto& d : parts) {
    file(im.projects, d.projects);
    file(im.characters, d.characters);
    file(im.scenes, d.scenes);
    file(im.episodes, d.episodes);
    file(im.shots, d.shots);
    file(im.hits, d.hits);
  }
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

std::string_view firstWord(std::string_view s) {
  size_t end = s.find_first_of(" \t\n(");
  return s.substr(0, end);
}

}  // namespace

std::string_view KindOf(const Record& rec) {
  return std::visit([](const auto& r) { return Kind<std::decay_t<decltype(r)>>::kWord; }, rec);
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  if (impl_) (void)Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  TRY(base::MakeParentDirs(path));
  auto im = std::make_unique<Impl>();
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
  return std::unique_ptr<Store>(new Store(std::move(im)));
}

base::Error Store::Close() {
  std::unique_lock l(impl_->mu);
  return impl_->db.Close();
}

void Store::OnChange(ChangeFunc fn) {
  std::unique_lock l(impl_->mu);
  impl_->onChange = std::make_shared<const ChangeFunc>(std::move(fn));
}

void Store::SetClockForTesting(std::function<int64_t()> now) {
  std::unique_lock l(impl_->mu);
  impl_->now = now ? std::move(now) : std::function<int64_t()>(store::Now);
}

// ----- projects -----
std::optional<Project> Store::Project(std::string_view id) const { return get<store::Project>(*impl_, id); }
base::Outcome<Project> Store::PutProject(store::Project p) { return put(*impl_, std::move(p)); }
base::Outcome<Project> Store::UpdateProject(std::string_view id, const std::function<void(store::Project&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Project> Store::Projects() const {
  return list<store::Project>(*impl_, all, [](const auto& a, const auto& b) { return a.CreatedAt > b.CreatedAt; });
}

base::Error Store::DeleteProject(std::string_view id) {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  // One transaction: a failure part-way leaves the project whole in the database and in memory.
  TRY(im.db.Exec("BEGIN IMMEDIATE"));
  base::Error err = [&]() -> base::Error {
    for (std::string_view sql : {"DELETE FROM docs WHERE project_id=?", "DELETE FROM events WHERE project_id=?",
                                 "DELETE FROM charges WHERE project_id=?"}) {
      auto st = TRY(im.db.Prepare(sql));
      TRY(st.Bind(id).Exec());
    }
    return im.db.Exec("COMMIT");
  }();
  if (err) {
    (void)im.db.Exec("ROLLBACK");
    return err;
  }
  if (auto it = im.projects.find(id); it != im.projects.end()) im.projects.erase(it);
  auto drop = [&](auto& m) { std::erase_if(m, [&](const auto& kv) { return kv.second.ProjectID == id; }); };
  drop(im.characters);
  drop(im.scenes);
  drop(im.episodes);
  drop(im.shots);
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
  return list<store::Character>(
      *impl_, [&](const auto& r) { return r.ProjectID == projectID; },
      [](const auto& a, const auto& b) { return a.Tag < b.Tag; });
}

// ----- scenes -----
std::optional<Scene> Store::Scene(std::string_view id) const { return get<store::Scene>(*impl_, id); }
base::Outcome<Scene> Store::PutScene(store::Scene s) { return put(*impl_, std::move(s)); }
base::Outcome<Scene> Store::UpdateScene(std::string_view id, const std::function<void(store::Scene&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Scene> Store::Scenes(std::string_view projectID) const {
  return list<store::Scene>(
      *impl_, [&](const auto& r) { return r.ProjectID == projectID; },
      [](const auto& a, const auto& b) {
        if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
        return a.Key < b.Key;
      });
}

// ----- episodes -----
std::optional<Episode> Store::Episode(std::string_view id) const { return get<store::Episode>(*impl_, id); }
base::Outcome<Episode> Store::PutEpisode(store::Episode e) { return put(*impl_, std::move(e)); }
base::Outcome<Episode> Store::UpdateEpisode(std::string_view id, const std::function<void(store::Episode&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Episode> Store::Episodes(std::string_view projectID) const {
  return list<store::Episode>(
      *impl_, [&](const auto& r) { return r.ProjectID == projectID; },
      [](const auto& a, const auto& b) { return a.Num < b.Num; });
}

// ----- shots -----
std::optional<Shot> Store::Shot(std::string_view id) const { return get<store::Shot>(*impl_, id); }
base::Outcome<Shot> Store::PutShot(store::Shot s) { return put(*impl_, std::move(s)); }
base::Outcome<Shot> Store::UpdateShot(std::string_view id, const std::function<void(store::Shot&)>& fn) {
  return update(*impl_, id, fn);
}
std::vector<Shot> Store::Shots(std::string_view episodeID) const {
  return list<store::Shot>(
      *impl_, [&](const auto& r) { return r.EpisodeID == episodeID; },
      [](const auto& a, const auto& b) { return a.Idx < b.Idx; });
}
std::vector<Shot> Store::ProjectShots(std::string_view projectID) const {
  return list<store::Shot>(
      *impl_, [&](const auto& r) { return r.ProjectID == projectID; },
      [](const auto& a, const auto& b) {
        if (a.Num != b.Num) return a.Num < b.Num;
        return a.Idx < b.Idx;
      });
}

base::Error Store::DeleteShot(std::string_view id) {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  auto it = im.shots.find(id);
  if (it == im.shots.end()) return ErrNotFound;
  auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='shot' AND id=?"));
  TRY(st.Bind(id).Exec());
  im.shots.erase(it);
  return {};
}

base::Error Store::DeleteShots(std::string_view episodeID) {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  for (auto it = im.shots.begin(); it != im.shots.end();) {
    if (it->second.EpisodeID != episodeID) {
      ++it;
      continue;
    }
    auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='shot' AND id=?"));
    TRY(st.Bind(it->first).Exec());
    it = im.shots.erase(it);
  }
  return {};
}

// ----- hits -----
std::optional<Hit> Store::Hit(std::string_view id) const { return get<store::Hit>(*impl_, id); }
base::Outcome<Hit> Store::PutHit(store::Hit h) { return put(*impl_, std::move(h)); }
std::vector<Hit> Store::Hits() const {
  return list<store::Hit>(*impl_, all, [](const auto& a, const auto& b) {
    if (a.Heat != b.Heat) return a.Heat > b.Heat;
    return a.CreatedAt > b.CreatedAt;
  });
}

base::Error Store::DeleteHit(std::string_view id) {
  Impl& im = *impl_;
  std::unique_lock l(im.mu);
  auto st = TRY(im.db.Prepare("DELETE FROM docs WHERE kind='hit' AND id=?"));
  // Memory follows the database only when the row is really gone.
  TRY(st.Bind(id).Exec());
  if (auto it = im.hits.find(id); it != im.hits.end()) im.hits.erase(it);
  return {};
}

base::Result<Snapshot> Store::Snapshot(std::string_view projectID) const {
  auto p = Project(projectID);
  if (!p) return base::Fail(ErrNotFound);
  store::Snapshot s;
  s.Project = std::move(*p);
  s.Characters = Characters(projectID);
  s.Scenes = Scenes(projectID);
  s.Episodes = Episodes(projectID);
  s.Shots = ProjectShots(projectID);
  return s;
}

}  // namespace store
