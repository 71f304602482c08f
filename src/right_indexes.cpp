/*
 * Builds the lookup structures for the right side of a join and hands out the same one again when
 * the same rows are asked for with an equal key, equality pairs and minimum width. A request
 * hashes those parts and looks for a full match; on a miss the rows are filtered by width, then by
 * their own equal values, and are either indexed by key or, without a key, listed as they are. One
 * mutex guards the stored entries, the width orders and the shared row lists, and it stays held
 * while an index is built.
 */
#include "right_indexes.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace {

bool Agree(Values row, const std::vector<JoinPlan::PositionPair>& equal) {
  return std::all_of(equal.begin(), equal.end(),
                     [&row](const JoinPlan::PositionPair& p) { return row[p.first] == row[p.second]; });
}

}  // namespace

// Rows are recognised by address, so they must stay in place and unchanged while their entries are
// in use.
const RightIndex& RightIndexes::For(const Rows& rows, const JoinPlan& plan) {
  RightSide side{plan.rightKey, plan.rightEqual, plan.rightMinWidth};
  const std::uint64_t more[2] = {reinterpret_cast<std::uintptr_t>(&rows), side.minWidth};
  const std::uint64_t h = HashOfBytes({BytesOf(side.key), BytesOf(side.equal), BytesOf(more, 2)});

  const std::lock_guard<std::mutex> lock(mutex_);
  const auto [first, last] = entries_.equal_range(h);
  // Different sides can share a hash, so rows and side are compared in full before an entry is
  // reused.
  for (auto it = first; it != last; ++it)
    if (it->second.rows == &rows && it->second.side == side) return *it->second.index;
  auto index = Build(rows, side);
  return *entries_.emplace(h, Entry{&rows, std::move(side), std::move(index)})->second.index;
}

// Which rows can join: wide enough for every compared value, and agreeing
// within themselves where the right side compares two of their own values.
std::unique_ptr<RightIndex> RightIndexes::Build(const Rows& rows, const RightSide& side) {
  auto built = std::make_unique<RightIndex>();
  RightRowCache right(rows);
  // A tuple line has a value at least, so a key on the first values alone
  // takes every row of a loaded relation.
  const bool everyRow = side.equal.empty() && (side.minWidth == 0 || (side.minWidth == 1 && rows.HeldAsLines()));
  std::vector<std::uint32_t> selected;
  if (!everyRow) {
    // Width comes first because Agree() reads positions without checking that the row has them.
    selected = WideEnough(rows, side.minWidth, right);
    if (!side.equal.empty()) std::erase_if(selected, [&](std::uint32_t r) { return !Agree(right.Get(r), side.equal); });
  }
  const RowSelection selection{everyRow ? rows.size() : 0, selected};
  if (!side.key.empty()) {
    built->index.Build(side.key, selection, right);
    return built;
  }
  built->usableStore = std::move(selected);
  // The span is taken after the move so that it views the list the result owns, not the local one.
  // For() already holds the mutex, hence the Locked variant.
  built->usable = everyRow ? AllRowsLocked(rows.size()) : std::span<const std::uint32_t>(built->usableStore);
  return built;
}

std::vector<std::uint32_t> RightIndexes::WideEnough(const Rows& rows, std::size_t minWidth, RightRowCache& right) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  std::vector<std::uint32_t> wide;
  ByWidth& w = byWidth_[&rows];
  // The first selection on these rows is a plain scan; sorting by width is put off until a second
  // one asks.
  if (w.selections++ == 0) {
    for (std::uint32_t r = 0; r < n; ++r)
      if (right.Get(r).size() >= minWidth) wide.push_back(r);
    return wide;
  }
  if (w.rows.size() != n) {
    std::vector<std::uint32_t> widthOf(n);
    for (std::uint32_t r = 0; r < n; ++r) widthOf[r] = static_cast<std::uint32_t>(right.Get(r).size());
    w.rows.resize(n);
    std::iota(w.rows.begin(), w.rows.end(), std::uint32_t{0});
    std::stable_sort(w.rows.begin(), w.rows.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return widthOf[a] > widthOf[b]; });
    w.widths.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) w.widths[i] = widthOf[w.rows[i]];
  }
  // Widths descend, so the wide rows form a prefix: widths 2, 5, 3 give row order 1, 2, 0, and a
  // minimum of 3 keeps rows 1 and 2.
  const auto enough =
      std::partition_point(w.widths.begin(), w.widths.end(), [&](std::uint32_t x) { return x >= minWidth; });
  wide.assign(w.rows.begin(), w.rows.begin() + (enough - w.widths.begin()));
  // Brings the chosen rows back into ascending row order, as the plain scan returns them.
  std::sort(wide.begin(), wide.end());
  return wide;
}

std::span<const std::uint32_t> RightIndexes::AllRows(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return AllRowsLocked(count);
}

// The caller must hold mutex_. The list for a count is filled once with 0 to count - 1 and then
// shared.
std::span<const std::uint32_t> RightIndexes::AllRowsLocked(std::size_t count) {
  std::vector<std::uint32_t>& all = allRows_[count];
  if (all.size() != count) {
    all.resize(count);
    std::iota(all.begin(), all.end(), std::uint32_t{0});
  }
  return all;
}
