#include "join/key_index.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "parallel/workers.h"

bool CutRows::Cut(const Rows& rows) {
  refs.clear();
  starts.assign(1, 0);
  pieces.clear();
  std::vector<std::string_view> values;
  const std::string_view file = rows.File();
  for (RowRef r = rows.FirstRef(); r < rows.EndRef();) {
    values.clear();
    const RowRef next = rows.AppendRow(r, values);
    if (next - r > UINT32_MAX) {
      *this = {};
      return false;
    }
    refs.push_back(r);
    for (const std::string_view v : values)
      pieces.push_back(
          {static_cast<std::uint32_t>(v.data() - (file.data() + r)), static_cast<std::uint32_t>(v.size())});
    starts.push_back(pieces.size());
    r = next;
  }
  return true;
}

Values RightRowCache::Cut(RowRef ref) {
  ref_ = ref;
  values_.clear();
  if (!padded_.empty()) {
    const auto it = padded_.find(ref);
    if (it != padded_.end()) {
      const auto first = remembered_.begin() + static_cast<std::ptrdiff_t>(it->second.first);
      values_.assign(first, first + static_cast<std::ptrdiff_t>(it->second.count));
      return values_;
    }
  }
  const RowRef next = rows_->AppendRow(ref, values_);
  const std::size_t lineBytes = rows_->LineBytes(ref, next);
  if (lineBytes < kPaddedLine) return values_;
  std::size_t valueBytes = values_.size();
  for (std::string_view v : values_) valueBytes += v.size();
  if (lineBytes / kPaddedRatio > valueBytes) {
    padded_.emplace(ref, Remembered{remembered_.size(), values_.size()});
    remembered_.insert(remembered_.end(), values_.begin(), values_.end());
  }
  return values_;
}

namespace {

// Rows of a relation cut into stretches for the threads of a build: each a
// range of refs, beginning at a row.
constexpr std::size_t kRowsPerStretch = 16384;
constexpr std::size_t kStretchesPerThread = 8;

// Where each stretch of the rows starts: a ref, or, for listed rows, a place
// in the list; the last entry is where the rows end.
std::vector<RowRef> StretchStarts(const RowSet& set, unsigned threads) {
  const std::size_t count = set.size();
  const std::size_t wanted =
      std::clamp<std::size_t>(count / kRowsPerStretch, 1, std::size_t{threads} * kStretchesPerThread);
  const RowRef first = set.listed ? 0 : set.rows.FirstRef(), end = set.listed ? count : set.rows.EndRef();
  std::vector<RowRef> starts{first};
  for (std::size_t k = 1; k < wanted; ++k) {
    const RowRef at = first + (end - first) / wanted * k;
    const RowRef row = set.listed ? at : set.rows.RefFrom(at);
    if (row > starts.back() && row < end) starts.push_back(row);
  }
  starts.push_back(end);
  return starts;
}

// The values of the row at `ref` from the cut rows: the row has its width,
// and only the values at `needed` positions are filled in.
// `hint` is where to look for the row first: rows taken in order are found
// without a search.
Values ValuesOfCut(const CutRows& cut, std::string_view file, RowRef ref, std::span<const std::uint32_t> needed,
                   std::vector<std::string_view>& values, std::size_t* hint = nullptr) {
  std::size_t row;
  if (hint != nullptr && *hint < cut.refs.size() && cut.refs[*hint] == ref)
    row = (*hint)++;
  else
    row = static_cast<std::size_t>(std::lower_bound(cut.refs.begin(), cut.refs.end(), ref) - cut.refs.begin());
  if (hint != nullptr) *hint = row + 1;
  const std::uint64_t first = cut.starts[row], width = cut.starts[row + 1] - first;
  if (values.size() < width) values.resize(width);
  for (const std::uint32_t p : needed) {
    if (p >= width) continue;
    const CutRows::Piece piece = cut.pieces[first + p];
    values[p] = file.substr(ref + piece.at, piece.length);
  }
  return {values.data(), static_cast<std::size_t>(width)};
}

// Calls each(ref, hash) for the rows of the stretch [from, to) that `take` accepts.
template <class Each>
void ForTakenRows(const RowSet& set, RowRef from, RowRef to, RowFilter take, const std::vector<std::uint32_t>& key,
                  Each each) {
  std::vector<std::string_view> values;
  if (set.listed) {
    std::size_t hint = 0;
    for (RowRef i = from; i < to; ++i) {
      const RowRef ref = (*set.listed)[i];
      Values row;
      if (set.cut != nullptr) {
        row = ValuesOfCut(*set.cut, set.rows.File(), ref, set.needed, values, &hint);
      } else {
        values.clear();
        set.rows.AppendRow(ref, values);
        row = values;
      }
      if (take(row)) each(ref, KeyHash(row, key));
    }
    return;
  }
  for (RowRef r = from; r < to;) {
    values.clear();
    const RowRef next = set.rows.AppendRow(r, values);
    if (take(values)) each(r, KeyHash(values, key));
    r = next;
  }
}

}  // namespace

// A cache line or more of its own, as neighbouring partitions are built on
// different threads.
struct alignas(64) KeyIndex::Built {
  std::vector<RowRef> groupFirst;                             // each group's first row
  std::vector<std::pair<std::uint64_t, RowRef>> groupOthers;  // the later rows of groups, in row order
};

void KeyIndex::Build(const std::vector<std::uint32_t>& rightKey, const RowSet& set, RowFilter take, Workers& workers) {
  const Rows& rows = set.rows;
  if (rows.EndRef() > kMaxRef) throw std::length_error("rows too far into the file to index");
  // About kPartitionSlots slots a partition; 1.5 slots a row keep probes short.
  const std::size_t wantedSlots = set.size() + set.size() / 2;
  const unsigned bits =
      std::min<unsigned>(kMaxPartitionBits, static_cast<unsigned>(std::bit_width(wantedSlots / kPartitionSlots)));
  partitionShift_ = 32 - bits;
  const std::size_t parts = std::size_t{1} << bits;
  const std::vector<RowRef> starts = StretchStarts(set, workers.most());
  const std::size_t stretches = starts.size() - 1;

  // First the rows each stretch gives each partition; then, at the top of
  // each partition's slots, every row with its tag, in row order.
  std::vector<std::uint64_t> place(stretches * parts, 0);
  workers.ForEach(stretches, [&](std::size_t k, unsigned) {
    std::uint64_t* mine = place.data() + k * parts;
    ForTakenRows(set, starts[k], starts[k + 1], take, rightKey,
                 [&](RowRef, std::uint64_t h) { ++mine[PartitionOf(h)]; });
  });
  std::vector<std::uint64_t> counts(parts, 0);
  for (std::size_t k = 0; k < stretches; ++k)
    for (std::size_t p = 0; p < parts; ++p) counts[p] += place[k * parts + p];
  Lay(counts);
  for (std::size_t p = 0; p < parts; ++p) {
    std::uint64_t at = partitions_[p].base + partitions_[p].size - counts[p];
    for (std::size_t k = 0; k < stretches; ++k) {
      const std::uint64_t n = place[k * parts + p];
      place[k * parts + p] = at;
      at += n;
    }
  }
  workers.ForEach(stretches, [&](std::size_t k, unsigned) {
    std::uint64_t* next = place.data() + k * parts;
    ForTakenRows(set, starts[k], starts[k + 1], take, rightKey,
                 [&](RowRef r, std::uint64_t h) { slots_[next[PartitionOf(h)]++] = Tag(h) << kRefBits | r; });
  });

  // Then each partition on its own.
  std::vector<Built> built(parts);
  struct alignas(64) Scratch {
    std::vector<std::uint64_t> waiting;
  };
  std::vector<Scratch> scratch(workers.most());
  workers.ForEach(parts,
                  [&](std::size_t p, unsigned t) { BuildPartition(p, rightKey, set, built[p], scratch[t].waiting); });
  GatherGroups(built);
}

void KeyIndex::Lay(const std::vector<std::uint64_t>& counts) {
  constexpr std::uint64_t kMinSlots = 4;
  partitions_.assign(counts.size(), {});
  std::uint64_t total = 0;
  for (std::size_t p = 0; p < counts.size(); ++p) {
    partitions_[p].base = total;
    partitions_[p].rows = counts[p];
    partitions_[p].size = std::max(kMinSlots, counts[p] + counts[p] / 2);
    total += partitions_[p].size;
  }
  slots_.Allocate(total);
}

// Puts the partition's rows, which wait at the top of its slots in row
// order, each into the slot its tag gives; a row of a key already there
// joins that key's group instead.
void KeyIndex::BuildPartition(std::size_t p, const std::vector<std::uint32_t>& rightKey, const RowSet& set,
                              Built& built, std::vector<std::uint64_t>& waiting) {
  const Partition& part = partitions_[p];
  std::uint64_t* const slots = slots_.data() + part.base;
  waiting.assign(slots + part.size - part.rows, slots + part.size);
  std::fill(slots, slots + part.size, kFree);
  // Two rows' keys: from the rows cut once when there are, else cut here.
  RightRowCache inserted(set.rows), there(set.rows);
  std::vector<std::string_view> insertedKey, thereKey;
  const auto sameKey = [&](RowRef a, RowRef b) {
    if (set.cut == nullptr) return SameKey(inserted.Get(a), rightKey, there.Get(b), rightKey);
    return SameKey(ValuesOfCut(*set.cut, set.rows.File(), a, rightKey, insertedKey), rightKey,
                   ValuesOfCut(*set.cut, set.rows.File(), b, rightKey, thereKey), rightKey);
  };
  // The first row of what a slot holds: a row, or a group begun here.
  const auto firstOf = [&built](std::uint64_t s) {
    return s & kGroupFlag ? built.groupFirst[s & kRefMask & ~kGroupFlag] : s & kRefMask;
  };
  for (const std::uint64_t entry : waiting) {
    const std::uint64_t tag = entry >> kRefBits;
    const RowRef ref = entry & kRefMask;
    std::uint64_t& slot = *Probe(slots, part.size, tag, [&](std::uint64_t s) { return sameKey(ref, firstOf(s)); });
    if (slot == kFree) {
      slot = entry;
      continue;
    }
    if (!(slot & kGroupFlag)) {
      if (built.groupFirst.size() >= kGroupFlag) throw std::length_error("too many groups");
      const RowRef first = slot & kRefMask;
      slot = tag << kRefBits | kGroupFlag | built.groupFirst.size();
      built.groupFirst.push_back(first);
    }
    built.groupOthers.emplace_back(slot & kRefMask & ~kGroupFlag, ref);
  }
}

// Each group's rows side by side in order_: its first row, then the rows
// that joined it, in row order.
void KeyIndex::GatherGroups(const std::vector<Built>& built) {
  std::uint64_t groups = 0, grouped = 0;
  for (std::size_t p = 0; p < built.size(); ++p) {
    partitions_[p].firstGroup = groups;
    groups += built[p].groupFirst.size();
    grouped += built[p].groupFirst.size() + built[p].groupOthers.size();
  }
  groups_.assign(groups, Group{0, 1});
  order_.resize(grouped);
  std::vector<std::uint64_t> next;
  std::uint64_t at = 0;
  for (std::size_t p = 0; p < built.size(); ++p) {
    Group* const mine = groups_.data() + partitions_[p].firstGroup;
    for (const auto& [g, ref] : built[p].groupOthers) ++mine[g].count;
    next.resize(built[p].groupFirst.size());
    for (std::size_t g = 0; g < next.size(); ++g) {
      mine[g].first = at;
      order_[at] = built[p].groupFirst[g];
      next[g] = at + 1;
      at += mine[g].count;
    }
    for (const auto& [g, ref] : built[p].groupOthers) order_[next[g]++] = ref;
  }
}

void KeyIndex::PrefetchFirstLine(std::uint64_t h, const Rows& rows) const {
  const Partition& part = partitions_[PartitionOf(h)];
  const std::uint64_t slot = *Probe(slots_.data() + part.base, part.size, Tag(h), [](std::uint64_t) { return true; });
  if (slot != kFree) rows.Prefetch(FirstRow(slot, part));
}
