#include "right_indexes.h"

#include <algorithm>
#include <numeric>
#include <string_view>

namespace {

JoinPlan RightSideOf(const JoinPlan& plan) {
  JoinPlan side;
  side.rightKey = plan.rightKey;
  side.rightEqual = plan.rightEqual;
  side.rightMinWidth = plan.rightMinWidth;
  return side;
}

std::uint64_t HashOf(const Rows& rows, const JoinPlan& plan) {
  const auto bytes = [](const auto& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof v[0]);
  };
  const std::uint64_t seed = key_hash::g_seed;
  std::uint64_t h = key_hash::Start(seed);
  h = key_hash::HashValue(h, bytes(plan.rightKey));
  h = key_hash::HashValue(h, bytes(plan.rightEqual));
  const std::uint64_t more[2] = {reinterpret_cast<std::uintptr_t>(&rows), plan.rightMinWidth};
  h = key_hash::HashValue(h, std::string_view(reinterpret_cast<const char*>(more), sizeof more));
  return key_hash::Finish(h, seed);
}

// Which right rows can join under a plan: wide enough, and agreeing within
// themselves; `count` of them.
std::vector<bool> SelectRows(const JoinPlan& plan, RightRowCache& right, std::size_t& count) {
  const std::size_t n = right.rows().size();
  std::vector<bool> usable(n, false);
  count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const Values row = right.Get(static_cast<std::uint32_t>(r));
    if (row.size() < plan.rightMinWidth) continue;
    const bool agree = std::all_of(plan.rightEqual.begin(), plan.rightEqual.end(),
                                   [&row](const JoinPlan::PositionPair& p) { return row[p.first] == row[p.second]; });
    if (!agree) continue;
    usable[r] = true;
    ++count;
  }
  return usable;
}

}  // namespace

std::unique_ptr<RightIndex> RightIndexes::Build(const Rows& rows, const JoinPlan& plan) {
  auto built = std::make_unique<RightIndex>();
  RightRowCache right(rows);
  std::size_t count = 0;
  const std::vector<bool> usable = SelectRows(plan, right, count);
  if (!plan.rightKey.empty()) {
    built->index.Build(plan.rightKey, usable, count, right);
    return built;
  }
  built->usable.reserve(count);
  for (std::size_t r = 0; r < usable.size(); ++r)
    if (usable[r]) built->usable.push_back(static_cast<std::uint32_t>(r));
  return built;
}

const RightIndex& RightIndexes::For(const Rows& rows, const JoinPlan& plan) {
  const std::uint64_t h = HashOf(rows, plan);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto [first, last] = entries_.equal_range(h);
  for (auto it = first; it != last; ++it)
    if (it->second.rows == &rows && it->second.rightSide.SameRightSide(plan)) return *it->second.index;
  auto index = Build(rows, plan);
  return *entries_.emplace(h, Entry{&rows, RightSideOf(plan), std::move(index)})->second.index;
}

std::span<const std::uint32_t> RightIndexes::AllRows(std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint32_t>& all = allRows_[count];
  if (all.size() != count) {
    all.resize(count);
    std::iota(all.begin(), all.end(), std::uint32_t{0});
  }
  return all;
}
