// The join chain and the two joins of the database, which are walks of it.
#include "chain.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "key_hash.h"
#include "ordered_parts.h"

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
constexpr std::size_t kNoWidth = std::numeric_limits<std::size_t>::max();

// One level of the walk per join step: the right rows that match its left
// row, the next of them to join, and where the joined row stands.
struct Level {
  JoinStep::Match match;
  std::size_t next = 0;
  RowSpan row;
};

// The plan of a step for the last width seen, so that rows of one width ask
// the step once.
struct PlanCache {
  std::size_t width = kNoWidth;
  const JoinStep::PlannedIndex* plan = nullptr;
};

// What one walk changes: a level per step, a row cache per right relation,
// and the values of the rows being built. A joined row that begins with its
// left row unchanged shares its values, so a chain of many steps holds one
// row's worth of values, not one a step.
struct WalkState {
  std::vector<Level> levels;
  std::vector<PlanCache> plans;  // per distinct step
  std::vector<RightRowCache> caches;
  std::vector<std::string_view> buffer;
  RowSpan first;  // the first relation's row in the buffer
};

const JoinStep::PlannedIndex* PlanOf(PlanCache& cache, JoinStep& step, std::size_t width) {
  if (width != cache.width) {
    cache.plan = step.PlanFor(width);
    cache.width = width;
  }
  return cache.plan;
}

// Finds the rows of step k that match the row at `left`.
void ProbeLevel(WalkState& w, const ChainStep& s, std::size_t k, RowSpan left) {
  Level& level = w.levels[k];
  const Values row(w.buffer.data() + left.start, left.size());
  JoinStep& step = *s.step;
  level.match = step.Probe(row, step.Prepare(PlanOf(w.plans[s.distinct], step, row.size()), row), w.caches[s.relation]);
  level.next = 0;
}

// Walks the joined rows of the first relation's row, depth first, so that
// rows come out in the order of the left-major product at every step.
void Descend(WalkState& w, const std::vector<ChainStep>& steps, EmitRow emit) {
  std::size_t k = 0;
  for (;;) {
    Level& level = w.levels[k];
    const std::span<const std::uint32_t> group = level.match.rows;
    if (level.next == group.size()) {
      if (k == 0) return;
      --k;
      continue;
    }
    const ChainStep& s = steps[k];
    const Rows& rightRows = s.step->rightRows();
    if (level.next + kGroupPositionAhead < group.size())
      rightRows.PrefetchLinePosition(group[level.next + kGroupPositionAhead]);
    if (level.next + kGroupLineAhead < group.size()) rightRows.PrefetchRowLine(group[level.next + kGroupLineAhead]);
    const RowSpan left = k == 0 ? w.first : w.levels[k - 1].row;
    level.row = s.step->Assemble(level.match.planned, left, group[level.next++], w.caches[s.relation], w.buffer);
    if (k + 1 == w.levels.size()) {
      emit(Values(w.buffer.data() + level.row.start, level.row.size()));
      continue;
    }
    ++k;
    ProbeLevel(w, steps[k], k, level.row);
  }
}

// The hash that finds a step joining the same rows the same way.
std::uint64_t StepHash(const JoinedColumns& columns, const Rows& rows) {
  const std::uint64_t head[2] = {reinterpret_cast<std::uintptr_t>(&rows), columns.count};
  return HashOfBytes({BytesOf(head, 2), BytesOf(columns.pairs)});
}

bool SamePairs(const std::vector<oszloppar>& a, const std::vector<oszloppar>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const oszloppar& x, const oszloppar& y) { return x.first == y.first && x.second == y.second; });
}

}  // namespace

Chain::Chain(const Relacio& db, std::size_t names) {
  // The first relation of each name, as a scan in file order would find it.
  std::unordered_map<std::string_view, const egyrel*, NameHash> firstOfName;
  firstOfName.reserve(db.relations.size());
  for (const egyrel& r : db.relations) firstOfName.emplace(r.name, &r);
  for (std::size_t i = 0; i < std::min(names, db.joinList.size()); ++i) {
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
  columns_ = ChainColumns(first.columns);
}

void Chain::AddStep(const egyrel& right) {
  const std::uint32_t distinct = SameStepOrNew(columns_.Add(right.columns), right.rows);
  const auto [it, isNew] = relationNumber_.try_emplace(&right.rows, static_cast<std::uint32_t>(relations_.size()));
  if (isNew) relations_.push_back(&right.rows);
  steps_.push_back({distinctSteps_[distinct].get(), distinct, it->second});
  name_.clear();
}

std::uint32_t Chain::SameStepOrNew(const JoinedColumns& columns, const Rows& rows) {
  const std::uint64_t h = StepHash(columns, rows);
  const auto [first, last] = stepsByHash_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    const JoinStep& same = *distinctSteps_[it->second];
    if (&same.rightRows() == &rows && same.columns().count == columns.count &&
        SamePairs(same.columns().pairs, columns.pairs))
      return it->second;
  }
  // The join list holds fewer names than this limit allows steps.
  if (distinctSteps_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many steps");
  distinctSteps_.push_back(std::make_unique<JoinStep>(columns, rows, indexes_));
  const auto number = static_cast<std::uint32_t>(distinctSteps_.size() - 1);
  stepsByHash_.emplace(h, number);
  return number;
}

struct Chain::Walker::State : WalkState {};

Chain::Walker::Walker(const Chain& chain) : chain_(&chain), state_(std::make_unique<State>()) {
  state_->levels.resize(chain.steps_.size());
  state_->plans.resize(chain.distinctSteps_.size());
  for (const Rows* r : chain.relations_) state_->caches.emplace_back(*r);
}
Chain::Walker::~Walker() = default;
Chain::Walker::Walker(Walker&&) noexcept = default;

std::size_t Chain::PartCount() const {
  if (first_ == nullptr) return 0;
  const std::size_t n = first_->rows.size(), part = std::max<std::size_t>(1, chain_parts::g_partRows);
  return (n + part - 1) / part;
}

void Chain::Walker::WalkPart(std::size_t part, EmitRow emit) {
  const std::size_t size = std::max<std::size_t>(1, chain_parts::g_partRows), n = chain_->first_->rows.size();
  const std::size_t begin = part * size;
  chain_->WalkRows(begin, std::min(n, begin + size), state_.get(), emit);
}

void Chain::Walk(EmitRow emit) const {
  if (first_ == nullptr) return;
  Walker walker(*this);
  WalkRows(0, first_->rows.size(), walker.state_.get(), emit);
}

void Chain::WalkRows(std::size_t begin, std::size_t end, Walker::State* state, EmitRow emit) const {
  const Rows& rows = first_->rows;
  if (steps_.empty()) {
    std::vector<std::string_view> row;
    for (std::size_t i = begin; i < end; ++i) {
      row.clear();
      rows.AppendValues(i, row);
      emit(row);
    }
    return;
  }
  struct Prepared {
    std::vector<std::string_view> values;
    JoinStep::Lookup lookup;
  };
  WalkState& w = *state;
  JoinStep& first = *steps_[0].step;
  std::vector<Prepared> ring(kRing);
  PlanCache planCache;  // the first step's plan, for the rows prepared ahead
  const auto prepare = [&](std::size_t j) {
    Prepared& p = ring[j % kRing];
    p.values.clear();
    rows.AppendValues(j, p.values);
    p.lookup = first.Prepare(PlanOf(planCache, first, p.values.size()), p.values);
    first.Prefetch(p.lookup, 1);
  };
  for (std::size_t j = begin; j < std::min(end, begin + kSlotAhead); ++j) prepare(j);
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kSlotAhead < end) prepare(i + kSlotAhead);
    if (i + kLineAhead < end) first.Prefetch(ring[(i + kLineAhead) % kRing].lookup, 2);
    const Prepared& current = ring[i % kRing];
    if (w.buffer.size() < current.values.size()) w.buffer.resize(current.values.size());
    std::copy(current.values.begin(), current.values.end(), w.buffer.begin());
    w.first = {0, current.values.size()};
    Level& top = w.levels[0];
    top.match = first.Probe(current.values, current.lookup, w.caches[steps_[0].relation]);
    top.next = 0;
    Descend(w, steps_, emit);
  }
}

egyrel Chain::Collect(unsigned threads) const {
  egyrel result;
  result.name = name_;
  result.columns = columns();
  // The joined rows are views of the bytes of the rows they came from.
  if (first_ != nullptr) result.rows.KeepAliveAllOf(first_->rows);
  for (const Rows* r : relations_) result.rows.KeepAliveAllOf(*r);
  std::vector<Walker> walkers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) walkers.emplace_back(*this);
  using Part = std::vector<std::vector<std::string_view>>;
  ordered_parts::RunInOrder<Part>(
      PartCount(), threads,
      [&walkers](std::size_t part, unsigned worker, Part& rows, ordered_parts::Flush<Part>) {
        rows.clear();
        walkers[worker].WalkPart(part, [&rows](Values row) { rows.emplace_back(row.begin(), row.end()); });
      },
      [&result](Part& rows) {
        for (const auto& row : rows) result.rows.AppendViews(row);
        return true;
      });
  return result;
}

egyrel Relacio::Join() const { return Chain(*this).Collect(chain_parts::g_threads); }

egyrel Relacio::join(const egyrel& left, const egyrel& right) const {
  return Chain(left, right).Collect(chain_parts::g_threads);
}
