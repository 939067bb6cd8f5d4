// Store benchmarks: update throughput against a plain SQLite upsert loop of the same rows,
// opening a store of 100,000 documents against a plain SELECT of them, and encoding a
// 60-episode, 900-shot project snapshot.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/num.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kr-store-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct DirGuard {
  std::string path = tempDir();
  ~DirGuard() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Chinese filler of about n characters, deterministic.
std::string text(base::Rand& r, int n) {
  static const char* words[] = {"镜头", "缓缓", "推近", "她的", "眼神", "冰冷", "雨夜", "霓虹", "街角",
                                "豪门", "复仇", "真相", "逆光", "特写", "回眸", "转身", "颤抖", "沉默"};
  std::string out;
  for (int i = 0; i < n / 2; ++i) out += words[r.Intn(18)];
  return out;
}

store::Shot makeShot(base::Rand& r, const std::string& pid, const std::string& eid, int num, int idx) {
  store::Shot s;
  s.ID = "sh_" + pid + "_" + std::to_string(num) + "_" + std::to_string(idx);
  s.ProjectID = pid;
  s.EpisodeID = eid;
  s.Num = num;
  s.Idx = idx;
  s.SceneKey = "s" + std::to_string(1 + r.Intn(8));
  s.Kind = "dialogue";
  s.Characters = {"c1", "c2"};
  s.Camera = text(r, 12);
  s.Composition = text(r, 16);
  s.Action = text(r, 40);
  s.Dialogue = text(r, 24);
  s.Speaker = "c1";
  s.Emotion = "愤怒";
  s.Duration = 4;
  s.Transition = "cut";
  s.LineartPrompt = text(r, 120);
  s.ColorPrompt = text(r, 160);
  s.VideoPrompt = text(r, 140);
  s.Keyframe = store::Media{"projects/" + pid + "/shots/" + s.ID + "_kf.png", "", "img-model", 0.2, 1};
  s.Stage = "video";
  s.Status = "running";
  return s;
}

store::Episode makeEpisode(base::Rand& r, const std::string& pid, int num) {
  store::Episode e;
  e.ID = "ep_" + pid + "_" + std::to_string(num);
  e.ProjectID = pid;
  e.Num = num;
  e.Title = text(r, 8);
  e.Synopsis = text(r, 80);
  e.HookOpen = text(r, 20);
  e.TurningPoint = text(r, 20);
  e.Cliffhanger = text(r, 20);
  store::Script sc;
  sc.Logline = text(r, 30);
  for (int i = 0; i < 3; ++i) {
    store::ScriptScene ss;
    ss.SceneKey = "s1";
    ss.Heading = text(r, 10);
    for (int b = 0; b < 6; ++b) ss.Beats.push_back(store::Beat{"dialogue", "c1", text(r, 30), "怒"});
    sc.Scenes.push_back(std::move(ss));
  }
  e.Script = std::move(sc);
  e.Doctor = store::DoctorReport{85, text(r, 30), {store::DoctorDim{"hook", "钩子", 88, text(r, 20)}}, {}};
  e.Status = "done";
  e.Stage = "done";
  return e;
}

// ----- update throughput -----
// Each iteration does one batch of store updates and one batch of raw upserts of the same
// rows, interleaved so both see the same machine state; the counters carry both rates.
void BM_UpdateVsRawUpsert(benchmark::State& state) {
  constexpr int kShots = 900, kBatch = 50;
  DirGuard dir;
  auto opened = store::Store::Open(dir.path + "/kestrun.db");
  if (!opened) {
    state.SkipWithError(opened.error().Message().c_str());
    return;
  }
  auto& st = **opened;
  st.OnChange([](std::string_view, std::string_view, store::Record) {});
  base::Rand r(7);
  std::vector<std::string> ids;
  std::vector<std::string> rows;  // encoded documents, as the store would write them
  for (int i = 0; i < kShots; ++i) {
    auto s = makeShot(r, "prj_bench", "ep_1", 1 + i / 15, 1 + i % 15);
    auto put = st.PutShot(s);
    if (put.err) std::abort();
    ids.push_back(put.value.ID);
    rows.push_back(*base::json::Encode(put.value));
  }

  sqlite3* raw = nullptr;
  sqlite3_open((dir.path + "/raw.db").c_str(), &raw);
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE docs(kind TEXT NOT NULL, id TEXT NOT NULL, project_id TEXT NOT NULL DEFAULT '', "
               "data TEXT NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY(kind, id));"
               "CREATE INDEX docs_project ON docs(project_id, kind);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* up = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT INTO docs(kind,id,project_id,data,updated_at) VALUES(?,?,?,?,?)\n\t\t"
                     "ON CONFLICT(kind,id) DO UPDATE SET project_id=excluded.project_id, data=excluded.data, "
                     "updated_at=excluded.updated_at",
                     -1, &up, nullptr);
  auto rawUpsert = [&](int i) {
    sqlite3_bind_text(up, 1, "shot", -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 2, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 3, "prj_bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(up, 4, rows[i].data(), static_cast<int>(rows[i].size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(up, 5, store::Now());
    if (sqlite3_step(up) != SQLITE_DONE) std::abort();
    sqlite3_reset(up);
  };
  for (int i = 0; i < kShots; ++i) rawUpsert(i);  // same starting rows

  double storeSec = 0, rawSec = 0;
  int64_t n = 0, next = 0;
  auto storeBatch = [&] {
    auto t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) {
      auto out = st.UpdateShot(ids[(next + k) % kShots], [](store::Shot& s) { s.Attempts++; });
      if (out.err) std::abort();
    }
    storeSec += std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto rawBatch = [&] {
    auto t0 = Clock::now();
    for (int k = 0; k < kBatch; ++k) rawUpsert((next + k) % kShots);
    rawSec += std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool storeFirst = true;
  for (auto _ : state) {
    // Alternate which goes first, so neither always inherits the other's checkpoint.
    if (storeFirst) {
      storeBatch();
      rawBatch();
    } else {
      rawBatch();
      storeBatch();
    }
    storeFirst = !storeFirst;
    next += kBatch;
    n += kBatch;
  }
  sqlite3_finalize(up);
  sqlite3_close_v2(raw);
  double storeRate = n / storeSec, rawRate = n / rawSec;
  state.counters["store_per_s"] = storeRate;
  state.counters["raw_per_s"] = rawRate;
  state.counters["ratio"] = storeRate / rawRate;
}
BENCHMARK(BM_UpdateVsRawUpsert)->Unit(benchmark::kMillisecond)->Iterations(240);

// ----- open with 100,000 documents -----
struct BigFile {
  DirGuard dir;
  std::string path = dir.path + "/kestrun.db";
  BigFile() {
    // A realistic mix: each project with 8 characters, 6 scenes, 60 episodes and the rest shots.
    auto st = store::Store::Open(path);
    if (!st) std::abort();
    (void)(*st)->Close();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO docs(kind,id,project_id,data,updated_at) VALUES(?,?,?,?,1)", -1, &ins,
                       nullptr);
    base::Rand r(11);
    int docs = 0, p = 0;
    auto add = [&](const char* kind, const std::string& id, const std::string& pid, const std::string& data) {
      sqlite3_bind_text(ins, 1, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, pid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, data.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
      sqlite3_reset(ins);
      ++docs;
    };
    while (docs < 100'000) {
      std::string pid = "prj_" + std::to_string(p++);
      store::Project pr;
      pr.ID = pid;
      pr.Title = text(r, 8);
      pr.Brief = text(r, 100);
      add("project", pid, pid, *base::json::Encode(pr));
      for (int c = 0; c < 8 && docs < 100'000; ++c) {
        store::Character ch;
        ch.ID = pid + "_c" + std::to_string(c);
        ch.ProjectID = pid;
        ch.Appearance = text(r, 60);
        ch.Personality = text(r, 30);
        add("character", ch.ID, pid, *base::json::Encode(ch));
      }
      for (int s = 0; s < 6 && docs < 100'000; ++s) {
        store::Scene sc;
        sc.ID = pid + "_s" + std::to_string(s);
        sc.ProjectID = pid;
        sc.Description = text(r, 60);
        add("scene", sc.ID, pid, *base::json::Encode(sc));
      }
      for (int e = 1; e <= 60 && docs < 100'000; ++e) {
        auto ep = makeEpisode(r, pid, e);
        add("episode", ep.ID, pid, *base::json::Encode(ep));
        for (int i = 1; i <= 15 && docs < 100'000; ++i) {
          auto sh = makeShot(r, pid, ep.ID, e, i);
          add("shot", sh.ID, pid, *base::json::Encode(sh));
        }
      }
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }
};

BigFile& bigFile() {
  static BigFile f;
  return f;
}

void BM_OpenStore100k(benchmark::State& state) {
  auto& f = bigFile();
  for (auto _ : state) {
    auto st = store::Store::Open(f.path);
    if (!st) std::abort();
    benchmark::DoNotOptimize(st->get());
  }
  state.counters["docs"] = 100'000;
}
BENCHMARK(BM_OpenStore100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainSelect100k(benchmark::State& state) {
  auto& f = bigFile();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(f.path.c_str(), &db);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind, data FROM docs", -1, &q, nullptr);
    size_t bytes = 0;
    while (sqlite3_step(q) == SQLITE_ROW) {
      bytes += static_cast<size_t>(sqlite3_column_bytes(q, 0));
      bytes += std::string(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(q, 1)))
                   .size();
    }
    sqlite3_finalize(q);
    sqlite3_close_v2(db);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainSelect100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// ----- snapshot of a 60-episode, 900-shot project -----
struct SnapshotProject {
  DirGuard dir;
  std::unique_ptr<store::Store> st;
  SnapshotProject() {
    auto opened = store::Store::Open(dir.path + "/kestrun.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    base::Rand r(3);
    store::Project p;
    p.ID = "prj_snap";
    p.Title = text(r, 8);
    p.Brief = text(r, 200);
    p.Bible = store::Bible{text(r, 8), text(r, 40), "都市", "爽", text(r, 60), "写实", text(r, 80), {"逆袭"}};
    (void)st->PutProject(p);
    for (int c = 0; c < 8; ++c) {
      store::Character ch;
      ch.ID = "chr_" + std::to_string(c);
      ch.ProjectID = p.ID;
      ch.Tag = c + 1;
      ch.Appearance = text(r, 60);
      (void)st->PutCharacter(ch);
    }
    for (int e = 1; e <= 60; ++e) {
      auto ep = makeEpisode(r, p.ID, e);
      (void)st->PutEpisode(ep);
      for (int i = 1; i <= 15; ++i) (void)st->PutShot(makeShot(r, p.ID, ep.ID, e, i));
    }
  }
};

SnapshotProject& snapProject() {
  static SnapshotProject s;
  return s;
}

void BM_SnapshotEncode(benchmark::State& state) {
  auto snap = *snapProject().st->Snapshot("prj_snap");
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = base::json::Encode(snap);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["shots"] = static_cast<double>(snap.Shots.size());
}
BENCHMARK(BM_SnapshotEncode)->Unit(benchmark::kMillisecond);

// Building the snapshot from memory (the copies and sorts the API does before encoding).
void BM_SnapshotBuild(benchmark::State& state) {
  auto& st = *snapProject().st;
  for (auto _ : state) benchmark::DoNotOptimize(st.Snapshot("prj_snap"));
}
BENCHMARK(BM_SnapshotBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
