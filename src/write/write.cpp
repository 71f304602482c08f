// The writer: the copy of the relation file, one added empty line, and the
// joined relation under the name result, through one large buffer.
#include "write/write.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/ordered_parts.h"
#include "platform/platform.h"
#include "relation/text.h"

namespace {

// A row as a line of the output: its values joined by commas, and a line
// end. RowLength() tells how many bytes PutRow() writes at p.
std::size_t RowLength(Values row) {
  std::size_t length = row.size() - 1 + platform::kLineEnd.size();
  for (std::string_view v : row) length += v.size();
  return length;
}
// Copies a value of n bytes to p. Most values are short, and a call of
// memcpy for each would cost more than the copy: up to sixteen bytes go as
// two loads and two stores that may overlap, and never read past the value.
inline void PutValue(char* p, const char* v, std::size_t n) {
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, v, 8);
    std::memcpy(&b, v + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, v, 4);
    std::memcpy(&b, v + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) p[i] = v[i];
  } else {
    std::memcpy(p, v, n);
  }
}

void PutRow(char* p, Values row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) *p++ = ',';
    PutValue(p, row[i].data(), row[i].size());
    p += row[i].size();
  }
  PutValue(p, platform::kLineEnd.data(), platform::kLineEnd.size());
}

// The formatted rows of a part. It keeps its memory from part to part, and
// grows without filling what it adds, which the rows then write.
class PartBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  std::size_t rows() const { return rows_; }
  void clear() { size_ = rows_ = 0; }
  // The unit of the walk that the rows held reach: every row before it is
  // in them or in what was committed of the part before.
  std::uint64_t walked() const { return walked_; }
  void SetWalked(std::uint64_t unit) { walked_ = unit; }
  // A row without values leaves no line at all.
  void AppendRow(Values row) {
    ++rows_;
    if (row.empty()) return;
    const std::size_t length = RowLength(row);
    if (capacity_ - size_ < length) Grow(size_ + length);
    PutRow(data_.get() + size_, row);
    size_ += length;
  }

 private:
  void Grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, 2 * capacity_);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0, rows_ = 0;
  std::uint64_t walked_ = 0;
};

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

// The copy of the relation file as the output holds it: each line with a
// line end of ours, then the added empty line. It comes in chunks that can
// be made and written in any order, each at its own offset, so that threads
// can write them between parts of rows; its size is known first, so that
// the rows can be written after it before it is all there.
class CopyOfInput {
 public:
  // `readFrom`, when given, holds the file's bytes, read rather than taken
  // from the mapping wherever they go as they are.
  CopyOfInput(std::string_view file, Workers* workers, std::optional<bool> crLf,
              const platform::InputBytes* readFrom = nullptr)
      : file_(file),
        asIs_(platform::kLineEnd == "\n" && !(crLf ? *crLf : HoldsCrLf(file, workers))),
        readFrom_(readFrom) {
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

  std::uint64_t Size() const { return size_; }
  // Chunks of the file's lines, and one more for the line ends after them.
  std::size_t Chunks() const { return starts_.size(); }

  // Chunk k's bytes, made in `buffer`, and where in the output they go. They
  // are copied into memory of ours even when they go as they are: the system
  // copies from a mapped file's pages several times slower than from plain
  // memory.
  std::uint64_t Chunk(std::size_t k, std::string& buffer) const {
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

// Writes through one large buffer, so that the file gets few, big writes:
// from where the file stands, or, in a Positioned() output, from `at` on.
class BufferedWriter {
 public:
  BufferedWriter(platform::OutputFile& out, std::uint64_t at, Progress* progress)
      : out_(out), at_(at), buffer_(kBufferSize), progress_(progress) {}

  void Write(std::string_view s) {
    if (s.empty()) return;  // a part of rows without values has no bytes, nor any place for them
    if (s.size() > buffer_.size() - length_) {
      Flush();
      if (s.size() >= buffer_.size()) {
        Put(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buffer_.data() + length_, s.data(), s.size());
    length_ += s.size();
  }

  void EndLine() { Write(platform::kLineEnd); }
  // False once a write has failed: nothing more reaches the file.
  bool Good() const { return ok_; }
  // Rows written as bytes of their own through Write().
  void AddRows(std::size_t rows) { rows_ += rows; }

  void WriteHeader(const std::vector<std::string>& columns) {
    Write("result(");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) Write(", ");
      Write(columns[i]);
    }
    Write(")");
    EndLine();
  }

  void WriteRow(Values row) {
    ++rows_;
    // A row without values leaves no line at all.
    if (row.empty()) return;
    const std::size_t length = RowLength(row);
    if (length <= buffer_.size() - length_) {
      PutRow(buffer_.data() + length_, row);
      length_ += length;
      return;
    }
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) Write(",");
      Write(row[i]);
    }
    EndLine();
  }

  void Flush() {
    if (length_ > 0)
      Put(buffer_.data(), length_);
    else
      Report(0);  // rows without values leave no bytes, and are rows all the same
    length_ = 0;
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  void Put(const char* p, std::size_t n) {
    if (!ok_) return;
    ok_ = out_.Positioned() ? out_.WriteAt(at_, p, n) : out_.Write(p, n);
    at_ += n;
    Report(n);
  }

  // Tells the progress the rows and bytes written since it was last told:
  // once a buffer, not once a row.
  void Report(std::size_t bytes) {
    if (progress_ == nullptr) return;
    progress_->Add(rows_ - reportedRows_, bytes);
    reportedRows_ = rows_;
  }

  platform::OutputFile& out_;
  std::uint64_t at_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
  bool ok_ = true;
  Progress* progress_;
  std::size_t rows_ = 0, reportedRows_ = 0;
};

// Ends the walk over the joined rows once the file cannot take them (a full
// disk), instead of producing the rest of a result that is never written.
struct StopWriting {};

}  // namespace

bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            ProduceRows rows, platform::Failure* failure) {
  const auto produce = [&rows](std::uint64_t, std::uint64_t, unsigned, EmitRow emit) { rows(emit); };
  return Fileba(relationFile, outputPath, columns, RowParts{{1, 1, 0}, 1, nullptr, produce}, failure);
}

namespace {

// One thread finds the rows and writes them straight into the buffer.
// The walk is cut into this many slices at most, so that the progress line
// can tell how far it is.
constexpr std::uint64_t kSlicesAlone = 1024;

bool WriteRowsAlone(BufferedWriter& writer, const RowParts& parts) {
  const ordered_parts::Cutting& c = parts.cutting;
  const std::uint64_t size = c.fixedUnits > 0 ? c.fixedUnits : std::max<std::uint64_t>(1, c.units / kSlicesAlone);
  try {
    for (std::uint64_t begin = 0; begin < c.units; begin += size) {
      const std::uint64_t end = std::min(c.units, begin + size);
      parts.produce(begin, end, 0, [&writer](Values row) {
        writer.WriteRow(row);
        if (!writer.Good()) throw StopWriting{};
      });
      if (parts.progress != nullptr) parts.progress->Walked(end);
    }
  } catch (const StopWriting&) {
    return false;
  }
  return true;
}

// Writes the chunks of the copy: in order where the file stands, or, in a
// Positioned() output, as chores that threads take between parts of rows.
class CopyWriter {
 public:
  CopyWriter(platform::OutputFile& out, const CopyOfInput& copy, unsigned threads, Progress* progress)
      : out_(out), copy_(copy), buffers_(std::clamp(threads, 1u, kMostBuffers)), progress_(progress) {}

  // All of it, in order, on the calling thread.
  bool WriteAll() {
    for (std::size_t k = 0; k < copy_.Chunks(); ++k)
      if (!Write(k, buffers_[0].bytes)) return false;
    return true;
  }
  // One chunk, if the share of chunks taken is below `due` and a buffer is
  // free: a few buffers serve any number of threads.
  ordered_parts::ChoreDone Chore(double due) {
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
  bool Good() const { return ok_; }

 private:
  bool Write(std::size_t k, std::string& buffer) {
    const std::uint64_t at = copy_.Chunk(k, buffer);
    const bool ok =
        out_.Positioned() ? out_.WriteAt(at, buffer.data(), buffer.size()) : out_.Write(buffer.data(), buffer.size());
    if (!ok) ok_ = false;
    if (ok && progress_ != nullptr) progress_->Add(0, buffer.size());
    return ok;
  }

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
};

// Threads find and format the rows of the parts, and commit them in order to
// the writer; in a Positioned() output they write the copy between them.
bool WriteRowsInParts(BufferedWriter& writer, const RowParts& parts, CopyWriter* copy) {
  const auto work = [&parts](std::uint64_t begin, std::uint64_t end, unsigned worker, PartBytes& bytes,
                             ordered_parts::Flush<PartBytes> flush, std::size_t flushAt) {
    bytes.clear();
    bytes.SetWalked(begin);
    std::size_t flushed = 0;
    parts.produce(begin, end, worker, [&](Values row) {
      bytes.AppendRow(row);
      if (bytes.size() < flushAt) return;
      flushed += bytes.size();
      if (!flush(bytes)) throw StopWriting{};
      bytes.clear();
    });
    bytes.SetWalked(end);
    return flushed + bytes.size();
  };
  const auto commit = [&writer, copy, &parts](PartBytes& bytes) {
    if (parts.progress != nullptr) parts.progress->Walked(bytes.walked());
    writer.AddRows(bytes.rows());
    writer.Write(bytes.view());
    return writer.Good() && (copy == nullptr || copy->Good());
  };
  try {
    if (copy == nullptr)
      return ordered_parts::RunInOrder<PartBytes>(*parts.workers, parts.threads, parts.cutting, work, commit);
    return ordered_parts::RunInOrder<PartBytes>(*parts.workers, parts.threads, parts.cutting, work, commit,
                                                [copy](unsigned, double due) { return copy->Chore(due); });
  } catch (const StopWriting&) {
    return false;
  }
}

// False, with the reason in `failure`, when the output's file system
// certainly cannot take `bytes` more.
bool RoomFor(const platform::OutputFile& out, std::uint64_t bytes, const char* outputPath, platform::Failure* failure) {
  const std::optional<std::uint64_t> free = out.FreeBytes();
  if (!free || *free >= bytes) return true;
  if (failure != nullptr) {
    char needed[32], left[32];
    PutSize(needed, sizeof needed, static_cast<double>(bytes));
    PutSize(left, sizeof left, static_cast<double>(*free));
    *failure = {outputPath, "the output needs at least " + std::to_string(bytes) + " bytes (" + needed +
                                "), but its file system has " + std::to_string(*free) + " bytes free (" + left +
                                "); nothing was written"};
  }
  return false;
}

}  // namespace

bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            const RowParts& parts, platform::Failure* failure) {
  platform::OutputFile out;
  // The OutputFile knows why it failed; it removes its temporary file itself.
  const auto failed = [&] {
    if (failure != nullptr) *failure = out.failure();
    return false;
  };
  if (!out.Open(outputPath)) return failed();
  const CopyOfInput copy(relationFile, parts.workers, parts.crLf, parts.readCopy ? parts.input : nullptr);
  const std::uint64_t least = copy.Size() + std::min(parts.leastRowBytes, UINT64_MAX - copy.Size());
  if (parts.leastRowBytes > 0 && !RoomFor(out, least, outputPath, failure)) return false;
  const bool threaded = parts.threads > 1 && parts.workers != nullptr;
  CopyWriter copyWriter(out, copy, threaded ? parts.threads : 1, parts.progress);
  // The rows go after the copy. Where the output cannot be written out of
  // order, or one thread does everything, the copy goes first.
  const bool asChores = threaded && out.Positioned();
  if (!asChores && !copyWriter.WriteAll()) return failed();
  // A line overwriting itself on the terminal that the output goes to would
  // be written into the output's lines.
  if (parts.progress != nullptr && out.IsTerminal()) parts.progress->Finish();
  if (parts.progress != nullptr) parts.progress->Units(parts.cutting.units);
  BufferedWriter writer(out, copy.Size(), parts.progress);
  writer.WriteHeader(columns);
  const bool written =
      threaded ? WriteRowsInParts(writer, parts, asChores ? &copyWriter : nullptr) : WriteRowsAlone(writer, parts);
  writer.Flush();
  const auto inputChanged = [&] {
    if (parts.input == nullptr || parts.input->Unchanged(failure)) return false;
    if (failure != nullptr) failure->ofInput = true;
    return true;
  };
  if (!written || !writer.Good() || !copyWriter.Good()) {
    // A long value is written straight from the relation file's bytes; cut
    // short under it, the write fails with no bus error, and the file is
    // the reason.
    if (parts.input != nullptr && parts.input->SeenChanged() && inputChanged()) return false;
    return failed();
  }
  // Every byte of the relation file was read: the copy and the rows come
  // from one version of it, or the output does not go in place.
  if (inputChanged()) return false;
  if (!out.Commit()) return failed();
  // Once the file is in place, what could not be done is told too.
  if (failure != nullptr) *failure = out.warning();
  return true;
}

bool Fileba(std::string_view relationFile, const char* outputPath, const egyrel& result) {
  return Fileba(relationFile, outputPath, result.columns, [&result](EmitRow emit) {
    std::vector<std::string_view> row;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
      row.clear();
      result.rows.AppendValues(i, row);
      emit(row);
    }
  });
}
