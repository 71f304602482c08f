/*
 * Takes the budget from the environment when its text parses as a size, else from the platform's
 * limit.
 */
#include "app/memory_budget.h"

#include <cstdlib>

#include "platform/scratch.h"

std::optional<std::uint64_t> ParseMemorySize(const char* setting) {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 62;
  if (setting == nullptr || *setting < '0' || *setting > '9') return std::nullopt;
  std::uint64_t n = 0;
  const char* p = setting;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + static_cast<std::uint64_t>(*p - '0');
    if (n > kMost) return std::nullopt;
  }
  int shift = 0;
  if (*p == 'K' || *p == 'M' || *p == 'G') shift = *p == 'K' ? 10 : *p == 'M' ? 20 : 30;
  if (shift != 0) ++p;
  // Shifting the limit down instead of n up keeps this test from overflowing: with G, n may be at
  // most 2^32.
  if (*p != '\0' || n == 0 || n > kMost >> shift) return std::nullopt;
  return n << shift;
}

std::uint64_t MemoryBudget() {
  if (const std::optional<std::uint64_t> n = ParseMemorySize(std::getenv("RELJOIN_MEMORY"))) return *n;
  return platform::MemoryLimit();
}
