// The copy of the relation file that the output starts with: its chunks,
// each with its place in the output, and the writing of them by any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/progress.h"
#include "parallel/ordered_parts.h"
#include "parallel/workers.h"
#include "platform/platform.h"

// The copy of the relation file as the output holds it: each line with a
// line end of ours, then the added empty line. It comes in chunks that can
// be made and written in any order, each at its own offset, so that threads
// can write them between parts of rows; its size is known first, so that
// the rows can be written after it before it is all there.
class CopyOfInput {
 public:
  // Looks for CR LF line ends on the threads of `workers`, when given.
  CopyOfInput(std::string_view file, Workers* workers) : CopyOfInput(file, AsIs(file, workers)) {}
  // With `asIs` told: whether the file's bytes go as they are (AsIs()).
  // `readFrom`, when given, holds the file's bytes, read through its
  // descriptor rather than taken from the mapping where they go as they are.
  CopyOfInput(std::string_view file, bool asIs, const platform::InputBytes* readFrom = nullptr);
  // Whether every line of the file already ends as the output ends it; CR
  // LF is looked for on the threads of `workers`, when given, unless the
  // loader has seen whether a line ends in CR LF (`crLf`).
  static bool AsIs(std::string_view file, Workers* workers, std::optional<bool> crLf = std::nullopt);

  std::uint64_t Size() const { return size_; }
  // Chunks of the file's lines, and one more for the line ends after them.
  std::size_t Chunks() const { return starts_.size(); }

  // Chunk k's bytes, made in `buffer`, and where in the output they go. They
  // are copied into memory of ours even when they go as they are: the system
  // copies from a mapped file's pages several times slower than from plain
  // memory.
  std::uint64_t Chunk(std::size_t k, std::string& buffer) const;

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;
  struct Start {
    std::uint64_t in;   // where the chunk's lines start in the file
    std::uint64_t out;  // where its bytes go in the output
  };
  std::string_view file_;
  bool asIs_;
  const platform::InputBytes* readFrom_;
  std::vector<Start> starts_;
  std::uint64_t size_ = 0;
};

// Writes the chunks of the copy: in order where the file stands, or, in a
// Positioned() output, as chores that threads take between parts of rows.
class CopyWriter {
 public:
  CopyWriter(platform::OutputFile& out, const CopyOfInput& copy, unsigned threads, Progress* progress);

  // All of it, in order, on the calling thread.
  bool WriteAll();
  // One chunk, if the share of chunks taken is below `due` and a buffer is
  // free: a few buffers serve any number of threads.
  ordered_parts::ChoreDone Chore(double due);
  // Every chunk that no other thread has taken or takes meanwhile, on the
  // calling thread.
  void WriteLeft() {
    while (Chore(1.0) == ordered_parts::ChoreDone::kOne) {
    }
  }
  // No chunk is taken from now on; the ones being written are finished.
  void Stop() { next_ = copy_.Chunks(); }
  bool Good() const { return ok_; }
  // The bytes of the copy in the file so far.
  std::uint64_t Written() const { return written_.load(std::memory_order_relaxed); }

 private:
  bool Write(std::size_t k, std::string& buffer);

  static constexpr unsigned kMostBuffers = 4;
  struct alignas(64) Buffer {
    std::string bytes;
    std::atomic<bool> taken{false};
  };
  platform::OutputFile& out_;
  const CopyOfInput& copy_;
  std::vector<Buffer> buffers_;  // taken in turn by the threads
  Progress* progress_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> ok_{true};
  std::atomic<std::uint64_t> written_{0};
};
