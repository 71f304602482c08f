// The join chain and the two joins of the database, which are walks of it.
#include "join/chain.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "parallel/ordered_parts.h"
#include "parallel/workers.h"
#include "relation/key_hash.h"

namespace {

// The first relation's rows are cut and hashed a few rows ahead, so that the
// first index can be asked for what they will read before they need it.
constexpr std::size_t kRing = 32;       // rows prepared ahead, at most
constexpr std::size_t kSlotAhead = 20;  // rows ahead at which a row's index slot is asked for
constexpr std::size_t kLineAhead = 8;   // rows ahead at which its matching line is asked for
static_assert(kLineAhead < kSlotAhead && kSlotAhead < kRing,
              "a row is prepared before it is read, in a ring that holds it");
// Within a group of many right rows, their scattered lines are asked for a
// few rows ahead too.
constexpr std::size_t kGroupLineAhead = 4;
constexpr std::size_t kNoWidth = std::numeric_limits<std::size_t>::max();
constexpr std::uint32_t kNoWidth32 = std::numeric_limits<std::uint32_t>::max();
// Distinct row widths foreseen at a step; past that, plans come when needed.
constexpr std::size_t kWidthsForeseen = 8;
// The size of the first parts of a walk, in bytes of lines or in rows.
constexpr std::uint64_t kFirstPartBytes = 256;
constexpr std::uint64_t kFirstPartRows = 16;

// The plan of a step for the last width seen, so that rows of one width ask
// the step once.
struct PlanCache {
  std::size_t width = kNoWidth;
  const JoinStep::PlannedIndex* plan = nullptr;
};

const JoinStep::PlannedIndex* PlanOf(PlanCache& cache, JoinStep& step, std::size_t width) {
  if (width != cache.width) {
    cache.plan = step.PlanFor(width);
    cache.width = width;
  }
  return cache.plan;
}

// One level of the walk per join step it reaches: the right rows that match
// its left row, the next of them to join, and where the joined row stands;
// the rows its right relation cut, and its plan for the last width it saw
// (also the plan of the match). Sixty-four bytes: a chain of many steps
// holds one a step.
struct Level {
  explicit Level(RightRowCache& right) : cache(&right) {}
  const JoinStep::PlannedIndex* planned = nullptr;
  const RowRef* rows = nullptr;  // the matching rows
  std::size_t count = 0;
  std::size_t next = 0;
  RowRef single = 0;  // the matching row, when there is one
  RightRowCache* cache;
  std::uint32_t planWidth = kNoWidth32;
  std::uint32_t rowStart = 0, rowEnd = 0;  // the joined row in the buffer

  RowSpan row() const { return {rowStart, rowEnd}; }
  void SetRow(RowSpan r) {
    // A row of more values than this is more memory than there is.
    if (r.end > UINT32_MAX) throw std::length_error("a joined row too wide");
    rowStart = static_cast<std::uint32_t>(r.start);
    rowEnd = static_cast<std::uint32_t>(r.end);
  }
  void SetMatch(const JoinStep::Match& m) {
    rows = m.rows.data();
    count = m.rows.size();
    next = 0;
  }
  const JoinStep::PlannedIndex* PlanFor(JoinStep& step, std::size_t width) {
    if (width != planWidth) {
      planned = step.PlanFor(width);
      planWidth = width < kNoWidth32 ? static_cast<std::uint32_t>(width) : kNoWidth32;
    }
    return planned;
  }
};
static_assert(sizeof(Level) <= 64, "a level stays small: a long chain holds one a step");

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

// A level per step reached, made when a row first reaches it: a walk whose
// rows die at the second step of a long chain holds two levels, not one a
// step. A joined row that begins with its left row unchanged shares its
// values, so a chain of many steps holds one row's worth of values.
struct alignas(128) Chain::Walker::State {
  // The first relation's rows, cut and hashed ahead of their probe.
  struct Prepared {
    std::vector<std::string_view> values;
    JoinStep::Lookup lookup;
  };
  Prepared ring[kRing];
  std::deque<Level> levels;  // a deque, so that a match may refer to its level's row
  // A row cache per right relation met: levels that join the same relation share one.
  std::unordered_map<const Rows*, std::unique_ptr<RightRowCache>> caches;
  std::vector<std::string_view> buffer;
  RowSpan first;        // the first relation's row in the buffer
  PlanCache firstPlan;  // the first step's plan, for the rows prepared ahead

  Level& At(const Chain& chain, std::size_t k) {
    while (levels.size() <= k) {
      const Rows& right = chain.steps_[levels.size()].step->rightRows();
      std::unique_ptr<RightRowCache>& cache = caches[&right];
      if (!cache) cache = std::make_unique<RightRowCache>(right);
      levels.emplace_back(*cache);
    }
    return levels[k];
  }
};

namespace {

// Finds the rows of step k that match the row at `left`.
void ProbeLevel(Level& level, JoinStep& step, const std::vector<std::string_view>& buffer, RowSpan left) {
  const Values row(buffer.data() + left.start, left.size());
  level.SetMatch(step.Probe(row, step.Prepare(level.PlanFor(step, row.size()), row), *level.cache, level.single));
}

}  // namespace

Chain::Chain(const Relacio& db, std::size_t names) {
  // The first relation of each listed name, as a scan in file order would
  // find it. Only the listed names are kept: a file may hold millions of
  // relations that no join names.
  const std::size_t listed = std::min(names, db.joinList.size());
  std::unordered_map<std::string_view, const egyrel*, NameHash> firstOfName;
  firstOfName.reserve(listed);
  for (std::size_t i = 0; i < listed; ++i) firstOfName.try_emplace(db.joinList[i], nullptr);
  // A step a listed name at most, held at its size: a join list of millions
  // of names holds millions of steps.
  if (listed > 1) steps_.reserve(listed - 1);
  for (const egyrel& r : db.relations) {
    const auto it = firstOfName.find(r.name);
    if (it != firstOfName.end() && it->second == nullptr) it->second = &r;
  }
  for (std::size_t i = 0; i < listed; ++i) {
    const auto it = firstOfName.find(db.joinList[i]);
    if (it->second == nullptr) continue;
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
  steps_.push_back({distinctSteps_[distinct].get(), distinct});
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

std::optional<std::uint64_t> Chain::ProductRows() const {
  if (first_ == nullptr) return 0;
  std::uint64_t rows = first_->rows.size();
  for (const ChainStep& s : steps_) {
    if (!s.step->columns().pairs.empty()) return std::nullopt;
    const std::uint64_t right = s.step->rightRows().size();
    rows = right != 0 && rows > std::numeric_limits<std::uint64_t>::max() / right
               ? std::numeric_limits<std::uint64_t>::max()
               : rows * right;
  }
  return rows;
}

void Chain::Prepare(Workers& workers) {
  if (first_ == nullptr) return;
  std::vector<std::size_t> widths, joined;
  if (!first_->rows.CountWidths(kWidthsForeseen, widths, workers)) return;
  for (const ChainStep& s : steps_) {
    const bool known = s.step->Plan(widths, workers, kWidthsForeseen, joined);
    if (!known || joined.empty()) return;
    widths.swap(joined);
  }
}

std::uint64_t Chain::Units() const {
  if (first_ == nullptr) return 0;
  return first_->rows.EndRef() - first_->rows.FirstRef();
}

std::uint64_t Chain::FirstUnits() const {
  return first_ != nullptr && first_->rows.HeldAsLines() ? kFirstPartBytes : kFirstPartRows;
}

Chain::Walker::Walker(const Chain& chain) : chain_(&chain), state_(std::make_unique<State>()) {
  state_->buffer.reserve(64);
}
Chain::Walker::~Walker() = default;
Chain::Walker::Walker(Walker&&) noexcept = default;

void Chain::Walk(EmitRow emit) const {
  Walker walker(*this);
  walker.Walk(0, Units(), emit);
}

namespace {

// Walks the joined rows of the first relation's row, depth first, so that
// rows come out in the order of the left-major product at every step.
template <class LevelAt>
void Descend(LevelAt levelAt, const std::vector<ChainStep>& steps, std::vector<std::string_view>& buffer, RowSpan first,
             EmitRow emit) {
  std::size_t k = 0;
  for (;;) {
    Level& level = levelAt(k);
    const RowRef* const group = level.rows;
    if (level.next == level.count) {
      if (k == 0) return;
      --k;
      continue;
    }
    const JoinStep& step = *steps[k].step;
    if (level.next + kGroupLineAhead < level.count) step.rightRows().Prefetch(group[level.next + kGroupLineAhead]);
    const RowSpan left = k == 0 ? first : levelAt(k - 1).row();
    const RowSpan joined = step.Assemble(level.planned, left, group[level.next++], *level.cache, buffer);
    if (k + 1 == steps.size()) {
      emit(Values(buffer.data() + joined.start, joined.size()));
      continue;
    }
    level.SetRow(joined);
    ++k;
    ProbeLevel(levelAt(k), *steps[k].step, buffer, joined);
  }
}

}  // namespace

void Chain::Walker::Walk(std::uint64_t begin, std::uint64_t end, EmitRow emit) {
  const Chain& chain = *chain_;
  if (chain.first_ == nullptr) return;
  const Rows& rows = chain.first_->rows;
  RowRef cursor = rows.RefFrom(rows.FirstRef() + begin);
  const RowRef stop = rows.FirstRef() + end;
  if (chain.steps_.empty()) {
    std::vector<std::string_view> row;
    while (cursor < stop) {
      row.clear();
      cursor = rows.AppendRow(cursor, row);
      emit(row);
    }
    return;
  }
  State& w = *state_;
  JoinStep& first = *chain.steps_[0].step;
  State::Prepared* const ring = w.ring;
  std::size_t prepared = 0;
  const auto prepareNext = [&] {
    if (cursor >= stop) return false;
    State::Prepared& p = ring[prepared++ % kRing];
    p.values.clear();
    cursor = rows.AppendRow(cursor, p.values);
    p.lookup = first.Prepare(PlanOf(w.firstPlan, first, p.values.size()), p.values);
    first.Prefetch(p.lookup, 1);
    return true;
  };
  while (prepared < kSlotAhead && prepareNext()) {
  }
  const auto levelAt = [&](std::size_t k) -> Level& { return w.At(chain, k); };
  Level& top = levelAt(0);
  for (std::size_t i = 0; i < prepared; ++i) {
    prepareNext();
    if (i + kLineAhead < prepared) first.Prefetch(ring[(i + kLineAhead) % kRing].lookup, 2);
    const State::Prepared& current = ring[i % kRing];
    if (w.buffer.size() < current.values.size()) w.buffer.resize(current.values.size());
    std::copy(current.values.begin(), current.values.end(), w.buffer.begin());
    w.first = {0, current.values.size()};
    top.planned = current.lookup.planned;
    top.planWidth = kNoWidth32;  // the first step's plans come with the rows prepared ahead
    top.SetMatch(first.Probe(current.values, current.lookup, *top.cache, top.single));
    Descend(levelAt, chain.steps_, w.buffer, w.first, emit);
  }
}

egyrel Chain::Collect(Workers& workers, const WalkOptions& options) const {
  egyrel result;
  result.name = name_;
  result.columns = columns();
  // The joined rows are views of the bytes of the rows they came from.
  if (first_ != nullptr) result.rows.KeepAliveAllOf(first_->rows);
  for (const auto& s : distinctSteps_) result.rows.KeepAliveAllOf(s->rightRows());
  CollectWalkers<Walker>(*this, workers, options, result.rows);
  return result;
}

void CollectWalk(Workers& workers, const WalkOptions& options, std::uint64_t units, std::uint64_t firstUnits,
                 WalkPart walk, Rows& out) {
  using Part = std::vector<std::vector<std::string_view>>;
  const ordered_parts::Cutting cutting{units, firstUnits, options.partUnits};
  ordered_parts::RunInOrder<Part>(
      workers, options.threads, cutting,
      [walk](std::uint64_t begin, std::uint64_t end, unsigned worker, Part& rows, ordered_parts::Flush<Part>,
             std::size_t) {
        rows.clear();
        std::size_t values = 0;
        walk(begin, end, worker, [&](Values row) {
          rows.emplace_back(row.begin(), row.end());
          values += row.size() + 1;
        });
        return values * sizeof(std::string_view);
      },
      [&out](Part& rows) {
        for (const auto& row : rows) out.AppendViews(row);
        return true;
      });
}

egyrel Chain::Collect() const {
  Workers alone;
  return Collect(alone, {});
}

egyrel Relacio::Join() const { return Chain(*this).Collect(); }

egyrel Relacio::join(const egyrel& left, const egyrel& right) const { return Chain(left, right).Collect(); }
