// Episode assembly through the kit against the same ffmpeg and ffprobe commands run by a
// plain shell script: twelve 5-second 720x1280 clips are standardised, joined and burned
// in (subtitles, label, metadata). Each iteration runs both, alternating which goes first,
// and reports wall and CPU seconds (children included) with their ratios kit / shell.
// Run under `taskset -c 0,1` for the two-core figure.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/cancel.h"
#include "media/internal.h"
#include "media/media.h"

namespace {

namespace fs = std::filesystem;
using media::ClipOpts;

// Makes the source clips once, then assembles the episode twice per iteration: through the kit's
// calls in this process, and through a generated script in a child shell. Both sides share the
// clips, cut plan, cues, font and metadata, but write to separate directories under one temporary
// root. Each side is measured as a whole, and a failed step ends the process, so no partial run
// enters the figures.
constexpr int kClips = 12;
constexpr int kSeconds = 5;
constexpr int kW = 720, kH = 1280;

const std::map<std::string, std::string> kMeta{
    {"artist", "Kestrun 巢芽（AI 生成）"},
    {"comment", "AIGC：本视频由人工智能生成（Kestrun 巢芽 · Orvane）"},
    {"title", "雨夜 EP01 重逢"},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "media_bench: %s\n", what.c_str());
  std::exit(1);
}

// Sums user and system time. RUSAGE_CHILDREN covers only children already waited for, so a tool
// must be reaped before the closing reading or its time is missed.
double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    ::getrusage(who, &ru);
    total += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// Single quotes stop the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shLine(const std::string& tool, const std::vector<std::string>& args) {
  std::string line = shQuote(tool);
  for (const auto& a : args) {
    line.push_back(' ');
    line.append(shQuote(a));
  }
  // With stdin on /dev/null, ffmpeg cannot take keystrokes or other input from the stdin the
  // benchmark inherited.
  line.append(" >/dev/null </dev/null\n");
  return line;
}

// The cut plan of an episode: one scene change in the middle, a long fade at the end.
std::vector<ClipOpts> plan() {
  std::vector<ClipOpts> opts(kClips);
  for (auto& o : opts) o.Loudness = true;
  // With 12 clips these are indexes 5 and 6, so the fades meet at the join between the sixth and
  // seventh clips.
  opts[kClips / 2 - 1].FadeOut = 0.3;
  opts[kClips / 2].FadeIn = 0.3;
  opts.back().FadeOut = 0.8;
  opts[2].TrimIn = 0.5;
  opts[3].TrimOut = 1;
  return opts;
}

std::vector<media::Cue> cues() {
  std::vector<media::Cue> out;
  for (int i = 0; i < kClips; ++i) {
    // Cues follow the untrimmed five-second grid: clip 0 gets 0.3 to 3.5, clip 11 gets 55.3 to
    // 58.5. The trims in plan do not shift them.
    double t = i * kSeconds;
    out.push_back({t + 0.3, t + 3.5, "我们今天一起去看海，然后去吃一顿晚饭。你觉得怎么样？"});
  }
  return out;
}

struct Episode {
  fs::path root;
  media::Kit kit;
  std::vector<std::string> clips;
  media::Font font;

  Episode() {
    std::string tmpl = (fs::temp_directory_path() / "kr-bench-media-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    root = tmpl;
    kit = media::New(root.string());
    if (!kit.HasFFmpeg() || kit.FFprobe.empty()) die("ffmpeg and ffprobe are needed");
    auto f = kit.SubtitleFont();
    if (!f) die(f.error().Message());
    font = *f;
    for (int i = 0; i < kClips; ++i) {
      std::string path = kit.Abs(fmt::format("src/clip{:02d}.mp4", i + 1));
      // ffmpeg does not create missing directories for its output.
      fs::create_directories(fs::path(path).parent_path());
      // Each clip has a test picture and its own tone, from 220 Hz for the first to 440 Hz for the
      // twelfth. The ultrafast preset shortens this untimed preparation.
      auto err = media::run(kit, base::Token{}, kit.FFmpeg,
                         {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          fmt::format("testsrc2=s={}x{}:r=30:d={}", kW, kH, kSeconds), "-f", "lavfi", "-i",
                          fmt::format("sine=frequency={}:sample_rate=48000:duration={}", 220 + 20 * i, kSeconds),
                          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", path});
      if (err) die(err.Message());
      clips.push_back(path);
    }
  }
  ~Episode() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The path is relative to the kit's data directory. Media files go through kit.Abs, while Write
  // and the subtitle argument take this form as it is.
  std::string work(const std::string& who) const { return "projects/bench/tmp/" + who; }

  void runKit() const {
    const base::Token tok;
    const std::string dir = work("kit");
    auto opts = plan();
    std::vector<std::string> standard;
    for (int i = 0; i < kClips; ++i) {
      standard.push_back(kit.Abs(fmt::format("{}/n{:02d}.mp4", dir, i + 1)));
      if (auto err = kit.Normalize(tok, clips[i], standard.back(), kW, kH, opts[i])) die(err.Message());
    }
    const std::string master = kit.Abs(dir + "/master.mp4");
    if (auto err = kit.Concat(tok, standard, master)) die(err.Message());
    // The subtitle script takes the joined file's measured duration, so the probe has to come
    // after Concat and before the script is written.
    auto probed = kit.Probe(tok, master);
    if (!probed) die(probed.error().Message());
    if (auto err = kit.Write(dir + "/subs.ass", media::ASS(cues(), kW, kH, font.Family, "AI 生成", probed->Duration))) {
      die(err.Message());
    }
    if (auto err = kit.Finish(tok, master, kit.Abs(dir + "/final.mp4"), dir + "/subs.ass", font.Dir, kMeta)) {
      die(err.Message());
    }
  }

  // The kit's own argument lists, written out as a shell script and run by /bin/sh.
  void runShell() const {
    const std::string dir = work("sh");
    const std::string absDir = kit.Abs(dir);
    fs::create_directories(absDir);
    auto opts = plan();
    // The first failing command ends the script with its status, which the check after waitpid
    // turns into a fatal error.
    std::string script = "set -e\n";
    std::vector<std::string> standard;
    for (int i = 0; i < kClips; ++i) {
      standard.push_back(absDir + fmt::format("/n{:02d}.mp4", i + 1));
      // The probe's output is thrown away; the command is here for its cost, and the duration is
      // passed to normalizeArgs as a constant.
      script += shLine(kit.FFprobe, {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of",
                                     "json", clips[i]});
      // The clips are known: 5 s with sound, as the kit's probe finds.
      script += shLine(kit.FFmpeg, media::normalizeArgs(clips[i], standard.back(), kW, kH, true, kSeconds, opts[i]));
    }
    const std::string list = absDir + "/master.mp4.list.txt";
    // The quoted EOF keeps the shell from expanding the list's text. concatList has to end with a
    // newline, or the closing EOF would not stand on a line of its own.
    script += "cat > " + shQuote(list) + " <<'EOF'\n" + media::concatList(standard) + "EOF\n";
    const std::string master = absDir + "/master.mp4";
    // "-safe 0" lets the concat demuxer accept the absolute paths in the list.
    script += shLine(kit.FFmpeg, {"-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list,
                                  "-c", "copy", "-movflags", "+faststart", master});
    script += shLine(kit.FFprobe,
                     {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json", master});
    // The subtitle path given to finishArgs is relative, so ffmpeg has to run from the data
    // directory to find it. The other paths are absolute.
    script += "cd " + shQuote(kit.DataDir) + "\n";
    script += shLine(kit.FFmpeg,
                     media::finishArgs(master, absDir + "/final.mp4", dir + "/subs.ass", font.Dir, kMeta));
    // The subtitle script is the kit's, written before the timing starts.
    if (auto err = kit.Write(dir + "/subs.ass", media::ASS(cues(), kW, kH, font.Family, "AI 生成", kClips * kSeconds))) {
      die(err.Message());
    }
    const std::string path = absDir + "/assemble.sh";
    if (auto err = media::writeFile(path, script)) die(err.Message());

    // The child does nothing but exec. Should that fail, _exit leaves without running the parent's
    // exit handlers or flushing its copied stdio buffers.
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::execl("/bin/sh", "sh", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A shell killed by a signal counts as a failure too, not only a non-zero exit.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("shell assembly failed");
  }
};

template <class F>
std::pair<double, double> measure(F&& f) {
  // The CPU readings enclose the wall readings, so the getrusage calls do not add to the wall
  // time.
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, cpuSeconds() - cpu0};
}

void BM_AssembleEpisode(benchmark::State& state) {
  Episode ep;
  double kitWall = 0, kitCPU = 0, shWall = 0, shCPU = 0;
  std::vector<double> wallRatios, cpuRatios;
  int n = 0;
  for (auto _ : state) {
    std::pair<double, double> k, s;
    // With three iterations the kit goes first in runs 0 and 2 and the shell in run 1, which
    // spreads the effect of a warm file cache over both.
    if (n % 2 == 0) {
      k = measure([&] { ep.runKit(); });
      s = measure([&] { ep.runShell(); });
    } else {
      s = measure([&] { ep.runShell(); });
      k = measure([&] { ep.runKit(); });
    }
    // The library's own time column shows the kit alone; the shell's time appears only in the
    // counters.
    state.SetIterationTime(k.first);
    kitWall += k.first;
    kitCPU += k.second;
    shWall += s.first;
    shCPU += s.second;
    // Each ratio compares two neighbouring runs, so slow drift in the machine's load largely
    // cancels out.
    wallRatios.push_back(k.first / s.first);
    cpuRatios.push_back(k.second / s.second);
    ++n;
  }
  // Takes a copy, so sorting leaves the caller's order alone. Ratios 1.2, 0.9 and 1.0 give 1.0; an
  // even count gives the mean of the middle two. It needs at least one value, which iterations
  // guarantees.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["kit_wall_s"] = kitWall / n;
  state.counters["sh_wall_s"] = shWall / n;
  state.counters["kit_cpu_s"] = kitCPU / n;
  state.counters["sh_cpu_s"] = shCPU / n;
  // A ratio of totals, in which long runs weigh more, unlike the median below.
  state.counters["wall_ratio"] = kitWall / shWall;
  state.counters["cpu_ratio"] = kitCPU / shCPU;
  state.counters["wall_ratio_median"] = median(wallRatios);
  state.counters["cpu_ratio_median"] = median(cpuRatios);
}

// KR_BENCH_ITERS sets the number of paired runs (default 3); the machine's other load
// shows in single runs, the median ratio is the figure to read.
int iterations() {
  const char* v = std::getenv("KR_BENCH_ITERS");
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-2" all end at the default,
  // like an unset variable.
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}
// iterations() is called during static initialisation, so the variable must be set before the
// program starts. The fixed count also keeps the library from calling the function again with
// growing counts, building a new Episode each time.
BENCHMARK(BM_AssembleEpisode)->Iterations(iterations())->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
