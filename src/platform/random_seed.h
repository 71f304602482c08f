// A number the operating system draws at random once per run. The hashes of
// names and keys start from it, so that nobody can work out in advance which
// values of a relation file would all land in one slot.
#pragma once

#include <cstdint>

namespace platform {

// Random bytes from the system's source (getrandom, /dev/urandom, rand_s);
// where none answers, the time, the process and an address mixed together.
std::uint64_t RandomSeed();

}  // namespace platform
