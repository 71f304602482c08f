// The hash index of one join step: the right rows grouped by their key (their
// values at the key positions of a plan), found again by a left row's key.
//
// The table is cut into partitions by the key hash's top bits, each a few
// thousand slots, so that threads build partitions of their own without
// locks, and a partition being built stays in the processor's cache. A slot
// is eight bytes: a row (where its line starts) and 24 bits of its key hash;
// those bits also place the row within its partition, so a row needs no
// more than its slot while the table is put together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/function_ref.h"
#include "common/huge_pages.h"
#include "relation/key_hash.h"
#include "relation/rows.h"

class Workers;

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

  Values Get(RowRef ref) { return ref == ref_ ? Values(values_) : Cut(ref); }

 private:
  static constexpr RowRef kNone = ~RowRef{0};
  // A line this long that is at least this many times longer than its values
  // (and a comma a value) is remembered.
  static constexpr std::size_t kPaddedLine = 256;
  static constexpr std::size_t kPaddedRatio = 4;
  struct Remembered {
    std::size_t first;  // where its values start in remembered_
    std::size_t count;
  };
  struct RefHash {
    std::size_t operator()(RowRef r) const { return static_cast<std::size_t>(key_hash::Mix(r ^ key_hash::g_seed)); }
  };

  Values Cut(RowRef ref);

  const Rows* rows_;
  std::vector<std::string_view> values_;
  RowRef ref_ = kNone;
  std::unordered_map<RowRef, Remembered, RefHash> padded_;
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

// The right rows an index may take, in row order: all rows of a relation,
// or a list of them.
// Every row of a relation held as lines, cut once: each value as where it
// starts in its line and how long it is. Many indexes of one relation (left
// rows of many widths, each keying the right rows on other values) then read
// the values they key on, not every value of every row again.
struct CutRows {
  struct Piece {
    std::uint32_t at;  // from the start of the row's line
    std::uint32_t length;
  };
  std::vector<RowRef> refs;           // the rows, in row order
  std::vector<std::uint64_t> starts;  // where each row's pieces start; one more at the end
  std::vector<Piece> pieces;
  // The rows of `rows` cut; false (and nothing kept) for a line past 4 GiB.
  bool Cut(const Rows& rows);
};

struct RowSet {
  const Rows& rows;
  const std::vector<RowRef>* listed = nullptr;  // null: every row
  // With `cut`, a row's values are taken from it, and only those at
  // `needed` positions are filled in (the rest of the row is not read).
  const CutRows* cut = nullptr;
  std::span<const std::uint32_t> needed;
  std::size_t size() const { return listed ? listed->size() : rows.size(); }
};

// Which right rows an index takes: true for a row that can join. Asked from
// several threads at once.
using RowFilter = FunctionRef<bool(Values)>;

class KeyIndex {
 public:
  // The largest ref a slot holds (a line starting within 512 GiB of the file).
  static constexpr RowRef kMaxRef = (RowRef{1} << 39) - 1;

  // The key positions of the left and the right rows that the index compares.
  struct Key {
    const std::vector<std::uint32_t>& left;
    const std::vector<std::uint32_t>& right;
  };

  // Indexes the rows of `set` that `take` accepts on their values at
  // rightKey, on the threads of `workers`; each key's rows stay in row order.
  void Build(const std::vector<std::uint32_t>& rightKey, const RowSet& set, RowFilter take, Workers& workers);

  // The right rows whose key equals the left row's, whose key hash is `h`;
  // empty when there are none. A single row is given in `single`.
  std::span<const RowRef> Find(std::uint64_t h, Values left, Key key, RightRowCache& right, RowRef& single) const {
    const Partition& part = partitions_[PartitionOf(h)];
    const std::uint64_t slot = *Probe(slots_.data() + part.base, part.size, Tag(h), [&](std::uint64_t s) {
      return SameKey(left, key.left, right.Get(FirstRow(s, part)), key.right);
    });
    if (slot == kFree) return {};
    return RowsOf(slot, part, single);
  }

  // Ask the processor ahead for the slot where the lookup of `h` starts, and,
  // a little later, for the line of the first row whose tag matches.
  void PrefetchSlot(std::uint64_t h) const {
    const Partition& part = partitions_[PartitionOf(h)];
    __builtin_prefetch(slots_.data() + part.base + Home(Tag(h), part.size));
  }
  void PrefetchFirstLine(std::uint64_t h, const Rows& rows) const;

 private:
  static constexpr unsigned kRefBits = 40;
  static constexpr std::uint64_t kRefMask = (std::uint64_t{1} << kRefBits) - 1;
  static constexpr std::uint64_t kGroupFlag = std::uint64_t{1} << 39;  // in the ref bits: a group, not a row
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};
  static constexpr unsigned kTagBits = 24;
  // A partition holds about this many slots; a table has at most kMaxPartitionBits bits of them.
  static constexpr std::size_t kPartitionSlots = 4096;
  static constexpr unsigned kMaxPartitionBits = 12;

  struct Partition {
    std::uint64_t base = 0;        // its first slot
    std::uint64_t size = 0;        // its slots
    std::uint64_t rows = 0;        // the rows it holds
    std::uint64_t firstGroup = 0;  // its groups' numbers start here in groups_
  };
  struct Group {
    std::uint64_t first;  // where its rows start in order_
    std::uint64_t count;
  };
  // A partition's share of the work while the table is built.
  struct Built;

  // The top bits of the hash; (h >> 32) >> 32 is zero, for a table of one partition.
  std::size_t PartitionOf(std::uint64_t h) const { return static_cast<std::size_t>((h >> 32) >> partitionShift_); }
  static std::uint64_t Tag(std::uint64_t h) { return (h >> 16) & ((std::uint64_t{1} << kTagBits) - 1); }
  static std::uint64_t Home(std::uint64_t tag, std::uint64_t size) { return (tag * size) >> kTagBits; }
  // The slot where the probe for `tag` among a partition's `size` slots
  // stops: the first that is free, or that holds the tag and that `found`
  // accepts. A partition is never full, so every probe stops.
  template <class Slot, class Found>
  static Slot* Probe(Slot* slots, std::uint64_t size, std::uint64_t tag, Found found) {
    for (std::uint64_t i = Home(tag, size);; i = i + 1 == size ? 0 : i + 1)
      if (slots[i] == kFree || (slots[i] >> kRefBits == tag && found(slots[i]))) return slots + i;
  }
  const Group& GroupOf(std::uint64_t slot, const Partition& part) const {
    return groups_[part.firstGroup + (slot & kRefMask & ~kGroupFlag)];
  }
  RowRef FirstRow(std::uint64_t slot, const Partition& part) const {
    return slot & kGroupFlag ? order_[GroupOf(slot, part).first] : slot & kRefMask;
  }
  std::span<const RowRef> RowsOf(std::uint64_t slot, const Partition& part, RowRef& single) const {
    if (slot & kGroupFlag) {
      const Group& g = GroupOf(slot, part);
      return {order_.data() + g.first, static_cast<std::size_t>(g.count)};
    }
    single = slot & kRefMask;
    return {&single, 1};
  }

  void Lay(const std::vector<std::uint64_t>& counts);
  void BuildPartition(std::size_t p, const std::vector<std::uint32_t>& rightKey, const RowSet& set, Built& built,
                      std::vector<std::uint64_t>& waiting);
  void GatherGroups(const std::vector<Built>& built);

  unsigned partitionShift_ = 32;  // 32 less the partition bits
  std::vector<Partition> partitions_;
  platform::BigArray<std::uint64_t> slots_;
  std::vector<Group> groups_;
  std::vector<RowRef> order_;  // the rows of each group, group after group
};
