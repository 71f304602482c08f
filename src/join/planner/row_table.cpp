#include "join/planner/row_table.h"

#include <bit>
#include <numeric>
#include <stdexcept>

#include "relation/key_hash.h"

namespace planner {

bool RowTable::Cut(const egyrel& rel) {
  width_ = rel.columns.size();
  rows_ = rel.rows.size();
  values_.clear();
  values_.reserve(width_ * rows_);
  std::vector<std::string_view> row;
  for (RowRef r = rel.rows.FirstRef(); r < rel.rows.EndRef();) {
    row.clear();
    r = rel.rows.AppendRow(r, row);
    if (row.size() != width_) return false;
    values_.insert(values_.end(), row.begin(), row.end());
  }
  return true;
}

std::uint64_t ValuesHash(Values row, const std::vector<std::uint32_t>* at) {
  const std::uint64_t seed = key_hash::g_seed;
  std::uint64_t h = key_hash::Start(seed);
  if (at == nullptr) {
    for (std::string_view v : row) h = key_hash::HashValue(h, v);
  } else {
    for (std::uint32_t p : *at) h = key_hash::HashValue(h, row[p]);
  }
  return key_hash::Masked(key_hash::Finish(h, seed));
}

bool KeyGroups::Same(std::uint32_t group, Values row, const std::vector<std::uint32_t>* at) const {
  const Values rep = table_->Row(rows_[starts_[group]]);
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (rep[positions_[k]] != row[at ? (*at)[k] : k]) return false;
  return true;
}

// The slot of the key's group, or of the free slot where it would go.
std::uint32_t KeyGroups::Slot(std::uint64_t hash, Values row, const std::vector<std::uint32_t>* at) const {
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    const std::uint32_t s = slots_[i];
    if (s == 0 || (hashes_[s - 1] == hash && Same(s - 1, row, at))) return static_cast<std::uint32_t>(i);
  }
}

void KeyGroups::Build(const RowTable& table, std::span<const std::uint32_t> rows,
                      std::vector<std::uint32_t> positions) {
  table_ = &table;
  positions_ = std::move(positions);
  if (rows.size() >= UINT32_MAX / 2) throw std::length_error("too many rows for a key table");
  slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * rows.size(), 2)), 0);
  mask_ = slots_.size() - 1;
  // A first pass numbers the groups; starts_ holds each group's first row
  // until the rows are laid out, so that Same() can compare with it.
  std::vector<std::uint32_t> groupOf(rows.size());
  std::vector<std::uint32_t> counts;
  rows_.assign(rows.begin(), rows.end());
  starts_.clear();
  hashes_.clear();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Values row = table.Row(rows[i]);
    const std::uint64_t h = ValuesHash(row, &positions_);
    const std::uint32_t slot = Slot(h, row, &positions_);
    if (slots_[slot] == 0) {
      hashes_.push_back(h);
      starts_.push_back(static_cast<std::uint32_t>(i));
      counts.push_back(0);
      slots_[slot] = static_cast<std::uint32_t>(hashes_.size());
    }
    groupOf[i] = slots_[slot] - 1;
    ++counts[groupOf[i]];
  }
  starts_.resize(counts.size() + 1);
  starts_[0] = 0;
  std::partial_sum(counts.begin(), counts.end(), starts_.begin() + 1);
  std::vector<std::uint32_t> fill(starts_.begin(), starts_.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i) rows_[fill[groupOf[i]]++] = rows[i];
}

std::span<const std::uint32_t> KeyGroups::Find(std::span<const std::string_view> key) const {
  if (hashes_.empty()) return {};
  const std::uint32_t s = slots_[Slot(ValuesHash(key, nullptr), key, nullptr)];
  if (s == 0) return {};
  return {rows_.data() + starts_[s - 1], rows_.data() + starts_[s]};
}

bool KeyGroups::Has(Values row, const std::vector<std::uint32_t>& at) const {
  if (hashes_.empty()) return false;
  return slots_[Slot(ValuesHash(row, &at), row, &at)] != 0;
}

}  // namespace planner
