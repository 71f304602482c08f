// How a range of units is cut into parts: each part sized by what earlier
// parts yielded per unit, so that each yields about the same number of bytes
// (a few left rows that join thousands of rows make a part as much as many
// that join one), and how many parts may wait for their turn at once, so that
// what waits stays bounded in bytes whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ordered_parts {

// How the units are cut and how much a part may hold.
struct Cutting {
  std::uint64_t units = 0;                          // the work is [0, units)
  std::uint64_t firstUnits = 1;                     // the size of the first parts, before any has yielded
  std::uint64_t fixedUnits = 0;                     // when not 0: every part this size (for tests)
  std::size_t waitingBytes = std::size_t{4} << 20;  // what all parts waiting for their turn may hold together, at least
};

// The sizes of the parts of one run, from what the parts done so far
// yielded. Not thread-safe: the scheduler calls it under its lock.
class PartSizes {
 public:
  // `window`: the parts that may be cut and not yet committed at once.
  PartSizes(const Cutting& cutting, std::size_t window);

  // What the parts waiting for their turn may hold together on `threads`
  // threads: more threads share more bytes, within a bound, so that their
  // parts stay as large as on a few threads and they do not all wait on
  // the one that commits.
  static std::size_t WaitingBytes(const Cutting& cutting, unsigned threads);

  // The most parts that may wait at once: the bytes waiting at the smallest
  // flush.
  static std::size_t MostWindow(const Cutting& cutting);

  // A part flushes what it holds from this many bytes on.
  std::size_t FlushAt() const { return flushAt_; }
  // Units for the next part: what is expected to yield half a flush.
  std::uint64_t Next() const;
  // A part of `units` units was done and yielded `bytes` bytes.
  void Done(std::uint64_t units, std::size_t bytes) {
    unitsDone_ += units;
    bytesDone_ += bytes;
  }
  // The share of all units done so far, from 0 to 1.
  double ShareDone() const;

 private:
  const Cutting cutting_;
  const std::size_t flushAt_;
  std::uint64_t unitsDone_ = 0;  // units of the parts done
  std::uint64_t bytesDone_ = 0;  // what they yielded
};

}  // namespace ordered_parts
