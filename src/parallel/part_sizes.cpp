// Parts sized by what earlier parts yielded.
#include "parallel/part_sizes.h"

#include <algorithm>

namespace ordered_parts {
namespace {

// A part flushes early from this many bytes on, however many threads wait.
constexpr std::size_t kMinFlush = std::size_t{64} << 10;
// Units in a part at most, so that parts stay many where rows yield little.
constexpr std::uint64_t kMostUnits = std::uint64_t{1} << 20;
// Bytes waiting a thread, and at most on any number of threads.
constexpr std::size_t kWaitingPerThread = std::size_t{1} << 20;
constexpr std::size_t kMostWaiting = std::size_t{16} << 20;

}  // namespace

PartSizes::PartSizes(const Cutting& cutting, std::size_t window)
    : cutting_(cutting), flushAt_(std::max(kMinFlush, cutting.waitingBytes / window)) {}

std::size_t PartSizes::WaitingBytes(const Cutting& cutting, unsigned threads) {
  return std::max(cutting.waitingBytes, std::min(kMostWaiting, kWaitingPerThread * threads));
}

std::size_t PartSizes::MostWindow(const Cutting& cutting) {
  return std::max<std::size_t>(2, cutting.waitingBytes / kMinFlush);
}

std::uint64_t PartSizes::Next() const {
  if (cutting_.fixedUnits > 0) return cutting_.fixedUnits;
  // Until a part has yielded a byte, the first size; after parts that
  // yielded nothing, the largest.
  if (bytesDone_ == 0) return std::max<std::uint64_t>(1, unitsDone_ > 0 ? kMostUnits : cutting_.firstUnits);
  const double perByte = static_cast<double>(unitsDone_) / static_cast<double>(bytesDone_);
  const double units = perByte * static_cast<double>(flushAt_ / 2);
  return static_cast<std::uint64_t>(std::clamp(units, 1.0, static_cast<double>(kMostUnits)));
}

double PartSizes::ShareDone() const {
  return static_cast<double>(unitsDone_) / static_cast<double>(std::max<std::uint64_t>(1, cutting_.units));
}

}  // namespace ordered_parts
