// The hash of a row's key (its values at some positions), for the join index.
//
// The per-value step multiplies with the two 64-bit primes of Wang Yi's
// wyhash (0xa0761d6478bd642f, 0xe7037ed1a0b428db); the final mix is the
// 64-bit finalizer of Austin Appleby's MurmurHash3 (fmix64). The start value
// is 2^64 divided by the golden ratio.
//
// Every run draws a seed of its own that goes in at the start and again
// before the final mix. A fixed hash would let anyone compute values that all
// share one hash, and a relation of such keys would take time growing with
// the square of its rows; with the seed unknown, they cannot be computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/random_seed.h"

namespace key_hash {

inline constexpr std::uint64_t kStart = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kLengthPrime = 0xA0761D6478BD642FULL;
inline constexpr std::uint64_t kBytesPrime = 0xE7037ED1A0B428DBULL;

inline std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::uint64_t Fold(std::uint64_t h, std::uint64_t bytes) {
  h = (h ^ bytes) * kBytesPrime;
  return h ^ (h >> 31);
}

// A value's last one to seven bytes as one number, gathered by loads rather
// than byte by byte: overlapping reads put every byte at its own place.
inline std::uint64_t LastBytes(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
  }
  const auto b = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
}

// Folds a value's bytes into a running hash, eight at a time; the length goes
// in too, so that the keys ("ab", "") and ("a", "b") differ.
inline std::uint64_t HashValue(std::uint64_t h, std::string_view v) {
  const char* p = v.data();
  std::size_t n = v.size();
  h = (h ^ (n * kLengthPrime)) * kBytesPrime;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    h = Fold(h, k);
  }
  return n > 0 ? Fold(h, LastBytes(p, n)) : h;
}

// This run's seed; zero gives the hash without one.
inline const std::uint64_t g_seed = platform::RandomSeed();

// The hash of values in order, from a given seed.
inline std::uint64_t Start(std::uint64_t seed) { return kStart ^ seed; }
inline std::uint64_t Finish(std::uint64_t h, std::uint64_t seed) { return Mix(h ^ (seed >> 32 | seed << 32)); }

#ifdef RELJOIN_TEST_SEAM
// For tests: ANDed into every key hash. Zero makes every key collide, so
// that only the key comparisons tell keys apart. Only the tests' build of
// the library has it.
inline std::uint64_t g_maskForTesting = ~std::uint64_t{0};
inline std::uint64_t Masked(std::uint64_t h) { return h & g_maskForTesting; }
#else
constexpr std::uint64_t Masked(std::uint64_t h) { return h; }
#endif

}  // namespace key_hash

// The hash of the values of `row` at `positions`, in that order.
inline std::uint64_t KeyHash(std::span<const std::string_view> row, const std::vector<std::uint32_t>& positions) {
  const std::uint64_t seed = key_hash::g_seed;
  std::uint64_t h = key_hash::Start(seed);
  for (std::uint32_t p : positions) h = key_hash::HashValue(h, row[p]);
  return key_hash::Masked(key_hash::Finish(h, seed));
}

// The seeded hash of byte strings in order: names, and the plain numbers that
// identify a step or an index (see BytesOf).
inline std::uint64_t HashOfBytes(std::initializer_list<std::string_view> parts) {
  const std::uint64_t seed = key_hash::g_seed;
  std::uint64_t h = key_hash::Start(seed);
  for (std::string_view part : parts) h = key_hash::HashValue(h, part);
  return key_hash::Finish(h, seed);
}

// The bytes of plain numbers, as HashOfBytes takes them.
template <class T>
std::string_view BytesOf(const T* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n * sizeof(T)};
}
template <class T>
std::string_view BytesOf(const std::vector<T>& v) {
  return BytesOf(v.data(), v.size());
}

// The hash of relation and column names in the maps that look them up.
struct NameHash {
  std::size_t operator()(std::string_view name) const { return static_cast<std::size_t>(HashOfBytes({name})); }
};
