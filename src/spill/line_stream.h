// The rows of a stretch of a relation file, read from start to end through
// a buffer of their own rather than through the file's mapping. Under a
// memory limit smaller than the file, threads that each fault the mapping's
// pages in reclaim each other's and wait on the mapping's locks; reads into
// buffers of their own take no fault, and the pages they pass through are
// let go behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "relation/rows.h"
#include "spill/blocks_ahead.h"

class LineStream {
 public:
  // The rows of relation rows held as lines of `file` whose refs lie in
  // [from, to), both the refs of rows (or EndRef()), read `block` bytes at
  // a time, on a thread of their own with `readAhead` (BlocksAhead).
  LineStream(const platform::InputBytes& file, RowRef from, RowRef to, bool readAhead,
             std::size_t block = std::size_t{1} << 20);
  // Cuts the next row into `out` (appended) and sets `ref` to where its line
  // starts; false after the last. The values stay valid until the next call.
  bool Next(RowRef& ref, std::vector<std::string_view>& out);

 private:
  bool NextBlock();
  // Cuts the line that starts at at_ and runs past the block's end.
  void CutAcross(std::vector<std::string_view>& out);

  BlocksAhead blocks_;
  bool more_ = true;              // blocks are left to read
  std::uint64_t start_;           // the file's offset of block_[0]
  std::size_t at_ = 0, end_ = 0;  // what is left to cut: block_[at_, end_)
  std::string block_;
  std::string across_;  // a line that runs from one block into the next
};
