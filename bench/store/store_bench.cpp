// Store benchmarks: update throughput against a plain SQLite upsert loop of the same rows;
// update and read latency (p50/p99/p99.9) with readers running; the cost of a list against
// the size of the store; the order of change events under eight writers; opening a store of
// 100,000 documents against a plain SELECT of them, in this process and in fresh ones; and
// encoding a 60-episode, 900-shot project snapshot.
//
// A fresh process is this program run again with --child-open or --child-select and the
// database path; it prints its own timings on one line.

#include <sqlite3.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/num.h"
#include "store/store.h"
#include "../common/fill.h"

namespace {

using benchfill::makeEpisode;
using benchfill::makeShot;
using benchfill::text;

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

// ----- latency with readers running -----
// Shots numbered as the engine makes them: 15 to an episode, 60 episodes to a project.
std::string episodeOf(int i) { return "ep_" + std::to_string(i / 15); }
std::string projectOf(int i) { return "prj_" + std::to_string(i / (15 * 60)); }

struct SizedStore {
  DirGuard dir;
  std::unique_ptr<store::Store> st;
  std::vector<std::string> ids;
  int shots = 0;
  explicit SizedStore(int n) : shots(n) {
    auto opened = store::Store::Open(dir.path + "/kestrun.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    base::Rand r(static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      auto s = makeShot(r, projectOf(i), episodeOf(i), 1 + (i / 15) % 60, 1 + i % 15);
      s.ID = "sh_" + std::to_string(i);
      auto put = st->PutShot(s);
      if (put.err) std::abort();
      ids.push_back(put.value.ID);
    }
  }
};

SizedStore& sizedStore(int n) {
  static std::map<int, std::unique_ptr<SizedStore>> stores;
  auto& s = stores[n];
  if (!s) s = std::make_unique<SizedStore>(n);
  return *s;
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double usSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// One writer updates shots while three readers list episodes and read single shots; the
// writer's and the readers' latencies are reported apart.
void BM_UpdateLatencyWithReaders(benchmark::State& state) {
  constexpr int kUpdates = 6000, kReaders = 3;
  auto& ss = sizedStore(2400);
  auto& st = *ss.st;
  st.OnChange([](std::string_view, std::string_view, store::Record) {});
  std::vector<double> upd, reads;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::mutex mu;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        base::Rand r(static_cast<uint64_t>(100 + t));
        std::vector<double> mine;
        while (!done.load(std::memory_order_relaxed)) {
          int i = static_cast<int>(r.Intn(ss.shots));
          auto t0 = Clock::now();
          if (r.Intn(2)) {
            benchmark::DoNotOptimize(st.Shots(episodeOf(i)));
          } else {
            benchmark::DoNotOptimize(st.Shot(ss.ids[i]));
          }
          mine.push_back(usSince(t0));
        }
        std::lock_guard l(mu);
        reads.insert(reads.end(), mine.begin(), mine.end());
      });
    }
    base::Rand r(9);
    for (int k = 0; k < kUpdates; ++k) {
      const auto& id = ss.ids[static_cast<size_t>(r.Intn(ss.shots))];
      auto t0 = Clock::now();
      auto out = st.UpdateShot(id, [](store::Shot& s) { s.Attempts++; });
      upd.push_back(usSince(t0));
      if (out.err) std::abort();
    }
    done = true;
    for (auto& t : readers) t.join();
  }
  state.counters["upd_p50_us"] = pct(upd, 0.50);
  state.counters["upd_p99_us"] = pct(upd, 0.99);
  state.counters["upd_p999_us"] = pct(upd, 0.999);
  state.counters["read_p50_us"] = pct(reads, 0.50);
  state.counters["read_p99_us"] = pct(reads, 0.99);
  state.counters["read_p999_us"] = pct(reads, 0.999);
}
BENCHMARK(BM_UpdateLatencyWithReaders)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ----- a list against the size of the store -----
void BM_ShotsOfEpisode(benchmark::State& state) {
  auto& ss = sizedStore(static_cast<int>(state.range(0)));
  base::Rand r(5);
  size_t got = 0;
  for (auto _ : state) {
    auto v = ss.st->Shots(episodeOf(static_cast<int>(r.Intn(ss.shots))));
    got += v.size();
    benchmark::DoNotOptimize(v);
  }
  state.counters["shots_returned"] = static_cast<double>(got) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ShotsOfEpisode)->Arg(2400)->Arg(7200)->Arg(24000)->Unit(benchmark::kMicrosecond);

// ----- order of change events -----
// Eight writers, each updating its own episode; the change function takes a number under
// the write lock, so the numbers are the commit order. An event whose number is below one
// already seen arrived out of order.
void BM_ChangeOrder(benchmark::State& state) {
  constexpr int kThreads = 8, kEach = 500;
  DirGuard dir;
  auto opened = store::Store::Open(dir.path + "/kestrun.db");
  if (!opened) std::abort();
  auto& st = **opened;
  for (int t = 0; t < kThreads; ++t) {
    store::Episode e;
    e.ID = "ep_" + std::to_string(t);
    e.ProjectID = "prj_1";
    if (st.PutEpisode(e).err) std::abort();
  }
  std::mutex mu;
  int64_t maxSeen = 0, inversions = 0, events = 0;
  st.OnChange([&](std::string_view, std::string_view, store::Record rec) {
    int64_t n = std::get<store::Episode>(rec).Revisions;
    std::lock_guard l(mu);
    ++events;
    if (n < maxSeen) ++inversions;
    maxSeen = std::max(maxSeen, n);
  });
  int64_t committed = 0;  // touched only under the store's write lock
  for (auto _ : state) {
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        std::string id = "ep_" + std::to_string(t);
        for (int i = 0; i < kEach; ++i) {
          if (st.UpdateEpisode(id, [&](store::Episode& e) { e.Revisions = ++committed; }).err) std::abort();
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["inversions"] = static_cast<double>(inversions);
}
BENCHMARK(BM_ChangeOrder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ----- open with 100,000 documents -----
struct BigFile {
  DirGuard dir;
  std::string path = dir.path + "/kestrun.db";
  BigFile() { benchfill::FillDocs(path, 100'000); }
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

// The anchor: every row read and its document copied out, nothing decoded.
void plainSelect(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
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

void BM_PlainSelect100k(benchmark::State& state) {
  auto& f = bigFile();
  for (auto _ : state) plainSelect(f.path);
}
BENCHMARK(BM_PlainSelect100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// ----- open in a fresh process -----
// Start-up pays the open in a new process: cold SQLite caches and fresh heaps. Each child
// reports its own timings; runs of the two alternate so both see the same machine.
// A third child only faults in as much fresh memory as the opened store held, on eight
// threads: no open can be faster than that, and on a virtual machine it can be most of it.
int childOpen(const char* path) {
  auto t0 = Clock::now();
  auto st = store::Store::Open(path);
  if (!st) return 1;
  double openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto t1 = Clock::now();
  (void)(*st)->Close();
  st->reset();
  double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  std::printf("%.3f %.3f %ld\n", openMs, closeMs, ru.ru_maxrss);
  return 0;
}

int childTouch(const char* kb) {
  size_t bytes = std::strtoull(kb, nullptr, 10) << 10;
  constexpr size_t kThreads = 8;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (size_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      size_t n = bytes / kThreads;
      auto* p = static_cast<volatile char*>(std::malloc(n));
      for (size_t i = 0; i < n; i += 4096) p[i] = 1;
      std::free(const_cast<char*>(p));
    });
  }
  for (auto& t : ts) t.join();
  std::printf("%.3f 0 0\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return 0;
}

int childSelect(const char* path) {
  auto t0 = Clock::now();
  plainSelect(path);
  std::printf("%.3f 0 0\n", std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  return 0;
}

// Runs this program as a child; its three numbers, or nothing on failure.
std::vector<double> runChild(const char* mode, const std::string& arg) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), const_cast<char*>(mode), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  double a = 0, b = 0, c = 0;
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %lf %lf", &a, &b, &c) != 3) {
    return {};
  }
  return {a, b, c};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OpenFreshProcess100k(benchmark::State& state) {
  auto& f = bigFile();
  constexpr int kRuns = 5;
  std::vector<double> open, close, select, ratio, touch, rss;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      auto o = runChild("--child-open", f.path);
      auto s = runChild("--child-select", f.path);
      auto t = o.empty() ? o : runChild("--child-touch", std::to_string(static_cast<long>(o[2])));
      if (o.empty() || s.empty() || t.empty()) {
        state.SkipWithError("child failed");
        return;
      }
      open.push_back(o[0]);
      close.push_back(o[1]);
      rss.push_back(o[2] / 1024);
      select.push_back(s[0]);
      touch.push_back(t[0]);
      ratio.push_back(o[0] / s[0]);
    }
  }
  state.counters["open_ms"] = median(open);
  state.counters["select_ms"] = median(select);
  state.counters["ratio"] = median(ratio);
  state.counters["close_ms"] = median(close);
  state.counters["rss_mb"] = median(rss);
  state.counters["fault_floor_ms"] = median(touch);
}
BENCHMARK(BM_OpenFreshProcess100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ----- snapshot of a 60-episode, 900-shot project -----
struct SnapshotProject {
  DirGuard dir;
  std::unique_ptr<store::Store> st;
  SnapshotProject() {
    auto opened = store::Store::Open(dir.path + "/kestrun.db");
    if (!opened) std::abort();
    st = std::move(*opened);
    benchfill::FillSnapshotProject(*st, "prj_snap");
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

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child-open") == 0) return childOpen(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-select") == 0) return childSelect(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--child-touch") == 0) return childTouch(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
