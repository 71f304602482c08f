// The copy's chunks, and the writing of them.
#include "write/copy_of_input.h"

#include <algorithm>

#include "relation/text.h"

namespace {

// Whether a line of the file ends in CR LF, looked for on every thread.
bool HoldsCrLf(std::string_view file, Workers* workers) {
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  const std::size_t stretches = (file.size() + kStretch - 1) / kStretch;
  if (workers == nullptr || stretches <= 1) return file.find("\r\n") != std::string_view::npos;
  std::atomic<bool> found{false};
  workers->ForEach(stretches, [&](std::size_t k, unsigned) {
    // One byte more, for a CR LF across the end of the stretch.
    if (!found.load(std::memory_order_relaxed) &&
        file.substr(k * kStretch, kStretch + 1).find("\r\n") != std::string_view::npos)
      found = true;
  });
  return found;
}

}  // namespace

bool CopyOfInput::AsIs(std::string_view file, Workers* workers, std::optional<bool> crLf) {
  return platform::kLineEnd == "\n" && !(crLf ? *crLf : HoldsCrLf(file, workers));
}

CopyOfInput::CopyOfInput(std::string_view file, bool asIs, const platform::InputBytes* readFrom)
    : file_(file), asIs_(asIs), readFrom_(readFrom) {
  if (asIs_) {
    // Every line already ends as we would end it: the bytes go as they are.
    for (std::uint64_t at = 0; at < file.size(); at += kChunk) starts_.push_back({at, at});
    starts_.push_back({file.size(), file.size()});
    size_ = file.size() + (!file.empty() && file.back() != '\n' ? 1 : 0) + 1;
    return;
  }
  std::uint64_t out = 0, chunkStart = 0;
  starts_.push_back({0, 0});
  for (std::size_t pos = 0; pos < file.size();) {
    const Line line = LineAt(file, pos);
    out += line.text.size() + platform::kLineEnd.size();
    pos = line.next;
    if (pos - chunkStart >= kChunk && pos < file.size()) starts_.push_back({chunkStart = pos, out});
  }
  starts_.push_back({file.size(), out});
  size_ = out + platform::kLineEnd.size();
}

std::uint64_t CopyOfInput::Chunk(std::size_t k, std::string& buffer) const {
  buffer.clear();
  const Start from = starts_[k];
  if (k + 1 == starts_.size()) {  // the end: a line end for a last line without one, the added empty line
    if (asIs_ && !file_.empty() && file_.back() != '\n') buffer += platform::kLineEnd;
    buffer += platform::kLineEnd;
    return from.out;
  }
  const std::uint64_t to = starts_[k + 1].in;
  if (asIs_ && readFrom_ != nullptr) {
    buffer.resize(to - from.in);
    readFrom_->CopyOut(from.in, buffer.data(), buffer.size());
    // The next chunk comes from the disk while this one is written.
    readFrom_->WillRead(to, buffer.size());
    return from.out;
  }
  if (asIs_) {
    buffer.assign(file_.substr(from.in, to - from.in));
    return from.out;
  }
  for (std::size_t pos = from.in; pos < to;) {
    const Line line = LineAt(file_, pos);
    buffer.append(line.text).append(platform::kLineEnd);
    pos = line.next;
  }
  return from.out;
}

CopyWriter::CopyWriter(platform::OutputFile& out, const CopyOfInput& copy, unsigned threads, Progress* progress)
    : out_(out), copy_(copy), buffers_(std::clamp(threads, 1u, kMostBuffers)), progress_(progress) {}

bool CopyWriter::WriteAll() {
  for (std::size_t k = 0; k < copy_.Chunks(); ++k)
    if (!Write(k, buffers_[0].bytes)) return false;
  return true;
}

ordered_parts::ChoreDone CopyWriter::Chore(double due) {
  const std::size_t chunks = copy_.Chunks();
  if (next_.load() >= chunks) return ordered_parts::ChoreDone::kNoneLeft;
  Buffer* buffer = nullptr;
  for (Buffer& b : buffers_)
    if (!b.taken.exchange(true)) {
      buffer = &b;
      break;
    }
  if (buffer == nullptr) return ordered_parts::ChoreDone::kNotDue;
  // Given back however the chore ends, a failure (no memory) included.
  struct Release {
    std::atomic<bool>& taken;
    ~Release() { taken = false; }
  } release{buffer->taken};
  ordered_parts::ChoreDone done = ordered_parts::ChoreDone::kOne;
  std::size_t k = next_.load();
  do {
    if (k >= chunks)
      done = ordered_parts::ChoreDone::kNoneLeft;
    else if (static_cast<double>(k) >= due * static_cast<double>(chunks))
      done = ordered_parts::ChoreDone::kNotDue;
    if (done != ordered_parts::ChoreDone::kOne) break;
  } while (!next_.compare_exchange_weak(k, k + 1));
  if (done == ordered_parts::ChoreDone::kOne && !Write(k, buffer->bytes)) {
    next_ = chunks;  // nothing more: the run fails
    done = ordered_parts::ChoreDone::kNoneLeft;
  }
  return done;
}

bool CopyWriter::Write(std::size_t k, std::string& buffer) {
  const std::uint64_t at = copy_.Chunk(k, buffer);
  const bool ok =
      out_.Positioned() ? out_.WriteAt(at, buffer.data(), buffer.size()) : out_.Write(buffer.data(), buffer.size());
  if (!ok) ok_ = false;
  if (!ok) return false;
  written_.fetch_add(buffer.size(), std::memory_order_relaxed);
  if (progress_ != nullptr) progress_->Add(0, buffer.size());
  return true;
}
