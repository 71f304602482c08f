// The rows of one relation, in one of two forms. A loaded relation keeps each
// row as the position of its tuple line in the relation file's bytes and cuts
// the values out when they are read, which costs four bytes a row. Rows built
// or changed in memory are held flat instead: the values of all rows in one
// array, each a view of bytes that the rows keep alive. The bytes behind a
// view never change, so copies behave as deep copies.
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

#include "huge_pages.h"
#include "text.h"

// The values of one row as views, as the join steps and the writer use them.
using Values = std::span<const std::string_view>;

class Rows {
 public:
  std::size_t size() const { return asLines_ ? lines_.size() : starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Appends the values of row i to `out`.
  void AppendValues(std::size_t i, std::vector<std::string_view>& out) const;

  // ---- rows held as lines
  bool HeldAsLines() const { return asLines_; }
  // Where row i's line starts in the file (0 for flat rows).
  std::uint64_t LineStart(std::size_t i) const {
    if (!asLines_) return 0;
    if (highStarts_.empty()) return lines_[i];
    const auto high = std::upper_bound(highStarts_.begin(), highStarts_.end(), i) - highStarts_.begin();
    return static_cast<std::uint64_t>(high) << 32 | lines_[i];
  }
  // Appends the values of the line that starts at `pos`; returns the length
  // of the line, all the bytes that cutting it read.
  std::size_t AppendValuesAt(std::uint64_t pos, std::vector<std::string_view>& out) const {
    const char* start = file_.data() + pos;
    return static_cast<std::size_t>(CutValues(start, file_.data() + file_.size(), out) - start);
  }
  // Ask the processor ahead for a line, or for where row i's line starts.
  void PrefetchLineAt(std::uint64_t pos) const {
    if (asLines_) __builtin_prefetch(file_.data() + pos);
  }
  void PrefetchLinePosition(std::size_t i) const {
    if (asLines_) __builtin_prefetch(lines_.data() + i);
  }
  void PrefetchRowLine(std::size_t i) const {
    if (asLines_) __builtin_prefetch(file_.data() + LineStart(i));
  }
  // Makes these (empty) rows tuple lines of `file`, whose bytes KeepAlive()
  // must keep alive; AddLine() appends the line that starts at byte `pos`.
  void HoldLinesOf(std::string_view file);
  void AddLine(std::uint64_t pos) {
    while (highStarts_.size() < (pos >> 32)) highStarts_.push_back(lines_.size());
    lines_.push_back(static_cast<std::uint32_t>(pos));
  }

  // ---- rows built in memory
  // Appends a row, copying its values into storage of these rows.
  void push_back(std::initializer_list<std::string_view> row) { push_back(Values(row.begin(), row.size())); }
  void push_back(Values row);
  void push_back(const std::vector<std::string>& row);
  // Appends a row of views whose bytes KeepAlive() keeps alive; nothing is copied.
  void AppendViews(Values row) {
    if (asLines_) Flatten();
    values_.insert(values_.end(), row.begin(), row.end());
    starts_.push_back(values_.size());
  }
  // Replaces one value with a copy of `v`.
  void SetValue(std::size_t row, std::size_t column, std::string_view v);

  // Keeps `bytes` alive as long as these rows or a copy of them live.
  void KeepAlive(std::shared_ptr<const void> bytes);
  // Keeps alive everything that `other` keeps alive.
  void KeepAliveAllOf(const Rows& other);

 private:
  // A copy of `v` in storage of these rows.
  std::string_view Own(std::string_view v);
  // Turns rows held as lines into flat rows, before a change.
  void Flatten();

  // The storage that Own() appends to. A copy of the rows starts storage of
  // its own, so two copies never write into the same bytes.
  struct Chunk {
    std::shared_ptr<std::string> bytes;
    Chunk() = default;
    Chunk(const Chunk&) {}
    Chunk& operator=(const Chunk&) {
      bytes.reset();
      return *this;
    }
    Chunk(Chunk&&) = default;
    Chunk& operator=(Chunk&&) = default;
  };
  static constexpr std::size_t kChunkBytes = 4096;

  bool asLines_ = false;
  std::string_view file_;
  // Where each line starts, in four bytes a row: the lower half of the
  // position, and in highStarts_ the first row whose position passes each
  // further 4 GiB of the file (positions only grow from row to row).
  platform::BigVector<std::uint32_t> lines_;
  std::vector<std::size_t> highStarts_;
  std::vector<std::string_view> values_;
  std::vector<std::size_t> starts_{0};  // where each flat row's values start
  std::vector<std::shared_ptr<const void>> kept_;
  Chunk chunk_;
};
