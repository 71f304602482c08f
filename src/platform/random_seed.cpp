#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random source, without a library of its own
#endif
#include "platform/random_seed.h"

#include <chrono>
#include <cstdlib>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

bool SystemRandom(std::uint64_t& out) {
#ifdef _WIN32
  unsigned int lo = 0, hi = 0;
  if (rand_s(&lo) != 0 || rand_s(&hi) != 0) return false;
  out = static_cast<std::uint64_t>(hi) << 32 | lo;
  return true;
#else
  if (getrandom(&out, sizeof out, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof out)) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = read(fd, &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fd);
  return ok;
#endif
}

}  // namespace

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (SystemRandom(seed)) return seed;
  // Weaker, but still different from run to run and from process to process.
  static int local;
  seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&local)) * 0x9E3779B97F4A7C15ULL;
#ifdef _WIN32
  seed ^= static_cast<std::uint64_t>(_getpid()) << 40;
#else
  seed ^= static_cast<std::uint64_t>(getpid()) << 40;
#endif
  return seed;
}

}  // namespace platform
