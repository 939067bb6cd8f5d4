#pragma once
// A reserve of memory for running out of it: held from start-up in pieces, one given back
// to the allocator at each allocation that fails, so that what runs next (a refusal, closing
// connections, a log line, the unwinding of a failed step) finds memory and that allocation
// itself succeeds. While any of it is spent, servers refuse new work; it is taken again
// once memory is back.

#include <cstddef>

namespace base {

// Takes a reserve of bytes and installs the handler that spends it (once per process; a
// second call changes nothing); under an address-space limit it also keeps the allocator to
// few arenas. False when even the reserve could not be had.
bool HoldMemoryReserve(size_t bytes);
// Some of the reserve was spent and is not held again yet.
bool MemoryLow() noexcept;
// Tries to take the spent reserve again; true when it is held (or none was asked for).
bool RefillMemoryReserve() noexcept;

}  // namespace base
