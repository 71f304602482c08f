#include "join/right_indexes.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "parallel/workers.h"

namespace {

bool Agree(Values row, const std::vector<JoinPlan::PositionPair>& equal) {
  return std::all_of(equal.begin(), equal.end(),
                     [&row](const JoinPlan::PositionPair& p) { return row[p.first] == row[p.second]; });
}

}  // namespace

const RightIndex& RightIndexes::For(const Rows& rows, const JoinPlan& plan, Workers* workers) {
  RightSide side{plan.rightKey, plan.rightEqual, plan.rightMinWidth};
  const std::uint64_t more[2] = {reinterpret_cast<std::uintptr_t>(&rows), side.minWidth};
  const std::uint64_t h = HashOfBytes({BytesOf(side.key), BytesOf(side.equal), BytesOf(more, 2)});

  Made* made = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto [first, last] = entries_.equal_range(h);
    for (auto it = first; it != last && made == nullptr; ++it)
      if (it->second.rows == &rows && it->second.side == side) made = it->second.made.get();
    if (made == nullptr) made = entries_.emplace(h, Entry{&rows, side, std::make_unique<Made>()})->second.made.get();
  }
  std::call_once(made->once, [&] {
    Workers alone;
    made->index = Build(rows, side, workers ? *workers : alone);
  });
  return *made->index;
}

// Which rows can join: wide enough for every compared value, and agreeing
// within themselves where the right side compares two of their own values.
std::unique_ptr<RightIndex> RightIndexes::Build(const Rows& rows, const RightSide& side, Workers& workers) {
  auto built = std::make_unique<RightIndex>();
  const auto take = [&side](Values row) { return row.size() >= side.minWidth && Agree(row, side.equal); };
  std::vector<RowRef> wide;
  const CutRows* cut = nullptr;
  const bool listed = WideEnough(rows, side.minWidth, wide, cut);
  if (!side.key.empty()) {
    // The positions that the key and the self-equalities read.
    std::vector<std::uint32_t> needed(side.key);
    for (const auto& [a, b] : side.equal) needed.insert(needed.end(), {a, b});
    built->index.Build(side.key, RowSet{rows, listed ? &wide : nullptr, cut, needed}, take, workers);
    return built;
  }
  // A tuple line has a value at least, so a key on the first values alone
  // takes every row of a loaded relation.
  if (side.equal.empty() && (side.minWidth == 0 || (side.minWidth == 1 && rows.HeldAsLines()))) {
    built->usable = AllRows(rows);
    return built;
  }
  std::vector<std::string_view> values;
  const auto consider = [&](RowRef r) {
    values.clear();
    const RowRef next = rows.AppendRow(r, values);
    if (take(values)) built->usableStore.push_back(r);
    return next;
  };
  if (listed)
    for (const RowRef r : wide) consider(r);
  else
    for (RowRef r = rows.FirstRef(); r < rows.EndRef();) r = consider(r);
  built->usable = built->usableStore;
  return built;
}

bool RightIndexes::WideEnough(const Rows& rows, std::size_t minWidth, std::vector<RowRef>& out, const CutRows*& cut) {
  ByWidth* w = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    w = &byWidth_[&rows];  // a node of its own, which stays where it is
    if (w->selections++ == 0 || minWidth <= 1) return false;
  }
  std::call_once(w->sorted, [&] { SortByWidth(rows, *w); });
  const auto enough =
      std::partition_point(w->widths.begin(), w->widths.end(), [&](std::size_t x) { return x >= minWidth; });
  out.assign(w->rows.begin(), w->rows.begin() + (enough - w->widths.begin()));
  std::sort(out.begin(), out.end());
  cut = w->isCut ? &w->cut : nullptr;
  return true;
}

// The relation's rows from the widest down, cut once when held as lines.
void RightIndexes::SortByWidth(const Rows& rows, ByWidth& w) {
  std::vector<std::pair<std::size_t, RowRef>> all;
  all.reserve(rows.size());
  // Rows held as lines are cut once here, for every later selection.
  w.isCut = rows.HeldAsLines() && w.cut.Cut(rows);
  std::vector<std::string_view> values;
  for (RowRef r = rows.FirstRef(); r < rows.EndRef();) {
    if (w.isCut) {
      const std::size_t i = all.size();
      all.emplace_back(w.cut.starts[i + 1] - w.cut.starts[i], r);
      r = i + 1 < w.cut.refs.size() ? w.cut.refs[i + 1] : rows.EndRef();
      continue;
    }
    values.clear();
    const RowRef next = rows.AppendRow(r, values);
    all.emplace_back(values.size(), r);
    r = next;
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  w.rows.resize(all.size());
  w.widths.resize(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) std::tie(w.widths[i], w.rows[i]) = all[i];
}

std::span<const RowRef> RightIndexes::AllRows(const Rows& rows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RowRef>& all = allRows_[&rows];
  if (all.size() != rows.size()) {
    all.clear();
    all.reserve(rows.size());
    for (RowRef r = rows.FirstRef(); r < rows.EndRef(); r = rows.NextRef(r)) all.push_back(r);
  }
  return all;
}
