// A relation's rows cut once into a table of values, for the ordered join,
// which reads rows by number and in any order; and groups of a table's rows
// by their values at some positions, found by a key of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relation/key_hash.h"
#include "relation/records.h"

namespace planner {

// One value of a row as where it lies in the relation file: half the size
// of a view, as a table holds every value of its relation.
struct Piece {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// A row of a table, its values read as views of the relation file.
class RowView {
 public:
  RowView(const Piece* pieces, const char* file, std::size_t width) : pieces_(pieces), file_(file), width_(width) {}
  std::string_view operator[](std::size_t i) const { return {file_ + pieces_[i].offset, pieces_[i].size}; }
  std::size_t size() const { return width_; }

 private:
  const Piece* pieces_;
  const char* file_;
  std::size_t width_;
};

// Every row of one relation, all of one width, cut in stretches on several
// threads.
class RowTable {
 public:
  // Whether the rows of `rel` can be held: rows held as lines of a relation
  // file of less than 4 GiB.
  static bool Holds(const egyrel& rel);
  // Makes room for the rows of `rel`, which must outlive the table.
  void Prepare(const egyrel& rel);
  // How many rows start in [from, to).
  static std::size_t CountRows(const Rows& rows, RowRef from, RowRef to);
  // Cuts the rows that start in [from, to), the first of them row `first`.
  // False when a row's width differs from the relation's column count: what
  // positions such a row joins at depends on its width, and the table does
  // not hold it.
  bool CutStretch(RowRef from, RowRef to, std::size_t first);

  std::size_t size() const { return rows_; }
  RowView Row(std::uint32_t i) const { return {pieces_.data() + std::size_t{i} * width_, file_, width_}; }
  // Asks the processor ahead for where row i's values lie, and, once that
  // is at hand, for the bytes of its value at `position`.
  void PrefetchRow(std::uint32_t i) const { __builtin_prefetch(pieces_.data() + std::size_t{i} * width_); }
  void PrefetchValue(std::uint32_t i, std::uint32_t position) const {
    __builtin_prefetch(file_ + pieces_[std::size_t{i} * width_ + position].offset);
  }

 private:
  const Rows* source_ = nullptr;
  const char* file_ = nullptr;
  std::vector<Piece> pieces_;
  std::size_t width_ = 0;
  std::size_t rows_ = 0;
};

// Some rows of a table grouped by their values at `positions`; each group
// lists its rows in ascending order.
class KeyGroups {
 public:
  void Build(const RowTable& table, std::span<const std::uint32_t> rows, std::vector<std::uint32_t> positions);
  // The rows whose values at the positions are `key`, in order.
  std::span<const std::uint32_t> Find(std::span<const std::string_view> key) const;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t group = 0;  // the group's number + 1, or 0 for a free slot
    std::uint32_t first = 0;  // the group's first row, which its key is compared with
  };
  template <class Row>
  std::size_t SlotOf(std::uint64_t hash, const Row& row, const std::vector<std::uint32_t>* at) const;

  const RowTable* table_ = nullptr;
  std::vector<std::uint32_t> positions_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> starts_;  // by group, into rows_, and one past the last
  std::vector<std::uint32_t> rows_;    // the rows of each group in turn
};

// The hash of a row's values at `at`, in that order; of all its values when null.
template <class Row>
std::uint64_t ValuesHash(const Row& row, const std::vector<std::uint32_t>* at) {
  const std::uint64_t seed = key_hash::g_seed;
  std::uint64_t h = key_hash::Start(seed);
  if (at == nullptr) {
    for (std::size_t i = 0; i < row.size(); ++i) h = key_hash::HashValue(h, row[i]);
  } else {
    for (std::uint32_t p : *at) h = key_hash::HashValue(h, row[p]);
  }
  return key_hash::Masked(key_hash::Finish(h, seed));
}

}  // namespace planner
