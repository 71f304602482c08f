// What a run needs of the system when its relations do not fit in memory:
// how much memory it may use, and files for the rows it sets aside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform {

// The least of the limits on the memory this process may use: its memory
// cgroup's (and its parents'), half its address space's, the machine's. Zero
// when none can be read.
std::uint64_t MemoryLimit();

// A file of the run's own, with no name from the start (Linux: O_TMPFILE),
// so that nothing of it is left however the process ends. Its pages leave
// the memory as the file is written and once they are read: in a memory
// limit they would otherwise crowd out the rows being joined, and dirty
// pages are slow to reclaim. Written at its end, read at any
// offset. Where no such file can be made (Windows, a file system without
// unnamed files), Open() fails and the run keeps its rows in memory.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Opens a new file in the folder of `besidePath`, else in TMPDIR, else
  // in /tmp, else in /var/tmp, taking a folder held in memory (tmpfs) only
  // when none on a disk takes one; false when none of them does.
  bool Open(const std::string& besidePath);
  // Appends all n bytes at the file's end, whose offset `at` gets; false
  // on any failure (a full disk). Threads may append at once.
  bool Append(const char* p, std::size_t n, std::uint64_t& at);
  // Reads n bytes at `offset`; false unless all of them were read.
  bool ReadAt(std::uint64_t offset, char* p, std::size_t n) const;
  // Asks the system to start reading n bytes at `offset`, which a ReadAt()
  // will soon want: a hint, which changes nothing but speed.
  void WillRead(std::uint64_t offset, std::size_t n) const;

 private:
  int fd_ = -1;
  std::mutex appending_;
  std::uint64_t size_ = 0;
  std::uint64_t handedOn_ = 0;  // the bytes before this are on their way to the disk
  std::uint64_t dropped_ = 0;   // and those before this out of the memory
};

}  // namespace platform
