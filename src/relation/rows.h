// The rows of one relation, in one of two forms. A loaded relation keeps only
// where its tuple lines lie in the relation file (its block: every line of it
// a row) and cuts the values out when they are read, so loading costs no
// memory a row. Rows built or changed in memory are held flat instead: the
// values of all rows in one array, each a view of bytes that the rows keep
// alive. The bytes behind a view never change, so copies behave as deep
// copies.
//
// A walk names a row by a RowRef: where its line starts in the file for
// rows held as lines, its number for flat rows. Refs grow with the rows, so
// the rows between two refs are those of a stretch of the relation, and a
// stretch can be handed to a thread without looking at the rows first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relation/text.h"

class Workers;

// The values of one row as views, as the join steps and the writer use them.
using Values = std::span<const std::string_view>;

// A row as a walk names it: its line's start, or its number.
using RowRef = std::uint64_t;

class Rows {
 public:
  Rows() = default;
  Rows(const Rows& other);
  Rows& operator=(const Rows& other);
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  std::size_t size() const { return asLines_ ? count_ : flat_ ? flat_->starts.size() - 1 : 0; }
  bool empty() const { return size() == 0; }

  // Appends the values of row i to `out` (rows held as lines: slow the
  // first time, as where each line starts is then looked up once).
  void AppendValues(std::size_t i, std::vector<std::string_view>& out) const;

  // ---- rows in order, by ref
  bool HeldAsLines() const { return asLines_; }
  // Refs lie in [FirstRef(), EndRef()).
  RowRef FirstRef() const { return asLines_ ? blockStart_ : 0; }
  RowRef EndRef() const { return asLines_ ? blockEnd_ : size(); }
  // The first row whose ref is `at` or after; EndRef() when there is none.
  RowRef RefFrom(std::uint64_t at) const;
  // Appends the values of the row at `ref` to `out`; returns the next row's
  // ref (EndRef() after the last).
  RowRef AppendRow(RowRef ref, std::vector<std::string_view>& out) const {
    if (!asLines_) {
      AppendFlat(static_cast<std::size_t>(ref), out);
      return ref + 1;
    }
    const char* const start = file_.data() + ref;
    const char* const stop = CutValues(start, file_.data() + file_.size(), out);
    return static_cast<RowRef>(stop - file_.data()) + 1;
  }
  // The ref of the row after the one at `ref`, without cutting it.
  RowRef NextRef(RowRef ref) const;
  // How many bytes the line of the row at `ref` takes, given the next
  // row's ref (0 for flat rows).
  std::size_t LineBytes(RowRef ref, RowRef next) const { return asLines_ ? static_cast<std::size_t>(next - ref) : 0; }
  // Ask the processor ahead for the row at `ref`.
  void Prefetch(RowRef ref) const {
    if (asLines_) __builtin_prefetch(file_.data() + ref);
  }
  // The distinct widths (value counts) of the rows, ascending; false when
  // there are more than `most`, or they were not counted.
  bool Widths(std::size_t most, std::vector<std::size_t>& out) const;
  // The same, and counted now on the threads of `workers` when the loader
  // did not keep them: false only when there are more than `most`.
  bool CountWidths(std::size_t most, std::vector<std::size_t>& out, Workers& workers) const;

  // ---- rows held as lines
  // The file their lines lie in.
  std::string_view File() const { return file_; }
  // Makes these (empty) rows the `count` tuple lines of `file` that lie in
  // [start, end): every line there, none empty. `widths` are their distinct
  // widths, ascending, when known. `keeper` keeps the bytes of `file` alive.
  void HoldBlock(std::shared_ptr<const void> keeper, std::string_view file, std::uint64_t start, std::uint64_t end,
                 std::size_t count, const std::vector<std::size_t>* widths);
  // Where row i's line starts in the file (0 for flat rows).
  std::uint64_t LineStart(std::size_t i) const;

  // ---- rows built in memory
  // Appends a row, copying its values into storage of these rows.
  void push_back(std::initializer_list<std::string_view> row) { push_back(Values(row.begin(), row.size())); }
  void push_back(Values row);
  void push_back(const std::vector<std::string>& row);
  // Appends a row of views whose bytes KeepAlive() keeps alive; nothing is copied.
  void AppendViews(Values row);
  // Replaces one value with a copy of `v`.
  void SetValue(std::size_t row, std::size_t column, std::string_view v);

  // Keeps `bytes` alive as long as these rows or a copy of them live.
  void KeepAlive(std::shared_ptr<const void> bytes);
  // Keeps alive everything that `other` keeps alive.
  void KeepAliveAllOf(const Rows& other);

 private:
  // What only rows built in memory, or asked for by number, need: kept out
  // of the loaded form, so that a relation costs little more than its name
  // and columns (a file may hold millions of small relations).
  struct Flat {
    std::vector<std::string_view> values;
    std::vector<std::size_t> starts{0};  // where each row's values start
    std::vector<std::shared_ptr<const void>> kept;
    std::shared_ptr<std::string> chunk;     // the storage that Own() appends to; a copy starts its own
    std::vector<std::uint64_t> lineStarts;  // rows held as lines: where each starts, once asked
  };
  static constexpr std::size_t kChunkBytes = 4096;

  Flat& flat();
  void AppendFlat(std::size_t i, std::vector<std::string_view>& out) const {
    const std::string_view* first = flat_->values.data() + flat_->starts[i];
    const std::string_view* last = flat_->values.data() + flat_->starts[i + 1];
    out.insert(out.end(), first, last);
  }
  // A copy of `v` in storage of these rows.
  std::string_view Own(std::string_view v);
  // Turns rows held as lines into flat rows, before a change.
  void Flatten();
  // Where each line starts, found once when rows are first asked for by number.
  const std::vector<std::uint64_t>& LineStarts() const;

  bool asLines_ = false;
  std::uint8_t widthCount_ = 0;  // distinct widths of the lines, when counted (kNoWidths: not)
  static constexpr std::uint8_t kNoWidths = 0xFF;
  static constexpr std::size_t kWidthsKept = 2;
  std::uint32_t widths_[kWidthsKept] = {};
  std::string_view file_;
  std::uint64_t blockStart_ = 0, blockEnd_ = 0;
  std::size_t count_ = 0;
  std::shared_ptr<const void> keeper_;  // the file's bytes
  mutable std::unique_ptr<Flat> flat_;  // mutable: rows held as lines note there where their lines start
};
