// A relation's rows cut once into a table of values, for the ordered join,
// which reads rows by number and in any order; and groups of a table's rows
// by their values at some positions, found by a key of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "relation/records.h"

namespace planner {

// Every row of one relation, all of one width.
class RowTable {
 public:
  // False when a row's width differs from the relation's column count: what
  // positions such a row joins at depends on its width, and the table does
  // not hold it.
  bool Cut(const egyrel& rel);
  std::size_t size() const { return rows_; }
  Values Row(std::uint32_t i) const { return {values_.data() + std::size_t{i} * width_, width_}; }

 private:
  std::vector<std::string_view> values_;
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
  std::size_t SlotOf(std::uint64_t hash, Values row, const std::vector<std::uint32_t>* at) const;

  const RowTable* table_ = nullptr;
  std::vector<std::uint32_t> positions_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint32_t> starts_;  // by group, into rows_, and one past the last
  std::vector<std::uint32_t> rows_;    // the rows of each group in turn
};

// The hashes of some rows' values at some positions. A semi-join keeps the
// rows whose hash is among them: a row kept for a hash that only collides
// joins nothing later, where keys are compared, so it costs a probe and
// never a wrong row.
class KeyHashes {
 public:
  void Build(const RowTable& table, std::span<const std::uint32_t> rows, const std::vector<std::uint32_t>& positions);
  bool Has(std::uint64_t hash) const;

 private:
  std::vector<std::uint64_t> slots_;  // hash | 1, or 0 for a free slot
  std::uint64_t mask_ = 0;
};

// The hash of values in order.
std::uint64_t ValuesHash(Values row, const std::vector<std::uint32_t>* at);

}  // namespace planner
