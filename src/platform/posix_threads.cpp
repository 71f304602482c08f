// The memory allocator made to fit the run's threads into a limited address
// space.
#include "platform/platform.h"

#include <mutex>

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void FitAllocatorToAddressSpace() {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  static std::once_flag once;
  std::call_once(once, [] {
    // Each thread that allocates would get a heap of its own, reserving 64
    // MiB of address space: with many threads that, not the run, exhausts a
    // limit (ulimit -v) that one thread fits in. Under a limit they share one
    // heap; its lock was measured to cost nothing a join could see.
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
  });
#endif
}

}  // namespace platform
