// Hub fan-out: the cost of one publish reaching 1,000 subscribers.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "events/events.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Times a publish in two states, with queues that have room and with queues already full. Each
// benchmark builds its own store in a temporary directory, a hub on top of it and the
// subscriptions, all outside the timed loop. The first empties the queues with the clock paused;
// the second receives nothing, so its queues stay full.
struct Fixture {
  fs::path dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<events::Hub> hub;
  std::vector<events::Subscription> subs;

  explicit Fixture(int n) {
    std::string tmpl = (fs::temp_directory_path() / "kr-bench-events-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto opened = store::Store::Open((dir / "kestrun.db").string());
    if (!opened) std::abort();
    st = std::move(*opened);
    hub = events::NewHub(*st);
    for (int i = 0; i < n; ++i) subs.push_back(hub->Subscribe(i % 2 ? "" : "prj_bench"));
  }
  ~Fixture() {
    // Teardown runs against the order of construction: subscriptions leave while the hub exists,
    // and the hub goes before the store it was built on. The error_code overload reports a failed
    // removal without throwing from the destructor.
    for (auto& s : subs) s.Unsubscribe();
    hub.reset();
    st.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Drain() {
    for (auto& s : subs) {
      while (s.Events->TryReceive()) {
      }
    }
  }
};

store::Shot sampleShot() {
  store::Shot s;
  s.ID = "sh_19af3c2b7e41d2";
  s.ProjectID = "prj_bench";
  s.EpisodeID = "ep_19af3c2b7e0011";
  s.Num = 3;
  s.Idx = 7;
  return s;
}

// Every subscriber has room: the event is queued 1,000 times. Queues are emptied outside
// the timed part before they fill.
void BM_PublishTo1000(benchmark::State& state) {
  Fixture f(1000);
  const bool async = state.range(0) != 0;
  std::atomic<int64_t> notified = 0;
  if (async) {
    for (auto& s : f.subs) s.Events->SetNotify([&] { notified.fetch_add(1, std::memory_order_relaxed); });
  }
  const store::Shot shot = sampleShot();
  int64_t n = 0;
  for (auto _ : state) {
    f.hub->Publish("shot", "prj_bench", shot);
    // The first drain follows publish 200, so a queue holds at most 200 events. Keep this step
    // within events::Queue::kCapacity, or part of each batch would time drops.
    if (++n % 200 == 0) {
      state.PauseTiming();
      f.Drain();
      state.ResumeTiming();
    }
  }
  // An item is one delivery, not one publish.
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(async ? "notify callbacks" : "blocking readers");
}
BENCHMARK(BM_PublishTo1000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Every queue is full: the event is offered and dropped 1,000 times.
void BM_PublishTo1000Full(benchmark::State& state) {
  Fixture f(1000);
  const store::Shot shot = sampleShot();
  for (size_t i = 0; i < events::Queue::kCapacity; ++i) f.hub->Publish("shot", "prj_bench", shot);
  for (auto _ : state) f.hub->Publish("shot", "prj_bench", shot);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_PublishTo1000Full)->Unit(benchmark::kMicrosecond);

}  // namespace
