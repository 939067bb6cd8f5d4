/*
 * Takes snapshots of the engine's runs and lanes and publishes them on every busy tick, more
 * rarely when idle.
 */
#include "events/events.h"
#include "orvane/orvane.h"
#include "pipeline/job.h"

namespace pipeline {

namespace {
// Idle ticks per snapshot: ticks 1 to 4 are skipped, the 5th is published.
constexpr int kIdleEvery = 5;
}

Stats Engine::Stats() const {
  pipeline::Stats s;
  {
    // Held only while runs_ is copied, and released before the lanes are read.
    std::lock_guard g(mu_);
    for (const auto& [pid, r] : runs_) s.Runs.push_back(RunStat{pid, r->kind, r->target});
  }
  s.Lanes = lanes_.Stats();
  s.Live = Live();
  return s;
}

void Engine::StatsLoop(const base::Token& tok) {
  auto tick = tick_ ? tick_ : [](const base::Token& t) { return t.Sleep(std::chrono::seconds(1)); };
  int idle = 0;
  while (!tick(tok) && !tok.Done()) {
    pipeline::Stats s = Stats();
    bool busy = !s.Runs.empty();
    for (const LaneStat& l : s.Lanes) busy = busy || l.Active > 0 || l.Waiting > 0;
    if (busy) {
      idle = 0;
    } else if (++idle % kIdleEvery != 0) {
      continue;
    }
    hub_->Publish("stats", "", std::move(s));
  }
}

}  // namespace pipeline
