#include "join/planner/row_table.h"

#include <algorithm>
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

namespace {

// A table of at least twice `count` slots, a power of two.
std::size_t SlotsFor(std::size_t count) {
  if (count >= UINT32_MAX / 2) throw std::length_error("too many rows for a key table");
  return std::bit_ceil(std::max<std::size_t>(2 * count, 2));
}

}  // namespace

// The slot of the key's group, or the free slot where it would go.
std::size_t KeyGroups::SlotOf(std::uint64_t hash, Values row, const std::vector<std::uint32_t>* at) const {
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.group == 0) return i;
    if (s.hash != hash) continue;
    const Values first = table_->Row(s.first);
    bool same = true;
    for (std::size_t k = 0; k < positions_.size() && same; ++k) same = first[positions_[k]] == row[at ? (*at)[k] : k];
    if (same) return i;
  }
}

void KeyGroups::Build(const RowTable& table, std::span<const std::uint32_t> rows,
                      std::vector<std::uint32_t> positions) {
  table_ = &table;
  positions_ = std::move(positions);
  // Without a key every row is of one group.
  slots_.assign(positions_.empty() ? 2 : SlotsFor(rows.size()), Slot{});
  mask_ = slots_.size() - 1;
  // A first pass numbers the groups and counts their rows; a second lays
  // the rows out group by group, each in the order given.
  std::vector<std::uint32_t> groupOf(rows.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Values row = table.Row(rows[i]);
    const std::uint64_t h = ValuesHash(row, &positions_);
    Slot& slot = slots_[SlotOf(h, row, &positions_)];
    if (slot.group == 0) {
      counts.push_back(0);
      slot = {h, static_cast<std::uint32_t>(counts.size()), rows[i]};
    }
    groupOf[i] = slot.group - 1;
    ++counts[groupOf[i]];
  }
  starts_.assign(counts.size() + 1, 0);
  std::partial_sum(counts.begin(), counts.end(), starts_.begin() + 1);
  rows_.resize(rows.size());
  std::vector<std::uint32_t> fill(starts_.begin(), starts_.end() - 1);
  for (std::size_t i = 0; i < rows.size(); ++i) rows_[fill[groupOf[i]]++] = rows[i];
}

std::span<const std::uint32_t> KeyGroups::Find(std::span<const std::string_view> key) const {
  if (starts_.size() < 2) return {};
  const Slot& s = slots_[SlotOf(ValuesHash(key, nullptr), key, nullptr)];
  if (s.group == 0) return {};
  return {rows_.data() + starts_[s.group - 1], rows_.data() + starts_[s.group]};
}

void KeyHashes::Build(const RowTable& table, std::span<const std::uint32_t> rows,
                      const std::vector<std::uint32_t>& positions) {
  slots_.assign(SlotsFor(rows.size()), 0);
  mask_ = slots_.size() - 1;
  for (std::uint32_t r : rows) {
    const std::uint64_t h = ValuesHash(table.Row(r), &positions);
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == (h | 1)) break;
      if (slots_[i] == 0) {
        slots_[i] = h | 1;
        break;
      }
    }
  }
}

bool KeyHashes::Has(std::uint64_t hash) const {
  for (std::uint64_t i = hash & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == (hash | 1)) return true;
    if (slots_[i] == 0) return false;
  }
}

}  // namespace planner
