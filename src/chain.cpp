// The join chain and the two joins of the database, which are walks of it.
#include "chain.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

// The first relation's rows are cut and hashed a few rows ahead, so that the
// first index can be asked for what they will read before they need it.
constexpr std::size_t kRing = 32;       // rows prepared ahead, at most
constexpr std::size_t kSlotAhead = 20;  // rows ahead at which a row's index slot is asked for
constexpr std::size_t kLineAhead = 8;   // rows ahead at which its matching line is asked for
// Within a group of many right rows, their scattered lines are asked for a
// few rows ahead too: first where a line starts, then the line.
constexpr std::size_t kGroupPositionAhead = 8;
constexpr std::size_t kGroupLineAhead = 3;

// One level of the walk per join step: the left row it joins, the right rows
// that match it, the next of them to join, and the joined row being built.
struct Level {
  Values left;
  JoinStep::Match match;
  std::size_t next = 0;
  std::vector<std::string_view> joined;
};

JoinStep::Match ProbeStep(JoinStep& step, Values left) {
  return step.Probe(left, step.Prepare(step.PlanFor(left.size()), left));
}

// Walks the joined rows of the left row that levels[0] holds, depth first, so
// that rows come out in the order of the left-major product at every step.
void Descend(std::vector<Level>& levels, const std::vector<std::unique_ptr<JoinStep>>& steps, EmitRow emit) {
  std::size_t k = 0;
  for (;;) {
    Level& level = levels[k];
    const std::span<const std::uint32_t> group = level.match.rows;
    if (level.next == group.size()) {
      if (k == 0) return;
      --k;
      continue;
    }
    JoinStep& step = *steps[k];
    if (level.next + kGroupPositionAhead < group.size())
      step.rightRows().PrefetchLinePosition(group[level.next + kGroupPositionAhead]);
    if (level.next + kGroupLineAhead < group.size())
      step.rightRows().PrefetchRowLine(group[level.next + kGroupLineAhead]);
    const Values joined = step.Assemble(level.match.planned, level.left, group[level.next++], level.joined);
    if (k + 1 == levels.size()) {
      emit(joined);
      continue;
    }
    Level& below = levels[++k];
    below.left = joined;
    below.match = ProbeStep(*steps[k], joined);
    below.next = 0;
  }
}

}  // namespace

Chain::Chain(const Relacio& db) {
  // The first relation of each name, as a scan in file order would find it.
  std::unordered_map<std::string_view, const egyrel*> firstOfName;
  firstOfName.reserve(db.relations.size());
  for (const egyrel& r : db.relations) firstOfName.emplace(r.name, &r);
  for (std::size_t i = 0; i < db.joinList.size(); ++i) {
    const auto it = firstOfName.find(db.joinList[i]);
    if (it == firstOfName.end()) continue;
    // A later relation is joined onto what came before, even when that is
    // the empty relation because the first name matched nothing.
    if (i == 0)
      Start(*it->second);
    else
      AddStep(*it->second);
  }
}

Chain::Chain(const egyrel& left, const egyrel& right) {
  Start(left);
  AddStep(right);
}

void Chain::Start(const egyrel& first) {
  first_ = &first;
  name_ = first.name;
  columns_ = first.columns;
}

void Chain::AddStep(const egyrel& right) {
  steps_.push_back(std::make_unique<JoinStep>(columns_, right.columns, right.rows));
  // Only the chain keeps the column list: a long chain holds one, not one a step.
  columns_ = steps_.back()->TakeColumns();
  name_.clear();
}

void Chain::Walk(EmitRow emit) {
  if (first_ == nullptr) return;
  if (steps_.empty())
    WalkFirstRelation(emit);
  else
    WalkJoined(emit);
}

void Chain::WalkFirstRelation(EmitRow emit) const {
  const Rows& rows = first_->rows;
  std::vector<std::string_view> row;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    row.clear();
    rows.AppendValues(i, row);
    emit(row);
  }
}

void Chain::WalkJoined(EmitRow emit) {
  struct Prepared {
    std::vector<std::string_view> values;
    JoinStep::Lookup lookup;
  };
  const Rows& rows = first_->rows;
  JoinStep& first = *steps_[0];
  std::vector<Prepared> ring(kRing);
  const auto prepare = [&](std::size_t j) {
    Prepared& p = ring[j % kRing];
    p.values.clear();
    rows.AppendValues(j, p.values);
    p.lookup = first.Prepare(first.PlanFor(p.values.size()), p.values);
    first.Prefetch(p.lookup, 1);
  };
  const std::size_t n = rows.size();
  for (std::size_t j = 0; j < std::min(n, kSlotAhead); ++j) prepare(j);
  std::vector<Level> levels(steps_.size());
  std::vector<std::string_view> left;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kSlotAhead < n) prepare(i + kSlotAhead);
    if (i + kLineAhead < n) first.Prefetch(ring[(i + kLineAhead) % kRing].lookup, 2);
    Prepared& current = ring[i % kRing];
    left.swap(current.values);
    levels[0].left = left;
    levels[0].match = first.Probe(left, current.lookup);
    levels[0].next = 0;
    Descend(levels, steps_, emit);
  }
}

egyrel Chain::Collect() {
  egyrel result;
  result.name = name_;
  result.columns = columns_;
  // The joined rows are views of the bytes of the rows they came from.
  if (first_ != nullptr) result.rows.KeepAliveAllOf(first_->rows);
  for (const auto& step : steps_) result.rows.KeepAliveAllOf(step->rightRows());
  Walk([&result](Values row) { result.rows.AppendViews(row); });
  return result;
}

egyrel Relacio::Join() const { return Chain(*this).Collect(); }

egyrel Relacio::join(const egyrel& left, const egyrel& right) const { return Chain(left, right).Collect(); }
