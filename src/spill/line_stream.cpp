// Rows cut from a buffer filled by reading the relation file.
#include "spill/line_stream.h"

#include <algorithm>
#include <cstring>

#include "relation/text.h"

LineStream::LineStream(const platform::InputBytes& file, RowRef from, RowRef to, bool readAhead, std::size_t block)
    // The last line of the file may end without a line feed.
    : blocks_(file, from, std::min<RowRef>(to, file.view().size()), block, readAhead), start_(from) {}

// The next block in place of the one cut; false when none is left.
bool LineStream::NextBlock() {
  if (!more_) return false;
  start_ += end_;
  at_ = 0;
  end_ = blocks_.Next(block_);
  more_ = end_ > 0;
  return more_;
}

// The line's bytes, from one block to the next until its line feed (or the
// stretch's end: the file's last line, with no line feed), gathered in a
// buffer of their own and cut there.
void LineStream::CutAcross(std::vector<std::string_view>& out) {
  across_.assign(block_, at_, end_ - at_);
  at_ = end_;
  while (NextBlock()) {
    const void* lf = std::memchr(block_.data(), '\n', end_);
    const std::size_t taken =
        lf == nullptr ? end_ : static_cast<std::size_t>(static_cast<const char*>(lf) - block_.data()) + 1;
    across_.append(block_, 0, taken);
    at_ = taken;
    if (lf != nullptr) break;
  }
  CutValues(across_.data(), across_.data() + across_.size(), out);
}

bool LineStream::Next(RowRef& ref, std::vector<std::string_view>& out) {
  if (at_ == end_ && !NextBlock()) return false;
  const char* const begin = block_.data() + at_;
  const char* const end = block_.data() + end_;
  ref = start_ + at_;
  const std::size_t had = out.size();
  const char* const stop = CutValues(begin, end, out);
  // A line cut short by the block's end is cut again once the rest is read.
  if (stop == end && more_) {
    out.resize(had);
    CutAcross(out);
    return true;
  }
  at_ = std::min(end_, static_cast<std::size_t>(stop - block_.data()) + 1);
  return true;
}
