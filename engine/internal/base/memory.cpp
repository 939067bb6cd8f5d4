#include "base/memory.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace base {

namespace {

std::atomic<void*> reserve{nullptr};
std::atomic<size_t> reserveSize{0};
std::atomic<bool> low{false};

// Called by operator new when the allocator has nothing: the first time the reserve goes
// back and the allocation is tried again; while it is spent, the allocation fails.
void spendReserve() {
  if (void* r = reserve.exchange(nullptr)) {
    low = true;
    std::free(r);
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

bool HoldMemoryReserve(size_t bytes) {
  size_t expected = 0;
  if (!reserveSize.compare_exchange_strong(expected, bytes)) return reserve.load() != nullptr;
  // Address space, not pages: the reserve is never written, so it costs no memory while held.
  void* r = std::malloc(bytes);
  if (!r) {
    reserveSize = 0;
    return false;
  }
  reserve = r;
  std::set_new_handler(spendReserve);
  return true;
}

bool MemoryLow() noexcept { return low.load(std::memory_order_relaxed); }

bool RefillMemoryReserve() noexcept {
  if (!low.load()) return true;
  size_t bytes = reserveSize.load();
  void* r = std::malloc(bytes);
  if (!r) return false;
  void* none = nullptr;
  if (!reserve.compare_exchange_strong(none, r)) std::free(r);
  low = false;
  return true;
}

}  // namespace base
