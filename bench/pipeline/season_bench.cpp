// A three-episode, 60-second mock season from brief to finished episodes, against the
// ffmpeg work it cannot avoid. Every ffmpeg and ffprobe run goes through this program as a
// thin wrapper that times the real tool and takes its resource use from wait4, so the
// figures are the children's own. The critical path is the chain of tool runs that ends
// with the last one, each run preceded by the latest run that ended before it started;
// wall time over that chain's length is the engine's overhead factor. The same season then
// runs again in the same process with no ffmpeg: the engine's own CPU (getrusage of this
// process, which the tools' is not part of) with the tools over that without them is what
// starting and waiting for the tools costs the engine.
//
//   season_bench [mock speed] [episodes]   (run it under taskset -c 0,1 for two cores)

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events/events.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/engine.h"
#include "store/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLogVar = "KR_SEASON_BENCH_LOG";
constexpr const char* kFFmpegVar = "KR_SEASON_BENCH_FFMPEG";
constexpr const char* kFFprobeVar = "KR_SEASON_BENCH_FFPROBE";

int64_t monoNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t usOf(const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec; }

// What a tool run does, told by its arguments: "probe", "mock" (a mock clip), "normalize"
// (a clip standardised), "concat" (the join) or "finish" (subtitles, label and tags).
std::string kindOf(const std::string& tool, int argc, char** argv) {
  if (tool == "ffprobe") return "probe";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("subtitles=")) return "finish";
    if (a == "concat") return "concat";
    if (a.starts_with("gradients=") || a.starts_with("color=")) return "mock";
  }
  return "normalize";
}

// Wrapper mode: run the real tool with our arguments, then append one line to the log:
// what it did, start and end (monotonic ns), user and system CPU of the tool (µs).
int wrap(int argc, char** argv, const char* log) {
  std::string tool = fs::path(argv[0]).filename().string();
  std::string kind = kindOf(tool, argc, argv);
  const char* real = std::getenv(tool == "ffprobe" ? kFFprobeVar : kFFmpegVar);
  if (!real) return 127;
  std::vector<char*> args{const_cast<char*>(real)};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int64_t start = monoNs();
  pid_t pid = 0;
  if (posix_spawn(&pid, real, nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
  }
  int64_t end = monoNs();
  // A probe's file is its last argument (paths here carry no spaces).
  std::string file = kind == "probe" && argc > 1 ? argv[argc - 1] : "-";
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%s %lld %lld %lld %lld %s\n", kind.c_str(), static_cast<long long>(start),
                        static_cast<long long>(end), static_cast<long long>(usOf(ru.ru_utime)),
                        static_cast<long long>(usOf(ru.ru_stime)), file.c_str());
  int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t w = ::write(fd, line, static_cast<size_t>(n));  // one append: lines never interleave
    (void)w;
    ::close(fd);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct Run {
  std::string kind;
  int64_t start, end, user, sys;
  std::string file;
};

std::vector<Run> readLog(const std::string& path) {
  std::vector<Run> out;
  std::ifstream in(path);
  Run r;
  while (in >> r.kind >> r.start >> r.end >> r.user >> r.sys >> r.file) out.push_back(r);
  return out;
}

// The chain back from the run that ended last: each step takes the run with the latest
// end at or before the current run's start.
std::vector<Run> criticalPath(std::vector<Run> runs) {
  std::ranges::sort(runs, {}, &Run::end);
  std::vector<Run> chain;
  if (runs.empty()) return chain;
  chain.push_back(runs.back());
  for (;;) {
    int64_t before = chain.back().start;
    auto it = std::ranges::upper_bound(runs, before, {}, &Run::end);
    if (it == runs.begin()) break;
    chain.push_back(*std::prev(it));
  }
  return chain;
}

// Time in which at least one tool ran.
int64_t busy(std::vector<Run> runs) {
  std::ranges::sort(runs, {}, &Run::start);
  int64_t total = 0, from = 0, to = 0;
  bool open = false;
  for (const Run& r : runs) {
    if (!open || r.start > to) {
      if (open) total += to - from;
      from = r.start;
      to = r.end;
      open = true;
    } else {
      to = std::max(to, r.end);
    }
  }
  if (open) total += to - from;
  return total;
}

double secs(int64_t ns) { return static_cast<double>(ns) / 1e9; }

int64_t selfCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return usOf(ru.ru_utime) + usOf(ru.ru_stime);
}

struct Season {
  int done = 0;
  size_t shots = 0;
  std::string status;
  int64_t wallNs = 0;
  int64_t engineUs = 0;  // this process's CPU during the season
  int64_t childUs = 0;   // the tools' (getrusage of the children)
};

// A mock season of `episodes` episodes on a store of its own below dir, with kit.
Season runSeason(const std::string& dir, const media::Kit& kit, double speed, int episodes) {
  Season out;
  std::filesystem::create_directories(dir);
  config::Config cfg;
  cfg.DataDir = dir;
  cfg.BaseURL = "http://127.0.0.1:9/v1";
  cfg.MockSpeed = speed;
  auto opened = store::Store::Open(dir + "/kestrun.db");
  if (!opened) return out;
  std::shared_ptr<store::Store> st(std::move(*opened));
  std::shared_ptr<events::Hub> hub(events::NewHub(*st));
  media::Kit k = kit;
  k.DataDir = dir;
  auto eng = pipeline::New(cfg, st, hub, orvane::New(cfg.BaseURL, ""), k);

  store::Project p;
  p.ID = pipeline::NewID("prj");
  p.Title = "雨夜来信";
  p.Brief = "失忆的外卖员收到一封来自十年后的信";
  p.Genre = "悬疑";
  p.Aspect = "9:16";
  p.Tier = "standard";
  p.Style = "国漫厚涂";
  p.Mode = "test";
  p.Episodes = episodes;
  p.Concurrency = 3;
  p.EpSeconds = 60;
  p.Status = "draft";
  (void)st->PutProject(p);

  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const int64_t cpu0 = selfCpuUs();
  int64_t t0 = monoNs();
  if (base::Error err = eng->Start(p.ID)) {
    std::fprintf(stderr, "season_bench: %s\n", err.Message().c_str());
    return out;
  }
  // A slow poll: this thread's wake-ups count in the engine's CPU.
  while (eng->Running(p.ID)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  out.wallNs = monoNs() - t0;
  out.engineUs = selfCpuUs() - cpu0;
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  out.childUs = usOf(after.ru_utime) + usOf(after.ru_stime) - usOf(before.ru_utime) - usOf(before.ru_stime);

  auto got = st->Project(p.ID);
  out.status = got ? got->Status : "?";
  for (const auto& ep : st->Episodes(p.ID)) {
    out.done += ep.Status == "done" ? 1 : 0;
    out.shots += st->Shots(ep.ID).size();
  }
  eng.reset();
  hub.reset();
  st.reset();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv(kLogVar)) return wrap(argc, argv, log);
  double speed = argc > 1 ? std::atof(argv[1]) : 500;
  const int episodes = argc > 2 ? std::atoi(argv[2]) : 3;

  std::string tmpl = (fs::temp_directory_path() / "kr-bench-season-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  media::Kit real = media::New(tmpl);
  if (!real.HasFFmpeg() || real.FFprobe.empty()) {
    std::fprintf(stderr, "season_bench: needs ffmpeg and ffprobe\n");
    return 1;
  }
  // The tools are reached through links to this program, which times them.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::create_directories(tmpl + "/tools");
  fs::create_symlink(self, tmpl + "/tools/ffmpeg");
  fs::create_symlink(self, tmpl + "/tools/ffprobe");
  std::string log = tmpl + "/tools/runs.log";
  ::setenv(kFFmpegVar, real.FFmpeg.c_str(), 1);
  ::setenv(kFFprobeVar, real.FFprobe.c_str(), 1);
  ::setenv(kLogVar, log.c_str(), 1);
  media::Kit kit = real;
  kit.FFmpeg = tmpl + "/tools/ffmpeg";
  kit.FFprobe = tmpl + "/tools/ffprobe";

  Season with = runSeason(tmpl + "/with", kit, speed, episodes);
  media::Kit none = real;
  none.FFmpeg.clear();
  none.FFprobe.clear();
  Season without = runSeason(tmpl + "/without", none, speed, episodes);
  const int64_t wall = with.wallNs;
  const int done = with.done;
  const size_t shots = with.shots;

  std::vector<Run> runs = readLog(log);
  std::vector<Run> chain = criticalPath(runs);
  int64_t chainNs = 0, allNs = 0, cpuUs = 0;
  for (const Run& r : chain) chainNs += r.end - r.start;
  for (const Run& r : runs) {
    allNs += r.end - r.start;
    cpuUs += r.user + r.sys;
  }
  int64_t childUs = with.childUs;

  std::printf("season: %s, %d of %d episodes done, %zu shots, mock speed %.0f, %u cores\n", with.status.c_str(), done,
              episodes, shots, speed, std::thread::hardware_concurrency());
  std::printf("wall %.2f s; tool runs %zu, their wall sum %.2f s, busy (any tool running) %.2f s\n", secs(wall),
              runs.size(), secs(allNs), secs(busy(runs)));
  std::printf("critical path: %zu runs, %.2f s -> wall / critical path = %.3f\n", chain.size(), secs(chainNs),
              chainNs > 0 ? static_cast<double>(wall) / static_cast<double>(chainNs) : 0.0);
  std::printf("tool CPU (wait4 per run) %.2f s; all children (getrusage) %.2f s\n", cpuUs / 1e6, childUs / 1e6);
  std::printf("wall / (tool CPU / 2 cores) = %.3f\n", cpuUs > 0 ? secs(wall) / (cpuUs / 1e6 / 2) : 0.0);
  std::printf("engine CPU: %.2f s with ffmpeg, %.2f s without (%d of %d episodes, %zu shots) -> %.1fx\n",
              with.engineUs / 1e6, without.engineUs / 1e6, without.done + 0, episodes, without.shots,
              without.engineUs > 0 ? static_cast<double>(with.engineUs) / static_cast<double>(without.engineUs) : 0.0);
  // Probes against the files they measured, a temporary name counted as its file.
  std::set<std::string> files;
  int probes = 0;
  for (const Run& r : runs) {
    if (r.kind != "probe") continue;
    ++probes;
    std::string f = r.file;
    if (auto at = f.find(".part."); at != std::string::npos) f.erase(at, 5);
    files.insert(f);
  }
  std::printf("ffprobe: %d calls on %zu distinct files; per episode %.1f calls, %.1f files, %.1f shots\n", probes,
              files.size(), probes / static_cast<double>(episodes), files.size() / static_cast<double>(episodes),
              shots / static_cast<double>(episodes));
  // Where the tool time goes, in all runs and on the critical path.
  struct Sum {
    int runs = 0, pathRuns = 0;
    int64_t ns = 0, pathNs = 0, cpuUs = 0;
  };
  std::map<std::string, Sum> byKind;
  for (const Run& r : runs) {
    Sum& s = byKind[r.kind];
    ++s.runs;
    s.ns += r.end - r.start;
    s.cpuUs += r.user + r.sys;
  }
  for (const Run& r : chain) {
    ++byKind[r.kind].pathRuns;
    byKind[r.kind].pathNs += r.end - r.start;
  }
  std::printf("%-10s %6s %9s %9s %10s %9s\n", "kind", "runs", "wall s", "cpu s", "path runs", "path s");
  for (const auto& [kind, s] : byKind) {
    std::printf("%-10s %6d %9.2f %9.2f %10d %9.2f\n", kind.c_str(), s.runs, secs(s.ns), s.cpuUs / 1e6, s.pathRuns,
                secs(s.pathNs));
  }

  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return done == episodes ? 0 : 2;
}
