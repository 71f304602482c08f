// The natural join of rows with one right relation, by a hash index on the
// right relation's values under the names it shares with the left.
//
// Positions of a pair index the joined row (left row's values, then right
// row's values) directly, so which pair compares what depends on the width of
// the left row. Each left-row width gets its own plan and index, built on
// first use; widths at or past the joined column count all share one plan.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relations.h"

// One pair of positions in the joined column list that carry equal names.
struct oszloppar {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

class JoinStep {
 public:
  struct Plan;

  // The right rows that join one left row, in right-row order, and the plan
  // that assembles the joined rows.
  struct Match {
    const Plan* plan;
    std::span<const std::uint32_t> rows;
  };

  JoinStep(const std::vector<std::string>& leftColumns, const egyrel& right);
  ~JoinStep();

  // The joined column list, each name at its first position only.
  // Hands the joined column list over to the caller, once.
  std::vector<std::string> TakeColumns() { return std::move(columns_); }
  const egyrel& right() const { return right_; }

  // A lookup made ready: the plan for the left row's width and the hash of
  // its key, so that the walk can ask for the memory it needs ahead.
  struct Lookup {
    const Plan* plan = nullptr;
    std::uint64_t hash = 0;
  };
  Lookup Prepare(Values left);
  // Asks the processor for what the lookup will read, in three steps taken
  // further and further ahead: 1 the index slot, 2 the right row's line.
  void Prefetch(const Lookup& k, int stage) const;
  Match Matches(Values left, const Lookup& k);
  Match Matches(Values left) { return Matches(left, Prepare(left)); }
  // The joined and reduced row of `left` and right row `j`; `plan`
  // is the plan that Matches() gave for `left`.
  // The row is written into `keep`, which only ever grows, and returned.
  Values Assemble(const Plan* plan, Values left, std::uint32_t j, std::vector<std::string_view>& keep);

 private:
  const Plan& PlanFor(std::size_t width);
  // Right row j's values, cut out once and kept until another row is asked.
  Values RightRow(std::uint32_t j);
  // The same, from the line that starts at `pos` when the rows are lines.
  Values RightRow(std::uint32_t j, std::uint64_t pos);

  const egyrel& right_;
  std::size_t n_ = 0;                // length of the joined column list
  std::vector<oszloppar> pairs_;     // each repeat with its name's first position
  std::vector<char> removed_;         // per joined position: a later repeat
  std::vector<std::string> columns_;
  std::vector<std::unique_ptr<Plan>> plans_;  // by min(left width, n_)
  std::vector<std::uint32_t> allRows_;  // 0..rows-1, the match list without pairs
  std::vector<std::string_view> rightRow_;
  std::uint32_t rightRowNumber_ = 0xFFFFFFFFu;
};

// The pairs of equal names in a joined column list: each later position of a
// name with the name's first position, by first, then second.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns);
