// The natural join of rows with one right relation: a hash index of the right
// rows on their values under the names they share with the left, built once
// per width of left row, then probed with each left row.
//
// A walk over one left row: PlanFor() its width (which builds the plan and
// its index on first use), Prepare() the lookup (the key's hash, so that the
// memory it reads can be asked for ahead with Prefetch()), Probe() for the
// matching right rows, and Assemble() each joined row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "join_plan.h"
#include "key_index.h"
#include "rows.h"

class JoinStep {
 public:
  // A plan for one left width and the right rows it can join.
  struct PlannedIndex {
    JoinPlan plan;
    KeyIndex index;                     // when the plan has a key
    std::vector<std::uint32_t> usable;  // when it has none: every right row that can join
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
    std::span<const std::uint32_t> rows;
  };

  JoinStep(const std::vector<std::string>& leftColumns, const std::vector<std::string>& rightColumns,
           const Rows& rightRows);

  // Hands the joined column list (each name at its first position) over, once.
  std::vector<std::string> TakeColumns() { return std::move(columns_.kept); }
  const Rows& rightRows() const { return right_.rows(); }

  // The plan and index for left rows of this width, built on first use; null
  // when no name repeats, so that every pair of rows joins.
  const PlannedIndex* PlanFor(std::size_t leftWidth);
  Lookup Prepare(const PlannedIndex* planned, Values left) const;
  // Asks the processor for what a lookup will read: stage 1 the index slot,
  // stage 2 (taken later) the first matching right row's line.
  void Prefetch(const Lookup& lookup, int stage) const;
  // Reads the index; never builds.
  Match Probe(Values left, const Lookup& lookup);
  // The joined and reduced row of `left` and right row `j`, which Probe()
  // gave for it, written into `buffer` (which only ever grows) and returned.
  Values Assemble(const PlannedIndex* planned, Values left, std::uint32_t j, std::vector<std::string_view>& buffer);

 private:
  // Which right rows can join under a plan: wide enough, and agreeing within
  // themselves.
  std::vector<bool> SelectRightRows(const JoinPlan& plan, std::size_t& count);
  std::unique_ptr<PlannedIndex> Build(std::size_t leftWidth);

  RightRowCache right_;
  JoinedColumns columns_;
  std::vector<std::unique_ptr<PlannedIndex>> plans_;  // by min(left width, joined column count)
  std::vector<std::uint32_t> allRows_;                // 0..rows-1, when nothing is compared
};
