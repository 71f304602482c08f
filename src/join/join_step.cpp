#include "join/join_step.h"

#include <algorithm>
#include <stdexcept>

JoinStep::JoinStep(JoinedColumns columns, const Rows& rightRows, RightIndexes& indexes)
    : rightRows_(rightRows), indexes_(indexes), columns_(std::move(columns)) {
  if (columns_.pairs.empty()) allRows_ = indexes.AllRows(rightRows);
}

bool JoinStep::Plan(const std::vector<std::size_t>& leftWidths, Workers& workers, std::size_t most,
                    std::vector<std::size_t>& joinedWidths) {
  std::vector<std::size_t> rightWidths;
  const bool rightKnown = rightRows_.CountWidths(most, rightWidths, workers);
  joinedWidths.clear();
  bool known = rightKnown;
  for (const std::size_t w : leftWidths) {
    const PlannedIndex* planned = PlanFor(w, &workers);
    for (const std::size_t r : rightWidths) {
      if (!known) break;
      std::size_t joined = w + r;
      if (planned != nullptr) {
        const JoinPlan& plan = planned->plan;
        if (r < plan.rightMinWidth) continue;  // such a row joins nothing
        joined -= plan.leftRemoved.size();
        if (w <= plan.width)
          joined -= static_cast<std::size_t>(std::lower_bound(plan.rightRemoved.begin(), plan.rightRemoved.end(), r) -
                                             plan.rightRemoved.begin());
      }
      const auto at = std::lower_bound(joinedWidths.begin(), joinedWidths.end(), joined);
      if (at != joinedWidths.end() && *at == joined) continue;
      if (joinedWidths.size() == most)
        known = false;
      else
        joinedWidths.insert(at, joined);
    }
  }
  return known;
}

const JoinStep::PlannedIndex* JoinStep::PlanFor(std::size_t leftWidth, Workers* workers) {
  if (columns_.pairs.empty()) return nullptr;
  // Widths at or past the joined column count compare the same positions.
  const std::size_t w = std::min(leftWidth, columns_.count);
  PlannedIndex* planned = nullptr;
  {
    const std::lock_guard<std::mutex> lock(planning_);
    std::unique_ptr<PlannedIndex>& entry = plans_[w];
    if (!entry) entry = std::make_unique<PlannedIndex>();
    planned = entry.get();
  }
  // Made without the lock: walks that meet other widths go on meanwhile,
  // and only those that need this plan wait for it.
  std::call_once(planned->made, [&] {
    planned->plan = MakePlan(columns_, w);
    planned->right = &indexes_.For(rightRows_, planned->plan, workers);
  });
  return planned;
}

JoinStep::Lookup JoinStep::Prepare(const PlannedIndex* planned, Values left) const {
  if (planned == nullptr || planned->plan.rightKey.empty()) return {planned, 0};
  return {planned, KeyHash(left, planned->plan.leftKey)};
}

void JoinStep::Prefetch(const Lookup& lookup, int stage) const {
  if (lookup.planned == nullptr || lookup.planned->plan.rightKey.empty()) return;
  const KeyIndex& index = lookup.planned->right->index;
  if (stage == 1)
    index.PrefetchSlot(lookup.hash);
  else
    index.PrefetchFirstLine(lookup.hash, rightRows_);
}

JoinStep::Match JoinStep::Probe(Values left, const Lookup& lookup, RightRowCache& right, RowRef& single) const {
  const PlannedIndex* planned = lookup.planned;
  if (planned == nullptr) return {nullptr, allRows_};
  const JoinPlan& plan = planned->plan;
  for (const auto& [a, b] : plan.leftEqual)
    if (left[a] != left[b]) return {planned, {}};
  if (plan.rightKey.empty()) return {planned, planned->right->usable};
  return {planned, planned->right->index.Find(lookup.hash, left, {plan.leftKey, plan.rightKey}, right, single)};
}

namespace {

// Copies values[i] for every i not in `skipped` (ascending) to `out`; returns
// where the copy ends.
std::string_view* CopySkipping(Values values, const std::vector<std::uint32_t>& skipped, std::string_view* out) {
  auto next = skipped.begin();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (next != skipped.end() && *next == i) {
      ++next;
      continue;
    }
    *out++ = values[i];
  }
  return out;
}

}  // namespace

RowSpan JoinStep::Assemble(const PlannedIndex* planned, RowSpan left, RowRef j, RightRowCache& right,
                           std::vector<std::string_view>& buffer) const {
  const Values r = right.Get(j);
  const JoinPlan* plan = planned ? &planned->plan : nullptr;
  // The buffer only grows; what stands past the left row belongs to rows
  // already handed on, and is written over.
  const std::size_t most = left.end + left.size() + r.size();
  if (buffer.size() < most) buffer.resize(std::max(most, 2 * buffer.size()));
  std::string_view* out = buffer.data() + left.end;
  RowSpan joined = left;
  if (plan != nullptr && !plan->leftRemoved.empty()) {
    // A repeat within the left row goes: the joined row is a copy without it.
    joined.start = left.end;
    out = CopySkipping({buffer.data() + left.start, left.size()}, plan->leftRemoved, out);
  }
  // No pair reaches past a left row longer than the plan: all of the right row goes.
  if (plan == nullptr || left.size() > plan->width)
    for (const std::string_view v : r) *out++ = v;  // a loop: rows are short, and a call would cost more
  else
    out = CopySkipping(r, plan->rightRemoved, out);
  joined.end = static_cast<std::size_t>(out - buffer.data());
  return joined;
}
