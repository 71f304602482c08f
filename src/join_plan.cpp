#include "join_plan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

// Each later position of a repeated name is paired with the name's first
// position only. Agreeing at every pair of a name's positions is agreeing
// with its first one, and a row reaches every position of a name exactly when
// it reaches the last; so the join is the same as with every pair, while the
// pairs (and the time to find them) grow only linearly with the columns, also
// for wide headers and long join chains.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns) {
  std::unordered_map<std::string_view, std::int32_t> first;
  first.reserve(columns.size());
  std::vector<oszloppar> pairs;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const auto [it, isNew] = first.try_emplace(columns[j], static_cast<std::int32_t>(j));
    if (!isNew) pairs.push_back({it->second, static_cast<std::int32_t>(j)});
  }
  std::sort(pairs.begin(), pairs.end(), [](const oszloppar& a, const oszloppar& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return pairs;
}

JoinedColumns JoinColumns(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  std::vector<std::string> all(left);
  all.insert(all.end(), right.begin(), right.end());
  JoinedColumns c;
  c.count = all.size();
  if (c.count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("too many columns");
  c.pairs = FindPairs(all);
  c.removed.assign(c.count, 0);
  for (const oszloppar& p : c.pairs) c.removed[static_cast<std::size_t>(p.second)] = 1;
  for (std::size_t i = 0; i < c.count; ++i)
    if (!c.removed[i]) c.kept.push_back(std::move(all[i]));
  return c;
}

namespace {

// A pair that reaches from the left row into the right one compares a left
// value with a right value: it becomes part of the key. Two left values
// compared with one right value must then agree themselves.
void AddKeyPair(JoinPlan& plan, std::uint32_t left, std::uint32_t right) {
  const auto it = std::find(plan.rightKey.begin(), plan.rightKey.end(), right);
  if (it == plan.rightKey.end()) {
    plan.leftKey.push_back(left);
    plan.rightKey.push_back(right);
  } else {
    plan.leftEqual.emplace_back(plan.leftKey[static_cast<std::size_t>(it - plan.rightKey.begin())], left);
  }
}

}  // namespace

JoinPlan MakePlan(const JoinedColumns& columns, std::size_t leftWidth) {
  JoinPlan plan;
  const std::size_t w = std::min(leftWidth, columns.count);
  plan.width = w;
  const auto u = [](std::size_t x) { return static_cast<std::uint32_t>(x); };
  for (const oszloppar& p : columns.pairs) {
    const auto first = static_cast<std::size_t>(p.first), second = static_cast<std::size_t>(p.second);
    if (second < w) {
      plan.leftEqual.emplace_back(u(first), u(second));
      continue;
    }
    if (first < w)
      AddKeyPair(plan, u(first), u(second - w));
    else
      plan.rightEqual.emplace_back(u(first - w), u(second - w));
    plan.rightMinWidth = std::max(plan.rightMinWidth, second - w + 1);
  }
  for (std::size_t p = 0; p < w; ++p)
    if (!columns.removed[p]) plan.leftKept.push_back(u(p));
  plan.rightRemoved.assign(columns.removed.begin() + static_cast<std::ptrdiff_t>(w), columns.removed.end());
  return plan;
}
