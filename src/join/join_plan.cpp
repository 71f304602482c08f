#include "join/join_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace {

void SortPairs(std::vector<oszloppar>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const oszloppar& a, const oszloppar& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
}

}  // namespace

// Each later position of a repeated name is paired with the name's first
// position only. Agreeing at every pair of a name's positions is agreeing
// with its first one, and a row reaches every position of a name exactly when
// it reaches the last; so the join is the same as with every pair, while the
// pairs (and the time to find them) grow only linearly with the columns, also
// for wide headers and long join chains.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns) {
  // Grown as names come: a header of one name repeated holds one entry.
  std::unordered_map<std::string_view, std::int32_t, NameHash> first;
  std::vector<oszloppar> pairs;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const auto [it, isNew] = first.try_emplace(columns[j], static_cast<std::int32_t>(j));
    if (!isNew) pairs.push_back({it->second, static_cast<std::int32_t>(j)});
  }
  SortPairs(pairs);
  return pairs;
}

ChainColumns::ChainColumns(const std::vector<std::string>& first)
    : names_(first), firstRelationPairs_(FindPairs(first)) {
  firstAt_.reserve(first.size());
  for (std::size_t j = 0; j < first.size(); ++j) firstAt_.try_emplace(first[j], static_cast<std::int32_t>(j));
}

const JoinedColumns& ChainColumns::Add(const std::vector<std::string>& right) {
  JoinedColumns& c = step_;
  const std::size_t left = names_.size();
  c.count = left + right.size();
  if (c.count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("too many columns");
  const bool firstStep = !firstRelationPairs_.empty();
  // The first relation's own pairs are handed over, not copied (a header
  // may repeat a name hundreds of thousands of times); later steps reuse
  // the storage.
  if (firstStep) {
    c.pairs = std::move(firstRelationPairs_);
    firstRelationPairs_ = {};
  } else {
    c.pairs.clear();
  }
  c.removed.clear();
  std::vector<std::size_t>& added = added_;  // right positions whose names are new to the chain
  added.clear();
  for (std::size_t j = 0; j < right.size(); ++j) {
    const auto [it, isNew] = firstAt_.try_emplace(right[j], static_cast<std::int32_t>(left + j));
    if (isNew)
      added.push_back(j);
    else
      c.pairs.push_back({it->second, static_cast<std::int32_t>(left + j)});
  }
  SortPairs(c.pairs);
  for (const oszloppar& p : c.pairs) c.removed.push_back(static_cast<std::uint32_t>(p.second));
  std::sort(c.removed.begin(), c.removed.end());
  // A name's place in the joined list: its position less the repeats before it.
  const auto joinedAt = [&c](std::size_t p) {
    return static_cast<std::int32_t>(
        p - static_cast<std::size_t>(std::lower_bound(c.removed.begin(), c.removed.end(), p) - c.removed.begin()));
  };
  if (firstStep) {
    // Only the first relation's header can repeat a name within the left.
    std::vector<std::string> kept;
    for (std::size_t p = 0; p < left; ++p)
      if (!std::binary_search(c.removed.begin(), c.removed.end(), p)) kept.push_back(std::move(names_[p]));
    names_ = std::move(kept);
    for (auto& [name, at] : firstAt_)
      if (static_cast<std::size_t>(at) < left) at = joinedAt(static_cast<std::size_t>(at));
  }
  for (std::size_t j : added) {
    firstAt_[right[j]] = joinedAt(left + j);
    names_.push_back(right[j]);
  }
  return c;
}

JoinPlan MakePlan(const JoinedColumns& columns, std::size_t leftWidth) {
  JoinPlan plan;
  const std::size_t w = std::min(leftWidth, columns.count);
  plan.width = w;
  const auto u = [](std::size_t x) { return static_cast<std::uint32_t>(x); };
  // Each list made once at its size: a step may have as many pairs as columns.
  std::size_t leftEqual = 0, key = 0, leftRemoved = 0;
  for (const oszloppar& p : columns.pairs) {
    leftEqual += static_cast<std::size_t>(p.second) < w;
    key += static_cast<std::size_t>(p.first) < w && static_cast<std::size_t>(p.second) >= w;
  }
  for (std::uint32_t p : columns.removed) leftRemoved += p < w;
  plan.leftEqual.reserve(leftEqual);
  plan.leftKey.reserve(key);
  plan.rightKey.reserve(key);
  plan.rightEqual.reserve(columns.pairs.size() - leftEqual - key);
  plan.leftRemoved.reserve(leftRemoved);
  plan.rightRemoved.reserve(columns.removed.size() - leftRemoved);
  for (const oszloppar& p : columns.pairs) {
    const auto first = static_cast<std::size_t>(p.first), second = static_cast<std::size_t>(p.second);
    if (second < w) {
      plan.leftEqual.emplace_back(u(first), u(second));
      continue;
    }
    if (first < w) {
      // A later position is the second of one pair only, so each right
      // value is compared with one left value: the key's right positions
      // are distinct, and need no search.
      plan.leftKey.push_back(u(first));
      plan.rightKey.push_back(u(second - w));
    } else
      plan.rightEqual.emplace_back(u(first - w), u(second - w));
    plan.rightMinWidth = std::max(plan.rightMinWidth, second - w + 1);
  }
  for (std::uint32_t p : columns.removed) {
    if (p < w)
      plan.leftRemoved.push_back(p);
    else
      plan.rightRemoved.push_back(p - u(w));
  }
  return plan;
}
