// Blocks of the relation file read into two slots, one ahead.
#include "spill/blocks_ahead.h"

#include <algorithm>

BlocksAhead::BlocksAhead(const platform::InputBytes& file, std::uint64_t from, std::uint64_t to, std::size_t block,
                         bool ownThread)
    : file_(file),
      from_(from),
      to_(std::max(from, to)),
      block_(std::max<std::size_t>(1, block)),
      count_(static_cast<std::size_t>((to_ - from_ + block_ - 1) / block_)),
      behind_(&file, from) {
  if (!ownThread || count_ < 2) return;
  for (std::string& s : slots_) s.resize(block_);
  // The reader never takes the signals that end a run.
  platform::StartThread(thread_, [this] { Serve(); });
}

BlocksAhead::~BlocksAhead() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Reads block k to p, asks for the next one, and lets the pages behind go.
std::size_t BlocksAhead::Read(std::size_t k, char* p) {
  const std::uint64_t at = from_ + static_cast<std::uint64_t>(k) * block_;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_, to_ - at));
  file_.CopyOut(at, p, n);
  if (at + n < to_) file_.WillRead(at + n, static_cast<std::size_t>(std::min<std::uint64_t>(block_, to_ - at - n)));
  behind_.At(at + n, at + n == to_);
  return n;
}

void BlocksAhead::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    room_.wait(lock, [this] { return stopping_ || claimed_ == count_ || claimed_ < taken_ + kSlots; });
    if (stopping_ || claimed_ == count_) return;
    const std::size_t k = claimed_++;
    lock.unlock();
    // The slot is this thread's until it is marked ready; it may be the
    // memory of a block handed over, of any size.
    std::string& slot = slots_[k % kSlots];
    if (slot.size() < block_) slot.resize(block_);
    const std::size_t n = Read(k, slot.data());
    lock.lock();
    sizes_[k % kSlots] = n;
    ready_[k % kSlots] = true;
    read_.notify_one();
  }
}

std::size_t BlocksAhead::Next(std::string& bytes) {
  if (!thread_.joinable()) {
    if (taken_ == count_) return 0;
    if (bytes.size() < block_) bytes.resize(block_);
    return Read(taken_++, bytes.data());
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ == count_) return 0;
  const std::size_t slot = taken_ % kSlots;
  read_.wait(lock, [&] { return ready_[slot]; });
  const std::size_t n = sizes_[slot];
  bytes.swap(slots_[slot]);
  ready_[slot] = false;
  ++taken_;
  room_.notify_one();
  return n;
}
