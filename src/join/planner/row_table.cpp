#include "join/planner/row_table.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace planner {

bool RowTable::Holds(const egyrel& rel) { return rel.rows.HeldAsLines() && rel.rows.File().size() < UINT32_MAX; }

void RowTable::Prepare(const egyrel& rel) {
  source_ = &rel.rows;
  file_ = rel.rows.File().data();
  width_ = rel.columns.size();
  rows_ = rel.rows.size();
  pieces_.resize(width_ * rows_);
}

std::size_t RowTable::CountRows(const Rows& rows, RowRef from, RowRef to) {
  std::size_t n = 0;
  for (RowRef r = from; r < to; r = rows.NextRef(r)) ++n;
  return n;
}

bool RowTable::CutStretch(RowRef from, RowRef to, std::size_t first) {
  std::vector<std::string_view> row;
  Piece* out = pieces_.data() + first * width_;
  const char* const file = source_->File().data();
  for (RowRef r = from; r < to;) {
    row.clear();
    r = source_->AppendRow(r, row);
    if (row.size() != width_) return false;
    for (std::string_view v : row) {
      // An empty value may be a view of nothing in the file.
      const auto offset = v.empty() ? std::size_t{0} : static_cast<std::size_t>(v.data() - file);
      *out++ = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(v.size())};
    }
  }
  return true;
}

namespace {

// Slots a table starts with: it doubles as it fills past half, so that a
// table of few keys over many rows stays small.
constexpr std::size_t kFirstSlots = 8;

// The slots, doubled, each used one moved to its place; `used` says which are.
template <class Slot, class Used, class HashOf>
void Doubled(std::vector<Slot>& slots, std::uint64_t& mask, Used used, HashOf hashOf) {
  std::vector<Slot> bigger(2 * slots.size(), Slot{});
  const std::uint64_t m = bigger.size() - 1;
  for (const Slot& s : slots) {
    if (!used(s)) continue;
    std::uint64_t i = hashOf(s) & m;
    while (used(bigger[i])) i = (i + 1) & m;
    bigger[i] = s;
  }
  slots.swap(bigger);
  mask = m;
}

}  // namespace

// The slot of the key's group, or the free slot where it would go.
template <class Row>
std::size_t KeyGroups::SlotOf(std::uint64_t hash, const Row& row, const std::vector<std::uint32_t>* at) const {
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.group == 0) return i;
    if (s.hash != hash) continue;
    const RowView first = table_->Row(s.first);
    bool same = true;
    for (std::size_t k = 0; k < positions_.size() && same; ++k) same = first[positions_[k]] == row[at ? (*at)[k] : k];
    if (same) return i;
  }
}

void KeyGroups::Build(const RowTable& table, std::span<const std::uint32_t> rows,
                      std::vector<std::uint32_t> positions) {
  table_ = &table;
  positions_ = std::move(positions);
  if (rows.size() >= UINT32_MAX / 2) throw std::length_error("too many rows for a key table");
  slots_.assign(kFirstSlots, Slot{});
  mask_ = slots_.size() - 1;
  // A first pass numbers the groups and counts their rows; a second lays
  // the rows out group by group, each in the order given.
  std::vector<std::uint32_t> groupOf(rows.size());
  std::vector<std::uint32_t> counts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowView row = table.Row(rows[i]);
    const std::uint64_t h = ValuesHash(row, &positions_);
    Slot& slot = slots_[SlotOf(h, row, &positions_)];
    if (slot.group == 0) {
      counts.push_back(0);
      slot = {h, static_cast<std::uint32_t>(counts.size()), rows[i]};
      groupOf[i] = slot.group - 1;
      if (2 * counts.size() > slots_.size())
        Doubled(
            slots_, mask_, [](const Slot& x) { return x.group != 0; }, [](const Slot& x) { return x.hash; });
    } else {
      groupOf[i] = slot.group - 1;
    }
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

}  // namespace planner
