#pragma once
// A reserve of memory for running out of it: held from start-up in pieces, so that what runs
// after an allocation finds no memory (a refusal, closing connections, a log line, the
// unwinding of a failed step) still finds some. The program's allocation functions are
// defined here: one that finds no memory takes one piece back and is tried once more,
// unless it is larger than a piece. While any of it is spent, servers refuse new work; it
// is taken again once memory is back.

#include <cstddef>

namespace base {

// What the program holds: 16 pieces of 1 MiB.
inline constexpr size_t kMemoryReserve = 16u << 20;

// Takes a reserve of bytes (once per process; a second call changes nothing); under an
// address-space limit it also keeps the allocator to few arenas. False when even the
// reserve could not be had.
bool HoldMemoryReserve(size_t bytes);
// Some of the reserve was spent and is not held again yet.
bool MemoryLow() noexcept;
// Tries to take the spent reserve again; true when it is held (or none was asked for).
bool RefillMemoryReserve() noexcept;
// The pieces held now (16 when whole; 0 without a reserve).
size_t MemoryReservePieces() noexcept;

// Test seam: called before each try of an allocation function with its size; true makes
// that try find no memory. Null (the default): none fails.
void SetNoMemoryForTesting(bool (*noMemory)(size_t bytes)) noexcept;

}  // namespace base
