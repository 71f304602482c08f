// The writer: the copy of the relation file, one added empty line, and the
// joined relation under the name result, through one large buffer.
#include "write.h"

#include <cstring>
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

// A row without values leaves no line at all.
void AppendRow(std::string& out, Values row) {
  if (row.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + RowLength(row));
  PutRow(out.data() + at, row);
}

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

// The bytes a part's rows may take before they are written out early: a
// left row that joins millions of rows is not held whole.
constexpr std::size_t kPartBytes = std::size_t{4} << 20;

}  // namespace

bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            ProduceRows rows, platform::Failure* failure) {
  return Fileba(relationFile, outputPath, columns,
                RowParts{1, 1, [&rows](std::size_t, unsigned, EmitRow emit) { rows(emit); }}, failure);
}

bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            RowParts parts, platform::Failure* failure) {
  platform::OutputFile out;
  // The OutputFile knows why it failed; it removes its temporary file itself.
  const auto failed = [&] {
    if (failure != nullptr) *failure = out.failure();
    return false;
  };
  if (!out.Open(outputPath)) return failed();
  BufferedWriter writer(out);
  // Once the file is in place, what could not be done is told too.
  const auto commit = [&] {
    if (!writer.Commit()) return failed();
    if (failure != nullptr) *failure = out.warning();
    return true;
  };
  writer.WriteCopy(relationFile);
  writer.WriteHeader(columns);
  if (parts.threads <= 1) {
    try {
      for (std::size_t part = 0; part < parts.count; ++part)
        parts.produce(part, 0, [&writer](Values row) {
          writer.WriteRow(row);
          if (!writer.Good()) throw StopWriting{};
        });
    } catch (const StopWriting&) {
      return failed();
    }
    return commit();
  }
  try {
    const bool written = ordered_parts::RunInOrder<std::string>(
        parts.count, parts.threads,
        [&parts](std::size_t part, unsigned worker, std::string& bytes, ordered_parts::Flush<std::string> flush) {
          bytes.clear();
          parts.produce(part, worker, [&](Values row) {
            AppendRow(bytes, row);
            if (bytes.size() < kPartBytes) return;
            if (!flush(bytes)) throw StopWriting{};
            bytes.clear();
          });
        },
        [&writer](std::string& bytes) {
          writer.Write(bytes);
          return writer.Good();
        });
    if (!written) return failed();
  } catch (const StopWriting&) {
    return failed();
  }
  return commit();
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
