#include "base/memory.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace base {

namespace {

// The reserve is held in pieces and each allocation that finds no memory takes back at most
// one: a failure that comes while the process is already short (the unwinding of the first
// failure, the clean-up a library runs in a destructor, where a second failure would end
// the process) gets a piece of its own rather than nothing, and no single allocation, however
// large, spends what the others after it need.
constexpr size_t kPieces = 16;
std::array<std::atomic<void*>, kPieces> pieces{};
std::atomic<size_t> pieceSize{0};
std::atomic<bool> low{false};
std::atomic<bool (*)(size_t)> noMemory{nullptr};

void* reserveTry(size_t n, size_t align) noexcept {
  if (auto hook = noMemory.load(std::memory_order_relaxed); hook && hook(n)) return nullptr;
  if (align == 0) return std::malloc(n);
  void* p = nullptr;
  return ::posix_memalign(&p, std::max(align, sizeof(void*)), n) == 0 ? p : nullptr;
}

// One piece goes back to the allocator for an allocation of n bytes that found no memory;
// false when n is larger than a piece (it could take them all and still fail) or none is left.
bool spendPiece(size_t n) noexcept {
  if (n > pieceSize.load(std::memory_order_relaxed)) return false;
  for (auto& p : pieces) {
    if (void* r = p.exchange(nullptr)) {
      std::free(r);
      low = true;
      return true;
    }
  }
  return false;
}

void* reserveAllocate(size_t n, size_t align = 0) noexcept {
  if (n == 0) n = 1;
  if (void* p = reserveTry(n, align)) return p;
  if (!spendPiece(n)) return nullptr;
  return reserveTry(n, align);
}

void* reserveAllocateOrThrow(size_t n, size_t align = 0) {
  if (void* p = reserveAllocate(n, align)) return p;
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
  return true;
}

bool MemoryLow() noexcept { return low.load(std::memory_order_relaxed); }

bool RefillMemoryReserve() noexcept {
  if (!low.load()) return true;
  // Cleared first: a piece taken while this runs sets it again, and the next call puts that
  // piece back too.
  low = false;
  const size_t piece = pieceSize.load();
  for (auto& p : pieces) {
    if (p.load()) continue;
    void* r = std::malloc(piece);
    if (!r) {
      low = true;
      return false;
    }
    void* none = nullptr;
    if (!p.compare_exchange_strong(none, r)) std::free(r);
  }
  return true;
}

size_t MemoryReservePieces() noexcept {
  return static_cast<size_t>(std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return p.load() != nullptr; }));
}

void SetNoMemoryForTesting(bool (*hook)(size_t)) noexcept { noMemory = hook; }

}  // namespace base

// The program's allocation functions, so that the reserve's rule is the same for every
// caller (Asio's handler memory included) and knows the size asked for; what they return is
// the C library's, freed by free.
void* operator new(size_t n) { return base::reserveAllocateOrThrow(n); }
void* operator new[](size_t n) { return base::reserveAllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return base::reserveAllocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return base::reserveAllocate(n); }
void* operator new(size_t n, std::align_val_t a) { return base::reserveAllocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return base::reserveAllocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return base::reserveAllocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return base::reserveAllocate(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
