// Rows cut from a buffer filled by reading the relation file.
#include "spill/line_stream.h"

#include <algorithm>
#include <cstring>

#include "relation/text.h"

namespace {
// Pages read are let go behind the stream this many bytes at a time.
constexpr std::uint64_t kLetGoBytes = std::uint64_t{4} << 20;
}  // namespace

LineStream::LineStream(const platform::InputBytes& file, RowRef from, RowRef to, std::size_t block)
    // The last line of the file may end without a line feed.
    : file_(file),
      to_(std::min<RowRef>(to, file.view().size())),
      read_(from),
      letGo_(from),
      start_(from),
      block_(block) {}

// Moves what is left to the buffer's front and reads on after it; false
// when nothing is left to read.
bool LineStream::Fill() {
  if (read_ >= to_) return false;
  const std::size_t left = end_ - at_;
  if (left > 0 && at_ > 0) std::memmove(buffer_.data(), buffer_.data() + at_, left);
  start_ += at_;
  at_ = 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block_, to_ - read_));
  if (buffer_.size() < left + n) buffer_.resize(std::max(left + n, 2 * buffer_.size()));
  file_.CopyOut(read_, buffer_.data() + left, n);
  read_ += n;
  // The next block comes from the disk while this one is cut.
  if (read_ < to_) file_.WillRead(read_, static_cast<std::size_t>(std::min<std::uint64_t>(block_, to_ - read_)));
  end_ = left + n;
  if (read_ - letGo_ >= kLetGoBytes || read_ >= to_) {
    file_.LetGo(letGo_, static_cast<std::size_t>(read_ - letGo_));
    letGo_ = read_;
  }
  return true;
}

bool LineStream::Next(RowRef& ref, std::vector<std::string_view>& out) {
  const std::size_t had = out.size();
  for (;;) {
    if (at_ == end_ && !Fill()) return false;
    const char* const begin = buffer_.data() + at_;
    const char* const end = buffer_.data() + end_;
    const char* const stop = CutValues(begin, end, out);
    // A line cut short by the buffer's end is cut again once the rest is read.
    if (stop == end && read_ < to_) {
      out.resize(had);
      if (!Fill()) return false;
      continue;
    }
    ref = start_ + at_;
    at_ = std::min(end_, static_cast<std::size_t>(stop - buffer_.data()) + 1);
    return true;
  }
}
