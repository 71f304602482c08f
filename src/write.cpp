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

// Writes through one large buffer, so that the file gets few, big writes.
class BufferedWriter {
 public:
  explicit BufferedWriter(platform::OutputFile& out) : out_(out), buffer_(kBufferSize) {}

  void Write(std::string_view s) {
    if (s.size() > buffer_.size() - length_) {
      Flush();
      if (s.size() >= buffer_.size()) {
        ok_ = ok_ && out_.Write(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buffer_.data() + length_, s.data(), s.size());
    length_ += s.size();
  }

  void EndLine() { Write(platform::kLineEnd); }
  // False once a write has failed: nothing more reaches the file.
  bool Good() const { return ok_; }

  // The copy: each line of the relation file with a line end of ours, then
  // the added empty line.
  void WriteCopy(std::string_view file) {
    if (platform::kLineEnd == "\n" && file.find("\r\n") == std::string_view::npos) {
      // Every line already ends as we would end it: the bytes go as they are.
      Write(file);
      if (!file.empty() && file.back() != '\n') EndLine();
    } else {
      for (std::size_t pos = 0; pos < file.size();) {
        const Line line = LineAt(file, pos);
        Write(line.text);
        EndLine();
        pos = line.next;
      }
    }
    EndLine();
  }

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

  // Puts the file in place only when every byte was written; otherwise the
  // OutputFile removes the temporary file as it goes.
  bool Commit() {
    Flush();
    return ok_ && out_.Commit();
  }

 private:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  void Flush() {
    if (length_ > 0) ok_ = ok_ && out_.Write(buffer_.data(), length_);
    length_ = 0;
  }

  platform::OutputFile& out_;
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
// them in order.
bool WriteRowsInParts(BufferedWriter& writer, const RowParts& parts) {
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
        [&writer](PartBytes& bytes) {
          writer.Write(bytes.view());
          return writer.Good();
        });
  } catch (const StopWriting&) {
    return false;
  }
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
  BufferedWriter writer(out);
  writer.WriteCopy(relationFile);
  writer.WriteHeader(columns);
  const bool threaded = parts.threads > 1 && parts.workers != nullptr;
  if (!(threaded ? WriteRowsInParts(writer, parts) : WriteRowsAlone(writer, parts))) return failed();
  return writer.Commit() || failed();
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
