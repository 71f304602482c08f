// The join chain: the relations that the join list names, joined from left to
// right. A Chain resolves the names once, builds the indexes that its steps
// will probe (Prepare), and then walks the joined rows one at a time, in
// order, without holding them all; it refers to the relations it was made
// from, which must outlive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "join/join_plan.h"
#include "join/join_step.h"
#include "join/right_indexes.h"
#include "relation/records.h"

class Workers;

// How a walk is cut into parts and spread over threads; tests cut parts of a
// few rows so that part boundaries fall everywhere.
struct WalkOptions {
  unsigned threads = 1;         // threads that walk (the calling thread takes the results)
  std::uint64_t partUnits = 0;  // when not 0: every part this many units (bytes of lines, or rows)
};

// A walk of units [begin, end) on the thread numbered `worker`.
using WalkPart = FunctionRef<void(std::uint64_t begin, std::uint64_t end, unsigned worker, EmitRow emit)>;
// The rows of a walk of [0, units), cut into parts as `options` say and
// collected in order into `rows` (views that `rows` must keep alive).
void CollectWalk(Workers& workers, const WalkOptions& options, std::uint64_t units, std::uint64_t firstUnits,
                 WalkPart walk, Rows& rows);
// The same for a join that walks with one `Walker` a thread.
template <class Walker, class Join>
void CollectWalkers(const Join& join, Workers& workers, const WalkOptions& options, Rows& rows) {
  std::vector<Walker> walkers;
  for (unsigned t = 0; t < std::max(1u, options.threads); ++t) walkers.emplace_back(join);
  CollectWalk(
      workers, options, join.Units(), join.FirstUnits(),
      [&walkers](std::uint64_t begin, std::uint64_t end, unsigned worker, EmitRow emit) {
        walkers[worker].Walk(begin, end, emit);
      },
      rows);
}

// One step of a chain: the join step, and which of the chain's distinct
// steps it is.
struct ChainStep {
  JoinStep* step;
  std::uint32_t distinct;
};

class Chain {
 public:
  // The join list of `db` resolved against its relations: each name to the
  // first relation of that name; names that match none are passed over.
  // Only the first `names` names of the list, when given.
  explicit Chain(const Relacio& db, std::size_t names = SIZE_MAX);
  // The one step of `left` joined with `right`.
  Chain(const egyrel& left, const egyrel& right);

  // The joined relation's name (empty once anything was joined) and columns.
  const std::string& name() const { return name_; }
  const std::vector<std::string>& columns() const { return columns_.names(); }

  // Builds, on the threads of `workers`, the plans and indexes for the row
  // widths that the walk will meet; a width it did not foresee is planned
  // when it comes.
  void Prepare(Workers& workers);

  // Hands each joined row to `emit`, in the order of the left-major product
  // at every step. A row handed over is valid until `emit` returns.
  void Walk(EmitRow emit) const;
  // The joined rows, held as a relation of their own.
  egyrel Collect(Workers& workers, const WalkOptions& options) const;
  egyrel Collect() const;

  // The first relation's rows as units that a walk is cut into: [0, Units()),
  // where a unit is a byte of their lines, or a row. FirstUnits() is a part
  // of a few rows, to begin with.
  std::uint64_t Units() const;
  std::uint64_t FirstUnits() const;
  // When no step compares a value, every combination of rows is kept: the
  // joined rows' count, the product of the relations' rows (UINT64_MAX when
  // 64 bits cannot hold it), known before the walk. None when a step
  // compares values.
  std::optional<std::uint64_t> ProductRows() const;
  // The join steps after the first relation.
  std::size_t Steps() const { return steps_.size(); }
  // The first relation's rows.
  std::size_t FirstRows() const { return first_ ? first_->rows.size() : 0; }
  // The first relation (null when the first name matched none) and the
  // steps, for a join that walks them another way.
  const egyrel* First() const { return first_; }
  const std::vector<ChainStep>& StepList() const { return steps_; }

  // What one thread changes while it walks: the levels it reaches, the rows
  // it cuts, the row it builds. One a thread.
  class Walker {
   public:
    explicit Walker(const Chain& chain);
    ~Walker();
    Walker(Walker&&) noexcept;
    // Hands the joined rows of the first relation's rows whose units lie in
    // [begin, end) to `emit`, in order.
    void Walk(std::uint64_t begin, std::uint64_t end, EmitRow emit);

   private:
    struct State;
    const Chain* chain_;
    std::unique_ptr<State> state_;
  };

 private:
  friend class Walker;
  void Start(const egyrel& first);
  void AddStep(const egyrel& right);
  std::uint32_t SameStepOrNew(const JoinedColumns& columns, const Rows& rows);

  std::string name_;
  ChainColumns columns_;
  const egyrel* first_ = nullptr;  // null: the chain starts from the empty relation
  RightIndexes indexes_;
  // Steps that join the same rows the same way are one step: a relation
  // named many times over costs one step, one plan and one index.
  std::vector<std::unique_ptr<JoinStep>> distinctSteps_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> stepsByHash_;  // numbers in distinctSteps_
  std::vector<ChainStep> steps_;
};
