// The writer: the copy of the relation file, one added empty line, and the
// joined relation under the name result, through one large buffer.
#include "write.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "ordered_parts.h"
#include "platform.h"
#include "text.h"

namespace {

// A row as a line of the output: its values joined by commas, and a line
// end. RowLength() tells how many bytes PutRow() writes at p.
std::size_t RowLength(Values row) {
  std::size_t length = row.size() - 1 + platform::kLineEnd.size();
  for (std::string_view v : row) length += v.size();
  return length;
}
void PutRow(char* p, Values row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) *p++ = ',';
    std::memcpy(p, row[i].data(), row[i].size());
    p += row[i].size();
  }
  std::memcpy(p, platform::kLineEnd.data(), platform::kLineEnd.size());
}

// The formatted rows of a part. It keeps its memory from part to part, and
// grows without filling what it adds, which the rows then write.
class PartBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // A row without values leaves no line at all.
  void AppendRow(Values row) {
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
  std::size_t size_ = 0, capacity_ = 0;
};

// The copy of the relation file as the output holds it: each line with a
// line end of ours, then the added empty line. Handed out in chunks, so that
// the writer can put them between parts of rows; its size is known first, so
// that the rows can be written after it before it is all there.
class CopyOfInput {
 public:
  explicit CopyOfInput(std::string_view file)
      : file_(file), asIs_(platform::kLineEnd == "\n" && file.find("\r\n") == std::string_view::npos) {
    if (asIs_) {
      // Every line already ends as we would end it: the bytes go as they are.
      size_ = file.size() + (!file.empty() && file.back() != '\n' ? 1 : 0) + 1;
      return;
    }
    for (std::size_t pos = 0; pos < file.size();) {
      const Line line = LineAt(file, pos);
      size_ += line.text.size() + platform::kLineEnd.size();
      pos = line.next;
    }
    size_ += platform::kLineEnd.size();
  }

  std::uint64_t Size() const { return size_; }

  // The next bytes of the copy; false once all were given. They are copied
  // into a buffer of ours even when they go as they are: the system copies
  // from a mapped file's pages several times slower than from plain memory.
  bool Next(std::string_view& chunk) {
    if (asIs_ && pos_ < file_.size()) {
      const std::string_view bytes = file_.substr(pos_, kChunk);
      converted_.assign(bytes);
      pos_ += bytes.size();
      chunk = converted_;
      return true;
    }
    converted_.clear();
    if (ended_) return false;
    if (asIs_) {
      if (!file_.empty() && file_.back() != '\n') converted_ += platform::kLineEnd;
    } else {
      while (pos_ < file_.size() && converted_.size() < kChunk) {
        const Line line = LineAt(file_, pos_);
        converted_.append(line.text).append(platform::kLineEnd);
        pos_ = line.next;
      }
    }
    if (pos_ >= file_.size() && !ended_) {
      converted_ += platform::kLineEnd;  // the added empty line
      ended_ = true;
    }
    chunk = converted_;
    return !chunk.empty();
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{256} << 10;
  std::string_view file_;
  bool asIs_;
  std::uint64_t size_ = 0;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::string converted_;
};

// Writes through one large buffer, so that the file gets few, big writes:
// from where the file stands, or, in a Positioned() output, from `at` on.
class BufferedWriter {
 public:
  BufferedWriter(platform::OutputFile& out, std::uint64_t at) : out_(out), at_(at), buffer_(kBufferSize) {}

  void Write(std::string_view s) {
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
    if (length_ > 0) Put(buffer_.data(), length_);
    length_ = 0;
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  void Put(const char* p, std::size_t n) {
    if (!ok_) return;
    ok_ = out_.Positioned() ? out_.WriteAt(at_, p, n) : out_.Write(p, n);
    at_ += n;
  }

  platform::OutputFile& out_;
  std::uint64_t at_;
  std::vector<char> buffer_;
  std::size_t length_ = 0;
  bool ok_ = true;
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
bool WriteRowsAlone(BufferedWriter& writer, const RowParts& parts) {
  const ordered_parts::Cutting& c = parts.cutting;
  const std::uint64_t size = c.fixedUnits > 0 ? c.fixedUnits : std::max<std::uint64_t>(1, c.units);
  try {
    for (std::uint64_t begin = 0; begin < c.units; begin += size)
      parts.produce(begin, std::min(c.units, begin + size), 0, [&writer](Values row) {
        writer.WriteRow(row);
        if (!writer.Good()) throw StopWriting{};
      });
  } catch (const StopWriting&) {
    return false;
  }
  return true;
}

// Threads find and format the rows of the parts; the calling thread writes
// them in order, and, while no part is ready, the next chunk of the copy
// (`idle`), so that the copy costs the run no time of its own.
bool WriteRowsInParts(BufferedWriter& writer, const RowParts& parts, FunctionRef<bool()> idle,
                      FunctionRef<bool()> copyGood) {
  try {
    return ordered_parts::RunInOrder<PartBytes>(
        *parts.workers, parts.threads, parts.cutting,
        [&parts](std::uint64_t begin, std::uint64_t end, unsigned worker, PartBytes& bytes,
                 ordered_parts::Flush<PartBytes> flush, std::size_t flushAt) {
          bytes.clear();
          std::size_t flushed = 0;
          parts.produce(begin, end, worker, [&](Values row) {
            bytes.AppendRow(row);
            if (bytes.size() < flushAt) return;
            flushed += bytes.size();
            if (!flush(bytes)) throw StopWriting{};
            bytes.clear();
          });
          return flushed + bytes.size();
        },
        [&writer, copyGood](PartBytes& bytes) {
          writer.Write(bytes.view());
          return writer.Good() && copyGood();
        },
        idle);
  } catch (const StopWriting&) {
    return false;
  }
}

// Writes the copy, chunk by chunk, from `at` on (in a Positioned() output)
// or where the file stands; false once a write failed.
class CopyWriter {
 public:
  CopyWriter(platform::OutputFile& out, CopyOfInput& copy) : out_(out), copy_(copy) {}
  // Writes one chunk; false when none is left or a write failed.
  bool Step() {
    std::string_view chunk;
    if (!ok_ || !copy_.Next(chunk)) return false;
    ok_ = out_.Positioned() ? out_.WriteAt(at_, chunk.data(), chunk.size()) : out_.Write(chunk.data(), chunk.size());
    at_ += chunk.size();
    return ok_;
  }
  bool Finish() {
    while (Step()) {
    }
    return ok_;
  }
  bool Good() const { return ok_; }

 private:
  platform::OutputFile& out_;
  CopyOfInput& copy_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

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
  CopyOfInput copy(relationFile);
  CopyWriter copyWriter(out, copy);
  const bool threaded = parts.threads > 1 && parts.workers != nullptr;
  // The rows go after the copy; where the output cannot be written out of
  // order, the copy goes first.
  const bool interleaved = threaded && out.Positioned();
  if (!interleaved && !copyWriter.Finish()) return failed();
  BufferedWriter writer(out, copy.Size());
  writer.WriteHeader(columns);
  bool written;
  if (threaded)
    written = WriteRowsInParts(
        writer, parts, [&] { return interleaved && copyWriter.Step(); }, [&] { return copyWriter.Good(); });
  else
    written = WriteRowsAlone(writer, parts);
  writer.Flush();
  if (!written || !writer.Good() || !copyWriter.Finish()) return failed();
  return out.Commit() || failed();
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
