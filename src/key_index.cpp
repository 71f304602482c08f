/*
 * Cuts right rows into values on demand and groups them by key in an open-addressing table.
 * Build() inserts the rows in selection order, so a slot first holds a lone row and turns into a
 * group when a second row brings the same key. Until LayOutGroups() has run, a group's `first` is
 * a row number; afterwards it is an offset into order_, which lookups rely on.
 */
#include "key_index.h"

#include <algorithm>
#include <stdexcept>

Values RightRowCache::Cut(std::uint32_t j, std::uint64_t linePos) {
  number_ = j;
  values_.clear();
  if (!padded_.empty()) {
    const auto it = padded_.find(j);
    if (it != padded_.end()) {
      const auto first = remembered_.begin() + static_cast<std::ptrdiff_t>(it->second.first);
      values_.assign(first, first + static_cast<std::ptrdiff_t>(it->second.count));
      return values_;
    }
  }
  if (!rows_->HeldAsLines()) {
    rows_->AppendValues(j, values_);
    return values_;
  }
  const std::size_t lineBytes = rows_->AppendValuesAt(linePos, values_);
  if (lineBytes < kPaddedLine) return values_;
  std::size_t valueBytes = values_.size();
  for (std::string_view v : values_) valueBytes += v.size();
  // The value count stands for the commas: 3 values of 30 bytes in all give 33, so a 1000-byte
  // line is remembered, as 1000 / 4 = 250 exceeds 33.
  if (lineBytes / kPaddedRatio > valueBytes) {
    // Offsets stay valid when remembered_ reallocates; its size must be read before the append.
    padded_.emplace(j, Remembered{remembered_.size(), values_.size()});
    remembered_.insert(remembered_.end(), values_.begin(), values_.end());
  }
  return values_;
}

void KeyIndex::Build(const std::vector<std::uint32_t>& rightKey, RowSelection rows, RightRowCache& right) {
  const std::size_t count = rows.size();
  // At least one slot stays free (3 rows get 4 slots, 10 get 15), which is what ends a probe for
  // an absent key.
  slotCount_ = std::max(kMinSlots, count + count / 2);
  slots_.assign(slotCount_, Slot{});
  // Rows are hashed a few rows ahead of their insertion, so that their slots
  // are asked for before they are needed.
  constexpr std::size_t kAhead = 16;
  struct Pending {
    std::uint32_t row;
    std::size_t i;  // its place in the selection
    std::uint64_t hash;
  };
  Pending ring[kAhead];
  std::size_t first = 0, waiting = 0, next = 0;
  const auto fill = [&] {
    for (; waiting < kAhead && next < count; ++next) {
      const std::uint32_t r = rows[next];
      const std::uint64_t h = KeyHash(right.Get(r), rightKey);
      PrefetchSlot(h);
      ring[(first + waiting++) % kAhead] = {r, next, h};
    }
  };
  GroupsBeingBuilt groups{rightKey, right, {}, {}};
  for (fill(); waiting > 0; fill()) {
    const Pending p = ring[first];
    first = (first + 1) % kAhead;
    --waiting;
    const auto tag = Tag(p.hash);
    groups.values.clear();
    for (std::uint64_t i = ProbeStart(p.hash);; i = NextSlot(i)) {
      Slot& slot = slots_[i];
      if (slot.row == kFree) {
        slot = {tag, p.row, right.rows().LineStart(p.row)};
        break;
      }
      if (slot.tag == tag && JoinGroupOfSameKey(slot, p.row, p.i, count, groups)) break;
    }
  }
  LayOutGroups(groups.groupOf, rows);
}

bool KeyIndex::JoinGroupOfSameKey(Slot& slot, std::uint32_t row, std::size_t i, std::size_t selected,
                                  GroupsBeingBuilt& b) {
  const Rows& rows = b.right.rows();
  // Needs its own buffer, because Get() below may overwrite the cache's values. Build() empties it
  // for each row, so several tag matches share one cut.
  if (b.values.empty()) rows.AppendValues(row, b.values);
  // While the table is built, a group's `first` holds its first row.
  const std::uint32_t firstRow = slot.row & kGroupFlag ? groups_[slot.row & ~kGroupFlag].first : slot.row;
  if (!SameKey(b.values, b.rightKey, b.right.Get(firstRow), b.rightKey)) return false;
  if (!(slot.row & kGroupFlag)) {
    // Group number 0x7FFFFFFF is ruled out, since with the flag it would equal kFree.
    if (groups_.size() + 1 >= kGroupFlag) throw std::length_error("too many groups");
    if (b.groupOf.empty()) b.groupOf.assign(selected, kFree);
    slot.row = kGroupFlag | static_cast<std::uint32_t>(groups_.size());
    groups_.push_back({firstRow, 1});
  }
  const std::uint32_t g = slot.row & ~kGroupFlag;
  ++groups_[g].count;
  b.groupOf[i] = g;
  return true;
}

// Each group's first row, then the rows that joined it, in row order.
void KeyIndex::LayOutGroups(const platform::BigVector<std::uint32_t>& groupOf, RowSelection rows) {
  // First rows 2 and 5 with counts 3 and 2 get offsets 0 and 3, and their next free places are 1
  // and 4.
  std::vector<std::uint32_t> next(groups_.size());
  std::uint32_t all = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    next[g] = groups_[g].first;  // the group's first row, for a moment
    groups_[g].first = all;
    all += groups_[g].count;
  }
  order_.resize(all);
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    order_[groups_[g].first] = next[g];
    next[g] = groups_[g].first + 1;
  }
  for (std::size_t i = 0; i < groupOf.size(); ++i)
    if (groupOf[i] != kFree) order_[next[groupOf[i]]++] = rows[i];
}

void KeyIndex::PrefetchFirstLine(std::uint64_t h, const Rows& rows) const {
  const auto tag = Tag(h);
  for (std::uint64_t i = ProbeStart(h);; i = NextSlot(i)) {
    const Slot& slot = slots_[i];
    if (slot.row == kFree) return;
    // A tag match may still be another key; that costs only a wasted prefetch, as Find() compares
    // the values.
    if (slot.tag == tag) return rows.PrefetchLineAt(slot.linePos);
  }
}
