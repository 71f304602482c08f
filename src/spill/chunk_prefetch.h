// The chunks of a partition file read ahead, on other threads, in the order
// a reader of every partition at once wants them. Read one at a time when
// wanted, each waits on the disk; many reads in flight keep it busy while
// the reader takes the records of those already read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spill/partition_file.h"

class ChunkPrefetch {
 public:
  // Up to `ahead` chunks read and not yet taken, by `readers` threads of
  // its own (fewer when the system starts fewer).
  ChunkPrefetch(const PartitionFile& file, std::size_t ahead, unsigned readers);
  ~ChunkPrefetch();
  ChunkPrefetch(const ChunkPrefetch&) = delete;
  ChunkPrefetch& operator=(const ChunkPrefetch&) = delete;
  // The next chunk in PartitionFile::WantedOrder(), once read (here, when
  // no reader has taken it up): its bytes go to `out`, whose own take the
  // place of a later chunk's. Throws SpillFailed when a chunk could not be
  // read, or none is left.
  PartitionFile::ChunkOf Next(std::string& out);

 private:
  void Serve();

  const PartitionFile& file_;
  const std::vector<PartitionFile::ChunkOf> order_;
  std::vector<std::string> slots_;  // chunk i in slots_[i % size]
  std::vector<bool> ready_;
  std::size_t taken_ = 0;    // chunks handed on by Next()
  std::size_t claimed_ = 0;  // chunks that a reader took up
  bool stopping_ = false;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable read_, room_;
  std::vector<std::thread> threads_;
};
