// The writing thread of the output's buffers.
#include "write/flusher.h"

#include <utility>

Flusher::Flusher(platform::OutputFile& out, unsigned buffers) : out_(out) {
  for (unsigned i = 1; i < buffers; ++i) free_.emplace_back();
  // The thread never takes the signals that end a run; without it, the
  // buffers are written where they are handed over.
  platform::StartThread(thread_, [this] { Serve(); });
}

Flusher::~Flusher() {
  Drain();
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Flusher::Hand(std::vector<char>& buffer, std::size_t n, std::uint64_t offset) {
  if (!Started()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ok_ && !out_.WriteAt(offset, buffer.data(), n)) ok_ = false;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t size = buffer.size();
  queue_.push_back({std::move(buffer), n, offset});
  wake_.notify_one();
  freed_.wait(lock, [this] { return !free_.empty(); });
  buffer = std::move(free_.back());
  free_.pop_back();
  lock.unlock();
  // A buffer of the start has no memory yet: it gets the size of the one given.
  if (buffer.size() < size) buffer.resize(size);
}

bool Flusher::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return queue_.empty() && inFlight_ == 0; });
  return ok_;
}

bool Flusher::Good() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ok_;
}

void Flusher::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Write w = std::move(queue_.front());
    queue_.pop_front();
    ++inFlight_;
    const bool skip = !ok_;  // after a failure, nothing more reaches the file
    lock.unlock();
    const bool written = skip || out_.WriteAt(w.offset, w.bytes.data(), w.n);
    lock.lock();
    if (!written) ok_ = false;
    --inFlight_;
    free_.push_back(std::move(w.bytes));
    freed_.notify_all();
  }
}
