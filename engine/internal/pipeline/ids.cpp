#include <atomic>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "base/num.h"
#include "pipeline/job.h"

namespace pipeline {

namespace {

// The last clock value handed out. Every call takes a value above it, so the clock part
// never repeats and never goes back, even when the system clock is set back.
std::atomic<uint64_t> lastTick{0};

uint64_t nextTick() {
  auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t prev = lastTick.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t next = now > prev ? now : prev + 1;
    if (lastTick.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

// One generator per thread, each seeded unpredictably: no lock on the hot path.
base::Rand& rng() {
  thread_local base::Rand r([] {
    std::random_device dev;
    return (static_cast<uint64_t>(dev()) << 32) ^ dev() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  return r;
}

}  // namespace

double jitter() { return rng().Float64(); }

std::string NewID(std::string_view prefix) {
  uint64_t t = nextTick() & ((uint64_t{1} << 40) - 1);
  return fmt::format("{}_{:x}{:04x}", prefix, t, rng().Intn(65536));
}

}  // namespace pipeline
