// The memory a run may use: RELJOIN_MEMORY when it holds a size, else the
// least of the system's limits on this process.
#pragma once

#include <cstdint>
#include <optional>

// The bytes that a RELJOIN_MEMORY setting asks for: decimal digits, no sign
// or blank, then optionally K, M or G (times 1024, 1024², 1024³); nothing
// for anything else, zero, or a size past 2^62.
std::optional<std::uint64_t> ParseMemorySize(const char* setting);
// The run's budget in bytes; zero when no limit is known.
std::uint64_t MemoryBudget();
