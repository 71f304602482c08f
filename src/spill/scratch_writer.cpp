// Chunks appended to the scratch file in the order they are sent, by one thread.
#include "spill/scratch_writer.h"

#include <algorithm>
#include <utility>

#include "platform/platform.h"
#include "spill/partition_file.h"

ScratchWriter::ScratchWriter(platform::ScratchFile& file, std::size_t aheadBytes, bool ownThread)
    : file_(file), aheadBytes_(std::max<std::size_t>(1, aheadBytes)) {
  if (!ownThread) return;
  // The writer never takes the signals that end a run.
  platform::StartThread(thread_, [this] { Serve(); });
}

ScratchWriter::~ScratchWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ScratchWriter::Write(const std::string& bytes, std::uint64_t offset) {
  std::uint64_t at = 0;
  return file_.Append(bytes.data(), bytes.size(), at) && at == offset;
}

std::uint64_t ScratchWriter::Append(std::string& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!thread_.joinable()) {
    // One writer at a time, so that the offset told is the one written at.
    const std::uint64_t offset = end_;
    if (failed_ || !Write(bytes, offset)) failed_ = true;
    if (failed_) throw SpillFailed("cannot write the rows set aside to a temporary file");
    end_ += bytes.size();
    bytes.clear();
    return offset;
  }
  written_.wait(lock, [this] { return failed_ || pendingBytes_ < aheadBytes_; });
  if (failed_) throw SpillFailed("cannot write the rows set aside to a temporary file");
  const std::uint64_t offset = end_;
  end_ += bytes.size();
  pendingBytes_ += bytes.size();
  std::string room;
  if (!spares_.empty()) {
    room = std::move(spares_.back());
    spares_.pop_back();
  }
  queue_.push_back({std::move(bytes), offset});
  bytes = std::move(room);
  queued_.notify_one();
  return offset;
}

void ScratchWriter::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Pending chunk = std::move(queue_.front());
    queue_.pop_front();
    ++writing_;
    // After a failure the run ends: what is left is only given back.
    const bool skip = failed_;
    lock.unlock();
    const bool ok = skip || Write(chunk.bytes, chunk.offset);
    lock.lock();
    --writing_;
    if (!ok) failed_ = true;
    pendingBytes_ -= chunk.bytes.size();
    chunk.bytes.clear();
    spares_.push_back(std::move(chunk.bytes));
    written_.notify_all();
  }
}

void ScratchWriter::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  written_.wait(lock, [this] { return failed_ || (queue_.empty() && writing_ == 0); });
  // The next stage allocates memory of its own: what was kept for the
  // chunks' room is given back.
  std::vector<std::string>().swap(spares_);
  if (failed_) throw SpillFailed("cannot write the rows set aside to a temporary file");
}
