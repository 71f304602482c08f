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
#include "write/copy_of_input.h"
#include "write/flusher.h"
#include "write/started_output.h"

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
  // Room for `bytes` in all, made at once: a part grows to about its
  // flush, and growing by doubling would copy what it holds and leave
  // fresh memory behind at each step.
  void Reserve(std::size_t bytes) {
    if (capacity_ < bytes) Grow(bytes);
  }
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

// Writes through one large buffer, so that the file gets few, big writes:
// from where the file stands, or, in a Positioned() output, from `at` on.
class BufferedWriter {
 public:
  // With a flusher, full buffers are written on its thread.
  BufferedWriter(platform::OutputFile& out, std::uint64_t at, Progress* progress, Flusher* flusher = nullptr)
      : out_(out), at_(at), buffer_(kBufferSize), progress_(progress), flusher_(flusher) {}

  void Write(std::string_view s) {
    if (s.empty()) return;  // a part of rows without values has no bytes, nor any place for them
    if (s.size() > buffer_.size() - length_) {
      Flush();
      // Bytes of a buffer or more go to the file as they are, unless a
      // thread of its own writes the file: then a buffer at a time, so that
      // the committing thread goes back to its rows.
      if (s.size() >= buffer_.size() && flusher_ == nullptr) {
        Put(s.data(), s.size());
        return;
      }
      while (s.size() >= buffer_.size()) {
        const std::size_t n = buffer_.size();
        std::memcpy(buffer_.data(), s.data(), n);
        length_ = n;
        Flush();
        s.remove_prefix(n);
      }
    }
    std::memcpy(buffer_.data() + length_, s.data(), s.size());
    length_ += s.size();
  }

  void EndLine() { Write(platform::kLineEnd); }
  // False once a write has failed: nothing more reaches the file.
  bool Good() const { return ok_ && (flusher_ == nullptr || flusher_->Good()); }
  // Whether full buffers go to a thread of their own to be written.
  bool HandsOver() const { return flusher_ != nullptr; }
  // Rows written as bytes of their own through Write().
  void AddRows(std::size_t rows) { rows_ += rows; }
  std::size_t Rows() const { return rows_; }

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
    if (length_ > 0 && flusher_ != nullptr && ok_) {
      flusher_->Hand(buffer_, length_, at_);
      at_ += length_;
      Report(length_);
    } else if (length_ > 0) {
      Put(buffer_.data(), length_);
    } else {
      Report(0);  // rows without values leave no bytes, and are rows all the same
    }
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
  Flusher* flusher_;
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

constexpr unsigned kAllButOneFrom = 8;

// Threads find and format the rows of the parts, and commit them in order to
// the writer; in a Positioned() output they write the copy between them.
bool WriteRowsInParts(BufferedWriter& writer, const RowParts& parts, CopyWriter* copy) {
  const auto work = [&parts](std::uint64_t begin, std::uint64_t end, unsigned worker, PartBytes& bytes,
                             ordered_parts::Flush<PartBytes> flush, std::size_t flushAt) {
    bytes.clear();
    bytes.SetWalked(begin);
    bytes.Reserve(flushAt + flushAt / 4);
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
  // On many threads one fewer walks where a thread of its own writes the
  // rows' buffers: it then has a core when the disk is what the run waits
  // for, and one walker in eight or more is little to lose.
  const unsigned walking = writer.HandsOver() && parts.threads >= kAllButOneFrom ? parts.threads - 1 : parts.threads;
  try {
    if (copy == nullptr)
      return ordered_parts::RunInOrder<PartBytes>(*parts.workers, walking, parts.cutting, work, commit);
    return ordered_parts::RunInOrder<PartBytes>(*parts.workers, walking, parts.cutting, work, commit,
                                                [copy](unsigned, double due) { return copy->Chore(due); });
  } catch (const StopWriting&) {
    return false;
  }
}

// False, with the reason in `failure`, when the output's file system
// certainly cannot take `bytes`, of which `written` are in the file already.
bool RoomFor(const platform::OutputFile& out, std::uint64_t bytes, std::uint64_t written, const char* outputPath,
             platform::Failure* failure) {
  const std::optional<std::uint64_t> left = out.FreeBytes();
  if (!left || *left + written >= bytes) return true;
  // Told as the file system stood before the run wrote to it.
  const std::uint64_t free = *left + written;
  if (failure != nullptr) {
    char needed[32], had[32];
    PutSize(needed, sizeof needed, static_cast<double>(bytes));
    PutSize(had, sizeof had, static_cast<double>(free));
    *failure = {outputPath, "the output needs at least " + std::to_string(bytes) + " bytes (" + needed +
                                "), but its file system has " + std::to_string(free) + " bytes free (" + had +
                                "); nothing was written"};
  }
  return false;
}

// Buffers of rows: one being filled, the others waiting or being written.
constexpr unsigned kFlusherBuffers = 4;

// Writes the rows after the copy, and what is left of the copy; false when
// a write failed.
bool WriteRowsAndCopy(StartedOutput& started, const std::vector<std::string>& columns, const RowParts& parts,
                      std::uint64_t copySize, std::size_t& rows) {
  platform::OutputFile& out = started.Out();
  CopyWriter& copyWriter = started.Writer();
  const bool threaded = parts.threads > 1 && parts.workers != nullptr;
  // The rows go after the copy. Where the output cannot be written out of
  // order, or one thread does everything, the copy goes first, unless its
  // own thread is writing it.
  const bool asChores = threaded && out.Positioned();
  if (!asChores && !started.Ahead() && !copyWriter.WriteAll()) return false;
  // A line overwriting itself on the terminal that the output goes to would
  // be written into the output's lines.
  if (parts.progress != nullptr && out.IsTerminal()) parts.progress->Finish();
  if (parts.progress != nullptr) parts.progress->Units(parts.cutting.units);
  // The thread that commits the rows copies them into buffers that
  // another thread writes.
  std::optional<Flusher> flusher;
  if (asChores) flusher.emplace(out, kFlusherBuffers);
  BufferedWriter writer(out, copySize, parts.progress, flusher ? &*flusher : nullptr);
  writer.WriteHeader(columns);
  const bool written =
      threaded ? WriteRowsInParts(writer, parts, asChores ? &copyWriter : nullptr) : WriteRowsAlone(writer, parts);
  writer.Flush();
  if (flusher) flusher->Drain();
  if (written) started.FinishAhead();
  rows = writer.Rows();
  return written && writer.Good() && copyWriter.Good();
}

// Puts the output in place; a relation file that is read no more is given
// back on another thread meanwhile.
bool Commit(platform::OutputFile& out, const RowParts& parts, std::size_t rows) {
  if (!parts.inputDoneWithRows || rows == 0 || parts.input == nullptr || parts.workers == nullptr ||
      parts.threads < 2 || parts.workers->Ready(1) == 0)
    return out.Commit();
  bool committed = false;
  parts.workers->Run(
      1, [&parts](unsigned) { parts.input->Release(); }, [&] { committed = out.Commit(); });
  return committed;
}

}  // namespace

bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            const RowParts& parts, platform::Failure* failure, StartedOutput* started) {
  const bool threaded = parts.threads > 1 && parts.workers != nullptr;
  StartedOutput own(relationFile, threaded ? parts.threads : 1, parts.progress);
  StartedOutput& output = started != nullptr && started->Tried() ? *started : own;
  // The copy's thread stops however this ends; the OutputFile knows why it
  // failed, and removes its temporary file itself.
  struct Stop {
    StartedOutput& output;
    ~Stop() { output.StopAhead(); }
  } stop{output};
  const auto failed = [&] {
    if (failure != nullptr) *failure = output.Out().failure();
    return false;
  };
  if (!output.Tried()) output.Open(outputPath);
  if (!output.Opened()) return failed();
  const std::uint64_t copySize = output.Copy(parts.workers, parts.crLf, parts.readCopy ? parts.input : nullptr).Size();
  const std::uint64_t least = copySize + std::min(parts.leastRowBytes, UINT64_MAX - copySize);
  if (parts.leastRowBytes > 0 && !RoomFor(output.Out(), least, output.Writer().Written(), outputPath, failure))
    return false;
  std::size_t rows = 0;
  const bool written = WriteRowsAndCopy(output, columns, parts, copySize, rows);
  const auto inputChanged = [&] {
    if (parts.input == nullptr || parts.input->Unchanged(failure)) return false;
    if (failure != nullptr) failure->ofInput = true;
    return true;
  };
  if (!written) {
    // A long value is written straight from the relation file's bytes; cut
    // short under it, the write fails with no bus error, and the file is
    // the reason.
    if (parts.input != nullptr && parts.input->SeenChanged() && inputChanged()) return false;
    return failed();
  }
  // Every byte of the relation file was read: the copy and the rows come
  // from one version of it, or the output does not go in place.
  if (inputChanged()) return false;
  if (!Commit(output.Out(), parts, rows)) return failed();
  // Once the file is in place, what could not be done is told too.
  if (failure != nullptr) *failure = output.Out().warning();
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
