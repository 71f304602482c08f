// Rows cut from a buffer filled by reading the relation file.
#include "spill/line_stream.h"

#include <algorithm>
#include <cstring>

#include "relation/text.h"

LineStream::LineStream(const platform::InputBytes& file, RowRef from, RowRef to, bool readAhead, std::size_t block)
    // The last line of the file may end without a line feed.
    : blocks_(file, from, std::min<RowRef>(to, file.view().size()), block, readAhead), start_(from) {}

// Moves what is left to the buffer's front and reads the next block after
// it; false when nothing is left to read.
bool LineStream::Fill() {
  if (!more_) return false;
  const std::size_t left = end_ - at_;
  if (left > 0 && at_ > 0) std::memmove(buffer_.data(), buffer_.data() + at_, left);
  start_ += at_;
  at_ = 0;
  if (buffer_.size() < left + blocks_.block()) buffer_.resize(std::max(left + blocks_.block(), 2 * buffer_.size()));
  const std::size_t n = blocks_.Next(buffer_.data() + left);
  end_ = left + n;
  more_ = n > 0;
  return more_;
}

bool LineStream::Next(RowRef& ref, std::vector<std::string_view>& out) {
  const std::size_t had = out.size();
  for (;;) {
    if (at_ == end_ && !Fill()) return false;
    const char* const begin = buffer_.data() + at_;
    const char* const end = buffer_.data() + end_;
    const char* const stop = CutValues(begin, end, out);
    // A line cut short by the buffer's end is cut again once the rest is
    // read; at the stretch's end it is the file's last, with no line feed.
    if (stop == end && more_) {
      out.resize(had);
      if (Fill()) continue;
      CutValues(buffer_.data() + at_, buffer_.data() + end_, out);
      ref = start_ + at_;
      at_ = end_;
      return true;
    }
    ref = start_ + at_;
    at_ = std::min(end_, static_cast<std::size_t>(stop - buffer_.data()) + 1);
    return true;
  }
}
