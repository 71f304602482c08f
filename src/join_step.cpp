/*
 * Joins one left row at a time with the right relation. PlanFor gives the plan for the row's
 * width, Prepare hashes its key, Prefetch may then warm the index, Probe finds the right rows that
 * agree, and Assemble writes each joined row. Plans are built on first use and kept by width. When
 * the two sides repeat no name, the plan is null throughout and every right row matches.
 */
#include "join_step.h"

#include <algorithm>
#include <stdexcept>

JoinStep::JoinStep(const std::vector<std::string>& leftColumns, const std::vector<std::string>& rightColumns,
                   const Rows& rightRows)
    : right_(rightRows), columns_(JoinColumns(leftColumns, rightColumns)) {
  // Row numbers are held in 32 bits from here on, so the count is checked before one is made.
  if (rightRows.size() > KeyIndex::kMaxRows) throw std::length_error("too many rows to index");
  if (columns_.pairs.empty()) {
    allRows_.resize(rightRows.size());
    for (std::uint32_t i = 0; i < allRows_.size(); ++i) allRows_[i] = i;
  }
}

const JoinStep::PlannedIndex* JoinStep::PlanFor(std::size_t leftWidth) {
  if (columns_.pairs.empty()) return nullptr;
  // Widths at or past the joined column count compare the same positions.
  const std::size_t w = std::min(leftWidth, columns_.count);
  // Growing moves the owning pointers, not the plans, so a plan handed out earlier stays valid.
  // With 5 joined columns, widths 5 and 9 share slot 5.
  if (w >= plans_.size()) plans_.resize(w + 1);
  if (!plans_[w]) plans_[w] = Build(w);
  return plans_[w].get();
}

std::vector<bool> JoinStep::SelectRightRows(const JoinPlan& plan, std::size_t& count) {
  const std::size_t n = right_.rows().size();
  std::vector<bool> usable(n, false);
  count = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const Values row = right_.Get(static_cast<std::uint32_t>(r));
    // This must precede the comparisons, which read by position unchecked. At left width 2, the
    // pair (2, 4) compares right positions 0 and 2, so narrower rows than 3 are dropped.
    if (row.size() < plan.rightMinWidth) continue;
    const bool agree = std::all_of(plan.rightEqual.begin(), plan.rightEqual.end(),
                                   [&row](const JoinPlan::PositionPair& p) { return row[p.first] == row[p.second]; });
    if (!agree) continue;
    usable[r] = true;
    ++count;
  }
  return usable;
}

std::unique_ptr<JoinStep::PlannedIndex> JoinStep::Build(std::size_t leftWidth) {
  auto planned = std::make_unique<PlannedIndex>();
  planned->plan = MakePlan(columns_, leftWidth);
  std::size_t count = 0;
  const std::vector<bool> usable = SelectRightRows(planned->plan, count);
  if (!planned->plan.rightKey.empty()) {
    planned->index.Build(planned->plan.rightKey, usable, count, right_);
    return planned;
  }
  // Without a key the left row's values don't affect which right rows fit, so one ascending list
  // serves every left row of this width.
  planned->usable.reserve(count);
  for (std::size_t r = 0; r < usable.size(); ++r)
    if (usable[r]) planned->usable.push_back(static_cast<std::uint32_t>(r));
  return planned;
}

JoinStep::Lookup JoinStep::Prepare(const PlannedIndex* planned, Values left) const {
  if (planned == nullptr || planned->plan.rightKey.empty()) return {planned, 0};
  return {planned, KeyHash(left, planned->plan.leftKey)};
}

void JoinStep::Prefetch(const Lookup& lookup, int stage) const {
  if (lookup.planned == nullptr || lookup.planned->plan.rightKey.empty()) return;
  if (stage == 1)
    lookup.planned->index.PrefetchSlot(lookup.hash);
  else
    lookup.planned->index.PrefetchFirstLine(lookup.hash, right_.rows());
}

JoinStep::Match JoinStep::Probe(Values left, const Lookup& lookup) {
  const PlannedIndex* planned = lookup.planned;
  if (planned == nullptr) return {nullptr, allRows_};
  const JoinPlan& plan = planned->plan;
  // The key covers only left against right; repeats within the left row are checked here. `left`
  // must have the width the plan was made for.
  for (const auto& [a, b] : plan.leftEqual)
    if (left[a] != left[b]) return {planned, {}};
  if (plan.rightKey.empty()) return {planned, planned->usable};
  return {planned, planned->index.Find(lookup.hash, left, {plan.leftKey, plan.rightKey}, right_)};
}

Values JoinStep::Assemble(const PlannedIndex* planned, Values left, std::uint32_t j,
                          std::vector<std::string_view>& buffer) {
  const Values right = right_.Get(j);
  // The size is an upper bound, as removed values leave a tail unused. The result views `buffer`
  // until the next call, so `left` must not lie in it.
  if (buffer.size() < left.size() + right.size()) buffer.resize(left.size() + right.size());
  std::string_view* out = buffer.data();
  const JoinPlan* plan = planned ? &planned->plan : nullptr;
  if (plan == nullptr) {
    out = std::copy(left.begin(), left.end(), out);
    out = std::copy(right.begin(), right.end(), out);
  } else if (left.size() > plan->width) {
    // No pair reaches past the left row: nothing of the right row goes.
    for (std::uint32_t p : plan->leftKept) *out++ = left[p];
    // Values past the joined column count have no name and are kept: with 4 columns and 6 left
    // values, the last two are copied whole.
    out = std::copy(left.begin() + static_cast<std::ptrdiff_t>(plan->width), left.end(), out);
    out = std::copy(right.begin(), right.end(), out);
  } else {
    for (std::uint32_t p : plan->leftKept) *out++ = left[p];
    // Flags start at the left row's actual width, so right values beyond them are kept too.
    const std::size_t m = plan->rightRemoved.size();
    for (std::size_t q = 0; q < right.size(); ++q)
      if (q >= m || !plan->rightRemoved[q]) *out++ = right[q];
  }
  return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
}
