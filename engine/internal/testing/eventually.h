#pragma once
// Waiting in tests for something another thread makes true: poll a condition until it
// holds or a generous ceiling passes. The ceiling only keeps a broken build from hanging;
// it is never a timing assertion, so a loaded machine merely polls longer.

#include <algorithm>
#include <chrono>
#include <thread>

namespace testkit {

inline constexpr std::chrono::seconds kEventuallyCeiling{60};

// True as soon as cond() holds; false when it still fails after the ceiling.
template <class Cond>
[[nodiscard]] bool Eventually(Cond&& cond, std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + ceiling;
  auto pause = std::chrono::steady_clock::duration(100us);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 5ms);
  }
  return true;
}

}  // namespace testkit
