// Chunks of records appended to the scratch file on a thread of its own, so
// that the threads that split and join the rows go on while the system takes
// their bytes: under a memory limit every page written is a page the writer
// first reclaims, and that time is the writing thread's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scratch.h"

class ScratchWriter {
 public:
  // Holds up to `aheadBytes` of chunks not yet written, about; writes each
  // where it is appended when `ownThread` is false or no thread can be had.
  ScratchWriter(platform::ScratchFile& file, std::size_t aheadBytes, bool ownThread);
  // Chunks still waiting are not written: the run has failed.
  ~ScratchWriter();
  ScratchWriter(const ScratchWriter&) = delete;
  ScratchWriter& operator=(const ScratchWriter&) = delete;

  // Sends `bytes` to the end of the file and returns where they go there;
  // `bytes` comes back empty, with the room of a chunk already written.
  // Waits while too many bytes are on their way. Throws SpillFailed once a
  // write has failed.
  std::uint64_t Append(std::string& bytes);
  // Waits until every chunk sent is in the file and gives back the memory
  // kept for later chunks; throws SpillFailed when one could not be written.
  void Drain();
  const platform::ScratchFile& File() const { return file_; }

 private:
  struct Pending {
    std::string bytes;
    std::uint64_t offset;
  };
  void Serve();
  // Writes one chunk; false when the file did not take it where it was told.
  bool Write(const std::string& bytes, std::uint64_t offset);

  platform::ScratchFile& file_;
  const std::size_t aheadBytes_;
  std::mutex mutex_;
  std::condition_variable queued_, written_;
  std::deque<Pending> queue_;
  std::vector<std::string> spares_;  // chunks written, kept for their room
  std::size_t pendingBytes_ = 0;     // queued or being written
  std::size_t writing_ = 0;          // chunks being written
  std::uint64_t end_ = 0;            // the file's size once every chunk sent is in it
  bool failed_ = false, stopping_ = false;
  std::thread thread_;
};
