// The hash index of one join step: the right rows grouped by their key (their
// values at the key positions of a plan), found again by a left row's key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "huge_pages.h"
#include "key_hash.h"
#include "rows.h"

// Right rows cut on demand, the last one kept: the key comparison of a
// lookup cuts the row that the first joined row is then assembled from.
//
// A row whose line is mostly blanks (values padded far past their length) is
// cut once and remembered: cutting it again for every left row that joins it
// would cost time in its bytes, not in the values that are joined.
class RightRowCache {
 public:
  explicit RightRowCache(const Rows& rows) : rows_(&rows) {}
  const Rows& rows() const { return *rows_; }

  // Row j; when the rows are lines, the one whose line starts at `linePos`.
  Values Get(std::uint32_t j) { return j == number_ ? Values(values_) : Cut(j, rows_->LineStart(j)); }
  Values GetAt(std::uint32_t j, std::uint64_t linePos) { return j == number_ ? Values(values_) : Cut(j, linePos); }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // A line this long that is at least this many times longer than its values
  // (and a comma a value) is remembered.
  static constexpr std::size_t kPaddedLine = 256;
  static constexpr std::size_t kPaddedRatio = 4;
  struct Remembered {
    std::size_t first;  // where its values start in remembered_
    std::size_t count;
  };
  struct RowHash {
    std::size_t operator()(std::uint32_t j) const {
      return static_cast<std::size_t>(key_hash::Mix(j ^ key_hash::g_seed));
    }
  };

  Values Cut(std::uint32_t j, std::uint64_t linePos);

  const Rows* rows_;
  std::vector<std::string_view> values_;
  std::uint32_t number_ = kNone;
  std::unordered_map<std::uint32_t, Remembered, RowHash> padded_;
  std::vector<std::string_view> remembered_;
};

// Whether row a's values at aPositions equal row b's at bPositions, byte for byte.
inline bool SameKey(Values a, const std::vector<std::uint32_t>& aPositions, Values b,
                    const std::vector<std::uint32_t>& bPositions) {
  for (std::size_t k = 0; k < aPositions.size(); ++k) {
    const std::string_view x = a[aPositions[k]], y = b[bPositions[k]];
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size()) != 0) return false;
  }
  return true;
}

// The right rows an index takes, in row order: all rows, or a list of them.
struct RowSelection {
  std::size_t all = 0;                    // when the list is empty: rows 0 .. all-1
  std::span<const std::uint32_t> listed;  // otherwise: these rows
  std::size_t size() const { return listed.empty() ? all : listed.size(); }
  std::uint32_t operator[](std::size_t i) const { return listed.empty() ? static_cast<std::uint32_t>(i) : listed[i]; }
};

class KeyIndex {
 public:
  // Row numbers leave their top bit to tell a group from a row.
  static constexpr std::size_t kMaxRows = 0x7FFFFFFF;

  // The key positions of the left and the right rows that the index compares.
  struct Key {
    const std::vector<std::uint32_t>& left;
    const std::vector<std::uint32_t>& right;
  };

  // Indexes the selected right rows on their values at rightKey; each key's
  // rows stay in row order.
  void Build(const std::vector<std::uint32_t>& rightKey, RowSelection rows, RightRowCache& right);

  // The right rows whose key equals the left row's, whose key hash is `h`;
  // empty when there are none.
  std::span<const std::uint32_t> Find(std::uint64_t h, Values left, Key key, RightRowCache& right) const {
    const auto tag = Tag(h);
    for (std::uint64_t i = ProbeStart(h);; i = NextSlot(i)) {
      const Slot& slot = slots_[i];
      if (slot.row == kFree) return {};
      if (slot.tag == tag && SameKey(left, key.left, right.GetAt(FirstRow(slot), slot.linePos), key.right))
        return GroupRows(slot);
    }
  }

  // Ask the processor ahead for the slot where the lookup of `h` starts, and,
  // a little later, for the line of the first row whose tag matches.
  void PrefetchSlot(std::uint64_t h) const { __builtin_prefetch(&slots_[ProbeStart(h)]); }
  void PrefetchFirstLine(std::uint64_t h, const Rows& rows) const;

 private:
  // One slot of the open-addressing table: the right rows with one key. Most
  // keys have one row, which the slot holds itself, with the position of its
  // line, so that a lookup reads the slot and the line and nothing else. A
  // key of many rows points to a group instead.
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;
  static constexpr std::uint32_t kGroupFlag = 0x80000000u;
  struct Slot {
    std::uint32_t tag = 0;      // the hash's upper half
    std::uint32_t row = kFree;  // the row, or kGroupFlag | its group
    std::uint64_t linePos = 0;  // where the (first) row's line starts
  };
  struct Group {
    std::uint32_t first;  // where the group starts in order_
    std::uint32_t count;  // rows in the group
  };
  // The table has one and a half slots a row, and never fewer than
  // kMinSlots, so that probes stay short.
  static constexpr std::size_t kMinSlots = 4;

  static std::uint32_t Tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }
  // Where a hash's probe starts (from its lower half, as the tag is the upper).
  std::uint64_t ProbeStart(std::uint64_t h) const { return ((h & 0xFFFFFFFFu) * slotCount_) >> 32; }
  std::uint64_t NextSlot(std::uint64_t i) const { return i + 1 == slotCount_ ? 0 : i + 1; }
  std::span<const std::uint32_t> GroupRows(const Slot& slot) const {
    if (!(slot.row & kGroupFlag)) return {&slot.row, 1};
    const Group& g = groups_[slot.row & ~kGroupFlag];
    return {order_.data() + g.first, g.count};
  }
  std::uint32_t FirstRow(const Slot& slot) const {
    return slot.row & kGroupFlag ? order_[groups_[slot.row & ~kGroupFlag].first] : slot.row;
  }

  // What joining rows to groups needs while the table is built: the key, the
  // rows, the values of the row being inserted (cut only when another row's
  // tag matches), and the group of each selected row that joined an earlier
  // row's key (made only when some key has more than one row).
  struct GroupsBeingBuilt {
    const std::vector<std::uint32_t>& rightKey;
    RightRowCache& right;
    std::vector<std::string_view> values;
    platform::BigVector<std::uint32_t> groupOf;
  };
  // Puts `row`, the i-th selected, in the slot's group when its key equals
  // the slot's; false otherwise.
  bool JoinGroupOfSameKey(Slot& slot, std::uint32_t row, std::size_t i, std::size_t selected, GroupsBeingBuilt& b);
  void LayOutGroups(const platform::BigVector<std::uint32_t>& groupOf, RowSelection rows);

  platform::BigVector<Slot> slots_;
  // slots_.size(), kept as a number of its own: every probe step compares
  // with it, and reading it costs less than working out the vector's size.
  std::uint64_t slotCount_ = 0;
  std::vector<Group> groups_;
  platform::BigVector<std::uint32_t> order_;  // the rows of each group, group after group
};
