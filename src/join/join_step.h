// The natural join of rows with one right relation: a hash index of the right
// rows on their values under the names they share with the left, probed with
// each left row.
//
// Before a walk, Plan() the widths that left rows will have: their plans and
// indexes are built then, on every thread. A walk over one left row:
// PlanFor() its width (a plan for a width not foreseen is built then, on the
// walk's thread), Prepare() the
// lookup (the key's hash, so that the memory it reads can be asked for ahead
// with Prefetch()), Probe() for the matching right rows, and Assemble() each
// joined row. A step only reads once planned; what a walk changes (the rows
// it cuts, the row it builds) it brings along, so several walks can share
// one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "join/join_plan.h"
#include "join/key_index.h"
#include "join/right_indexes.h"
#include "relation/rows.h"

class Workers;

// Where a row stands in a walk's buffer of values: [start, end).
struct RowSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
};

class JoinStep {
 public:
  // A plan for one left width and the index of the right rows it can join.
  struct PlannedIndex {
    JoinPlan plan;
    const RightIndex* right = nullptr;
    std::once_flag made;  // the plan and its index are made once, by the first walk that asks
  };
  // A lookup made ready: the plan for the left row's width (null when the
  // step compares nothing) and the hash of the left row's key.
  struct Lookup {
    const PlannedIndex* planned = nullptr;
    std::uint64_t hash = 0;
  };
  // The right rows that join one left row, in right-row order.
  struct Match {
    const PlannedIndex* planned = nullptr;
    std::span<const RowRef> rows;
  };

  // A step that compares as `columns` says, with `rightRows`, whose indexes
  // it takes from (and builds into) `indexes`.
  JoinStep(JoinedColumns columns, const Rows& rightRows, RightIndexes& indexes);

  const Rows& rightRows() const { return rightRows_; }
  const JoinedColumns& columns() const { return columns_; }

  // Builds the plans and indexes for left rows of these widths on the
  // threads of `workers`; returns the widths of the joined rows they give
  // (false when there would be more than `most`).
  bool Plan(const std::vector<std::size_t>& leftWidths, Workers& workers, std::size_t most,
            std::vector<std::size_t>& joinedWidths);
  // The plan for left rows of this width, built on first use; null when no
  // name repeats, so that every pair of rows joins. Safe to call from
  // several walks at once.
  const PlannedIndex* PlanFor(std::size_t leftWidth) { return PlanFor(leftWidth, nullptr); }
  Lookup Prepare(const PlannedIndex* planned, Values left) const;
  // Asks the processor for what a lookup will read: stage 1 the index slot,
  // stage 2 (taken later) the first matching right row's line.
  void Prefetch(const Lookup& lookup, int stage) const;
  // A single matching row is given in `single`, which the match then refers to.
  Match Probe(Values left, const Lookup& lookup, RightRowCache& right, RowRef& single) const;
  // Joins the left row at `left` in `buffer` with right row j, which Probe()
  // gave for it: the joined and reduced row is written into the buffer after
  // the left row (over whatever stood there) and its span returned. Where the joined row begins with the left row
  // unchanged, it shares the left row's values instead of copying them.
  RowSpan Assemble(const PlannedIndex* planned, RowSpan left, RowRef j, RightRowCache& right,
                   std::vector<std::string_view>& buffer) const;

 private:
  const PlannedIndex* PlanFor(std::size_t leftWidth, Workers* workers);

  const Rows& rightRows_;
  RightIndexes& indexes_;
  JoinedColumns columns_;
  std::span<const RowRef> allRows_;  // every right row, when nothing is compared
  std::mutex planning_;
  std::map<std::size_t, std::unique_ptr<PlannedIndex>> plans_;  // by min(left width, joined column count)
};
