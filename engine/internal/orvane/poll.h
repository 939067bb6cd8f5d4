#pragma once
// The one waiting policy of the gateway's long-running work (queued jobs, video tasks):
// sleep, then poll; a refusal ends the wait at once; "too many requests" doubles the delay
// up to 30 s; eight failed polls in a row give up; any answer resets the delay and the count.
// Internal to the client's files.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "orvane/orvane.h"

namespace orvane::detail {

inline constexpr int kMaxPollFailures = 8;
inline constexpr auto kMaxPollDelay = std::chrono::seconds(30);

// What one poll learnt: the poll itself failed (Failed), the work ended (Done: its result
// or its own failure), or neither (still running).
template <class T>
struct Polled {
  base::Error Failed;
  std::optional<base::Result<T>> Done;

  static Polled Fail(base::Error err) { return {std::move(err), std::nullopt}; }
  static Polled Running() { return {}; }
  static Polled Finish(base::Result<T> r) { return {{}, std::move(r)}; }
};

// Sleeps interval, polls, and repeats until the work ends. refused(status) tells a gateway
// refusal that no amount of polling changes; after eight failures in a row the last one is
// wrapped as "<service> 轮询连续失败: …". sleep(tok, d) must end at once when the token fires.
template <class T, class Sleep, class Poll>
base::Result<T> pollUntilDone(const base::Token& tok, base::Clock::duration interval, bool (*refused)(int status),
                              std::string_view service, Sleep&& sleep, Poll&& poll) {
  base::Clock::duration delay = interval;
  int failures = 0;
  for (;;) {
    TRY(sleep(tok, delay));
    Polled<T> p = poll();
    if (p.Done) return std::move(*p.Done);
    if (p.Failed) {
      int status = StatusOf(p.Failed);
      if (refused(status)) return base::Fail(std::move(p.Failed));
      if (status == 429) {
        delay = std::min<base::Clock::duration>(delay * 2, kMaxPollDelay);
        continue;
      }
      if (++failures >= kMaxPollFailures) return base::Fail(base::Wrap(p.Failed, "{} 轮询连续失败: {}", service));
      continue;
    }
    delay = interval;
    failures = 0;
  }
}

}  // namespace orvane::detail
