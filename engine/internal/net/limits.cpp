// The descriptor budget: the open-file limit raised as far as the system allows, and the
// share of it that connections may take.

#include <sys/resource.h>

#include <algorithm>

#include "net/server.h"

namespace net {

uint64_t RaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != RLIM_INFINITY && (r.rlim_max == RLIM_INFINITY || r.rlim_cur < r.rlim_max)) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

ConnectionBudget ConnectionsFor(uint64_t limit) {
  const ServerOptions defaults;
  if (limit == 0) return {defaults.MaxConnections, defaults.MaxRefusing};
  // The store's files, the loops' own descriptors, the log, and what runs hold at once:
  // ffmpeg's pipes, a socket per gateway call in flight, a socket and a file per download.
  // A quarter of the limit, at least kFileReserve (a run's tool calls at once take dozens),
  // but below 256 never more than half: a low limit still serves.
  uint64_t reserve = std::max<uint64_t>(std::min<uint64_t>(kFileReserve, limit / 2), limit / 4);
  uint64_t room = limit > reserve ? limit - reserve : 0;
  // An eighth of the room is for refusals that linger a moment after their 503.
  uint64_t refusing = std::min<uint64_t>(static_cast<uint64_t>(defaults.MaxRefusing), room / 8);
  uint64_t conns = std::min<uint64_t>(static_cast<uint64_t>(defaults.MaxConnections), room - refusing);
  return {static_cast<int>(std::max<uint64_t>(conns, 1)), static_cast<int>(refusing)};
}

}  // namespace net
