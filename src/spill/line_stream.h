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

class LineStream {
 public:
  // The rows of relation rows held as lines of `file` whose refs lie in
  // [from, to), both the refs of rows (or EndRef()), read `block` bytes at
  // a time.
  LineStream(const platform::InputBytes& file, RowRef from, RowRef to, std::size_t block = std::size_t{1} << 20);
  // Cuts the next row into `out` (appended) and sets `ref` to where its line
  // starts; false after the last. The values stay valid until the next call.
  bool Next(RowRef& ref, std::vector<std::string_view>& out);

 private:
  bool Fill();

  const platform::InputBytes& file_;
  RowRef to_;
  std::uint64_t read_;            // the file's offset of the buffer's end
  std::uint64_t letGo_;           // the pages before it are let go
  std::uint64_t start_;           // the file's offset of buffer_[0]
  std::size_t at_ = 0, end_ = 0;  // what is left to cut: buffer_[at_, end_)
  std::size_t block_;
  std::string buffer_;
};
