#pragma once
// For a test program that makes allocations fail on demand: the global allocation functions
// go through testAllocate, which the program defines once (it throws std::bad_alloc where
// an allocation is to fail). Included by one file of that program only.

#include <cstdlib>
#include <new>

void* testAllocate(size_t n);

void* operator new(size_t n) { return testAllocate(n); }
void* operator new[](size_t n) { return testAllocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
