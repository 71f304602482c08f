// The run's threads: as many as the processors it may run on, fitted into
// a limited address space.
#include "platform/platform.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
namespace {

// Under a limit, the stacks of the threads started besides the calling one
// take at most this share of it: the rest is the run's, which one thread
// needs whole.
constexpr rlim_t kStacksShare = 8;
// A thread's stack where the system does not tell.
constexpr std::size_t kUsualStack = std::size_t{8} << 20;

std::size_t StackSize() {
  std::size_t size = kUsualStack;
#if defined(__GLIBC__)
  pthread_attr_t attributes;
  if (::pthread_getattr_default_np(&attributes) == 0) {
    if (::pthread_attr_getstacksize(&attributes, &size) != 0 || size == 0) size = kUsualStack;
    ::pthread_attr_destroy(&attributes);
  }
#endif
  return size;
}

}  // namespace

unsigned FitThreadsToAddressSpace(unsigned wanted) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // Each thread that allocates would get a heap of its own, reserving 64
  // MiB of address space: with many threads that, not the run, exhausts the
  // limit. They share one heap instead; its lock cost nothing a join could
  // be seen to lose.
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
#endif
  const rlim_t fit = limit.rlim_cur / kStacksShare / StackSize();
  return static_cast<unsigned>(std::min<rlim_t>(wanted, fit));
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

unsigned ProcessorsToRunOn() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace platform
