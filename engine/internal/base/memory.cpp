#include "base/memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace base {

namespace {

// The reserve is held in pieces and given back one piece per allocation that finds no
// memory: a failure that comes while the process is already short (the unwinding of the
// first failure, the clean-up a library runs in a destructor, where a second failure would
// end the process) gets a piece of its own rather than nothing.
constexpr size_t kPieces = 16;
std::array<std::atomic<void*>, kPieces> pieces{};
std::atomic<size_t> pieceSize{0};
std::atomic<bool> low{false};

// Called by operator new when the allocator has nothing: a piece of the reserve goes back
// and the allocation is tried again; once every piece is spent, the allocation fails.
void spendReserve() {
  for (auto& p : pieces) {
    if (void* r = p.exchange(nullptr)) {
      low = true;
      std::free(r);
      return;
    }
  }
  throw std::bad_alloc();
}

// Under an address-space limit, glibc's arenas (one for each thread that meets a busy one,
// each reserving 64 MiB of address space) take what the threads' stacks and the heap need,
// and a thread then cannot even start: two arenas serve the same threads within the limit.
void fitArenasToAddressSpace() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) (void)::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

bool HoldMemoryReserve(size_t bytes) {
  size_t expected = 0;
  const size_t piece = (bytes + kPieces - 1) / kPieces;
  if (!pieceSize.compare_exchange_strong(expected, piece)) return pieces[0].load() != nullptr;
  fitArenasToAddressSpace();
  // Address space, not pages: the reserve is never written, so it costs no memory while held.
  for (auto& p : pieces) {
    void* r = std::malloc(piece);
    if (!r) {
      for (auto& q : pieces) std::free(q.exchange(nullptr));
      pieceSize = 0;
      return false;
    }
    p = r;
  }
  std::set_new_handler(spendReserve);
  return true;
}

bool MemoryLow() noexcept { return low.load(std::memory_order_relaxed); }

bool RefillMemoryReserve() noexcept {
  if (!low.load()) return true;
  const size_t piece = pieceSize.load();
  for (auto& p : pieces) {
    if (p.load()) continue;
    void* r = std::malloc(piece);
    if (!r) return false;
    void* none = nullptr;
    if (!p.compare_exchange_strong(none, r)) std::free(r);
  }
  low = false;
  return true;
}

}  // namespace base
