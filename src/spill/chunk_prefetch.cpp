// Chunks read ahead into a ring of slots.
#include "spill/chunk_prefetch.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"

ChunkPrefetch::ChunkPrefetch(const PartitionFile& file, std::size_t ahead, unsigned readers)
    : file_(file), order_(file.WantedOrder()), slots_(std::max<std::size_t>(1, ahead)), ready_(slots_.size()) {
  // The readers never take the signals that end a run; without them, each
  // chunk is read when it is wanted.
  struct Start {
    ChunkPrefetch* self;
    unsigned readers;
  } start{this, readers};
  platform::WithInterruptsBlocked(
      [](void* context) {
        const auto& s = *static_cast<Start*>(context);
        try {
          for (unsigned i = 0; i < s.readers; ++i) s.self->threads_.emplace_back([self = s.self] { self->Serve(); });
        } catch (...) {
        }
      },
      &start);
}

ChunkPrefetch::~ChunkPrefetch() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void ChunkPrefetch::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    room_.wait(lock, [this] { return stopping_ || claimed_ == order_.size() || claimed_ < taken_ + slots_.size(); });
    if (stopping_ || claimed_ == order_.size()) return;
    const std::size_t i = claimed_++;
    std::string& slot = slots_[i % slots_.size()];
    lock.unlock();
    // The slot is this thread's until it is marked ready: Next() waits for
    // it, and no other reader claims it before it is taken.
    std::exception_ptr error;
    try {
      file_.ReadChunk(order_[i], slot);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error && !error_) error_ = error;
    ready_[i % slots_.size()] = true;
    read_.notify_all();
  }
}

PartitionFile::ChunkOf ChunkPrefetch::Next(std::string& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_ == order_.size()) throw SpillFailed("the rows set aside ended early");
  if (claimed_ == taken_) {
    // No reader has got to it (or none runs): read it here.
    const PartitionFile::ChunkOf c = order_[claimed_++];
    lock.unlock();
    file_.ReadChunk(c, out);
    lock.lock();
    ++taken_;
    room_.notify_one();
    return c;
  }
  const std::size_t at = taken_ % slots_.size();
  read_.wait(lock, [&] { return ready_[at] || error_; });
  if (error_) std::rethrow_exception(error_);
  out.swap(slots_[at]);
  ready_[at] = false;
  const PartitionFile::ChunkOf c = order_[taken_++];
  room_.notify_one();
  return c;
}
