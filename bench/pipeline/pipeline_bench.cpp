// Engine figures: identifiers per second from 8 threads with a duplicate check over 10
// million, and what 900 mock shots of one season cost in threads and memory while they
// wait on the video lane (one thread per task by design).
//
//   pipeline_bench [ids] [shots] [hold_ms]

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "events/events.h"
#include "media/media.h"
#include "orvane/orvane.h"
#include "pipeline/engine.h"
#include "pipeline/job.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in kB (or a count for Threads).
long status(const std::string& key) {
  // Matching the key with its colon at the line start keeps one field from being taken for a
  // longer one. strtol skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A
  // missing field or an unreadable file gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

void ids(long total) {
  constexpr int kThreads = 8;
  // The remainder is dropped: 1,000,003 asked for makes 125,000 per thread, and the report counts
  // 1,000,000.
  long each = total / kThreads;
  std::vector<std::vector<uint64_t>> got(kThreads);
  // Reserved up front so that vector growth stays out of the timed part.
  for (auto& v : got) v.reserve(each);
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Threads report in and spin until go is set, so creating them is not timed and all eight
      // contend from the start. Each fills its own vector, which needs no lock.
      ++ready;
      while (!go) std::this_thread::yield();
      auto& out = got[t];
      for (long i = 0; i < each; ++i) {
        std::string id = pipeline::NewID("sh");
        // The offset steps over "sh" and the character after it. strtoull stops at the first
        // non-hex character and saturates beyond 16 digits, so the duplicate count holds only
        // while the rest of an id is one run of at most 16 hex digits.
        out.push_back(std::strtoull(id.c_str() + 3, nullptr, 16));  // clock and random parts
      }
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<uint64_t> all;
  all.reserve(each * kThreads);
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // unique drops only adjacent repeats, hence the sort. Each extra copy counts once: {5, 5, 5, 7}
  // leaves 2 distinct values of 4, so 2 duplicates.
  long dups = static_cast<long>(all.size()) - (std::unique(all.begin(), all.end()) - all.begin());
  std::printf("NewID: %ld ids from %d threads in %.3f s = %.2f M calls/s, duplicates %ld\n",
              each * kThreads, kThreads, secs, static_cast<double>(each * kThreads) / secs / 1e6, dups);
}

void shots(int n, int holdMs) {
  std::string tmpl = (fs::temp_directory_path() / "kr-bench-pipeline-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here tmpl is the real folder name.
  if (!::mkdtemp(tmpl.data())) std::abort();
  config::Config cfg;
  cfg.DataDir = tmpl;
  cfg.BaseURL = "http://127.0.0.1:9/v1";
  auto opened = store::Store::Open(tmpl + "/kestrun.db");
  if (!opened) std::abort();
  std::shared_ptr<store::Store> st(std::move(*opened));
  std::shared_ptr<events::Hub> hub(events::NewHub(*st));
  media::Kit kit = media::New(tmpl);
  kit.FFmpeg.clear();  // the keyframe stands in: this measures the tasks, not ffmpeg
  auto eng = pipeline::New(cfg, st, hub, orvane::New(cfg.BaseURL, ""), kit);
  // The duration the engine asks for is ignored: a sleep through this hook lasts holdMs.
  eng->SetSleepForTesting([holdMs](const base::Token& tok, base::Clock::duration) {
    return tok.Sleep(std::chrono::milliseconds(holdMs));
  });

  store::Project p;
  p.ID = pipeline::NewID("prj");
  p.Aspect = "9:16";
  p.Tier = "standard";
  (void)st->PutProject(p);
  std::vector<store::Shot> all;
  // 60 episodes of 15 shots cap the run at 900 whatever n says; n = 20 gives one episode of 15 and
  // one of 5.
  for (int e = 0; e < 60 && static_cast<int>(all.size()) < n; ++e) {
    store::Episode ep;
    ep.ID = pipeline::NewID("ep");
    ep.ProjectID = p.ID;
    ep.Num = e + 1;
    (void)st->PutEpisode(ep);
    for (int i = 0; i < 15 && static_cast<int>(all.size()) < n; ++i) {
      store::Shot s;
      s.ID = pipeline::NewID("sh");
      s.ProjectID = p.ID;
      s.EpisodeID = ep.ID;
      s.Num = ep.Num;
      s.Idx = i + 1;
      s.Kind = "dialogue";
      s.Duration = 5;
      store::Media k;
      k.Path = "projects/" + p.ID + "/shots/" + s.ID + "_key.svg";
      s.Keyframe = k;
      all.push_back(st->PutShot(s).value);
    }
  }
  auto j = *eng->newJobForTesting(p.ID);
  // The baseline comes after the store, shots and job are set up, so the growth reported below
  // leaves them out.
  long rss0 = status("VmRSS"), vm0 = status("VmSize"), th0 = status("Threads");

  base::WaitGroup wg;
  std::atomic<int> failed = 0;
  auto t0 = Clock::now();
  for (const auto& s : all) {
    // Each task copies its shot but refers to j and failed, so both must outlive wg.Wait().
    if (base::Go(wg, "clip", [&, s] {
          if (!j->shotVideo({}, "", s)) ++failed;
        })) {
      ++failed;
    }
  }
  // Sample while the shots wait on the lane.
  long peakTh = 0, peakRSS = 0, peakVM = 0;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    // Polls about every 5 ms, so a shorter spike can be missed. The peaks are plain longs: only
    // this thread writes them, and they are read after join.
    while (sampling) {
      peakTh = std::max(peakTh, status("Threads"));
      peakRSS = std::max(peakRSS, status("VmRSS"));
      peakVM = std::max(peakVM, status("VmSize"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  wg.Wait();
  // Taken before the sampler is stopped, so its last sleep is not counted.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sampling = false;
  sampler.join();
  auto lane = j->lanes.Video->Stat();
  std::printf("%zu mock shots, video lane %lld, hold %d ms: %.2f s, failed %d\n", all.size(),
              static_cast<long long>(lane.Limit), holdMs, secs, failed.load());
  std::printf("threads: %ld before, peak %ld\n", th0, peakTh);
  // Growth is divided by the extra threads, the sampler among them: 36,000 kB more with 901 more
  // threads prints 40.0 kB. The floor of 1 avoids dividing by zero.
  std::printf("resident: %ld kB before, peak %ld kB (+%ld kB, %.1f kB per waiting task)\n", rss0, peakRSS,
              peakRSS - rss0, static_cast<double>(peakRSS - rss0) / std::max<long>(1, peakTh - th0));
  std::printf("virtual: %ld MB before, peak %ld MB (stacks reserved, not resident)\n", vm0 / 1024, peakVM / 1024);
  // The kernel keeps this mark for the whole life of the process, so it also covers ids(), whose
  // 10 million values take 80 MB in got and again in all. It can therefore exceed the sampled
  // peak.
  std::printf("high-water resident: %ld kB\n", status("VmHWM"));
  // Released in reverse order of creation, as the hub was built on the store; the folder goes
  // last.
  j.reset();
  eng.reset();
  hub.reset();
  st.reset();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace

int main(int argc, char** argv) {
  long total = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  int n = argc > 2 ? std::atoi(argv[2]) : 900;
  int hold = argc > 3 ? std::atoi(argv[3]) : 50;
  ids(total);
  shots(n, hold);
}
