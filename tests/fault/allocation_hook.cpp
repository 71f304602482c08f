// The fault test binary's allocations: while armed, every allocation counts
// itself, and the nth (and, lasting, every later one) throws std::bad_alloc.
#include "fault/allocation_hook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// While armed, every allocation counts itself; the nth (and, lasting, every
// later one) throws std::bad_alloc. The run's threads allocate at once.
std::atomic<long> g_allocations{0};
std::atomic<long> g_failAllocationAt{0};
std::atomic<bool> g_allocationFaultLasts{false};
std::atomic<bool> g_armed{false};

void* Allocate(std::size_t n) {
  if (g_armed) {
    const long nth = ++g_allocations;
    if (nth == g_failAllocationAt || (g_allocationFaultLasts && nth > g_failAllocationAt)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateNothrow(std::size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void ArmAllocationFaults(long failAt, bool lasting) {
  g_allocations = 0;
  g_failAllocationAt = failAt;
  g_allocationFaultLasts = lasting;
  g_armed = failAt > 0;
}

long DisarmAllocationFaults() {
  g_armed = false;
  return g_allocations.load();
}

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
