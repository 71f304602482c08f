// Buffers of the output written at their offsets on a thread of their own:
// the thread that fills them (the one committing the joined rows in order)
// goes on copying the next rows meanwhile, so that the file's one stream of
// writes never waits for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics/progress.h"
#include "platform/platform.h"

class Flusher {
 public:
  // Writes to a Positioned() output, with `buffers` buffers in all.
  Flusher(platform::OutputFile& out, unsigned buffers);
  // Waits for the writes handed over.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Whether the thread started; without it, Hand() writes at once.
  bool Started() const { return thread_.joinable(); }
  // Gives `buffer`'s first `n` bytes to be written at `offset`, and puts a
  // free buffer in its place, waiting for one if need be.
  void Hand(std::vector<char>& buffer, std::size_t n, std::uint64_t offset);
  // Waits until every write handed over is done; false when one failed
  // (the output then says why).
  bool Drain();
  // False once a write has failed.
  bool Good() const;

 private:
  struct Write {
    std::vector<char> bytes;
    std::size_t n;
    std::uint64_t offset;
  };
  void Serve();

  platform::OutputFile& out_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, freed_;
  std::deque<Write> queue_;
  std::vector<std::vector<char>> free_;
  unsigned inFlight_ = 0;  // taken from the queue, being written
  bool ok_ = true, stop_ = false;
  std::thread thread_;
};
