// The indexes of a chain's right relations. An index depends only on a
// relation's rows and on which of them a plan selects and keys (its right
// side), so the widths of left rows and the steps that agree on that share
// one index: a relation named many times in a join list, or left rows of
// many widths, cost one index each, not one a step or a width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "join/join_plan.h"
#include "join/key_index.h"
#include "relation/rows.h"

class Workers;

// The right rows of one relation that a plan can join.
struct RightIndex {
  KeyIndex index;                   // when the plan has a key: the rows by key
  std::span<const RowRef> usable;   // when it has none: every row that can join, in order
  std::vector<RowRef> usableStore;  // ... when that is not every row
};

class RightIndexes {
 public:
  // The index of `rows` for the right side of `plan`, built on first use on
  // the threads of `workers` (on the calling thread alone when null). Safe
  // to call from several walks at once.
  const RightIndex& For(const Rows& rows, const JoinPlan& plan, Workers* workers);
  // Every row of `rows`, in order, for steps that compare nothing.
  std::span<const RowRef> AllRows(const Rows& rows);

 private:
  // What selects and keys a relation's rows.
  struct RightSide {
    std::vector<std::uint32_t> key;
    std::vector<JoinPlan::PositionPair> equal;
    std::size_t minWidth = 0;
    bool operator==(const RightSide&) const = default;
  };
  // An index and whether it is made: made once, without the lock, by the
  // first walk that asks; others that ask for it wait for that one.
  struct Made {
    std::once_flag once;
    std::unique_ptr<RightIndex> index;
  };
  struct Entry {
    const Rows* rows;
    RightSide side;
    std::unique_ptr<Made> made;
  };

  // A relation's rows from the widest down, made when a second right side
  // asks for rows of some width: each later selection then reads only the
  // rows wide enough, so many selections cost what they select.
  struct ByWidth {
    std::size_t selections = 0;
    std::once_flag sorted;            // rows, widths and cut are made once, without the lock
    std::vector<RowRef> rows;         // widest first
    std::vector<std::size_t> widths;  // their widths
    CutRows cut;                      // the rows held as lines, cut once
    bool isCut = false;
  };

  std::unique_ptr<RightIndex> Build(const Rows& rows, const RightSide& side, Workers& workers);
  // The rows at least `minWidth` wide, in row order, when a list of them is
  // worth making (false: take every row and look at its width); then, in
  // `cut`, the relation's rows cut once, or null.
  bool WideEnough(const Rows& rows, std::size_t minWidth, std::vector<RowRef>& out, const CutRows*& cut);
  static void SortByWidth(const Rows& rows, ByWidth& w);

  std::mutex mutex_;
  std::unordered_multimap<std::uint64_t, Entry> entries_;  // by a hash of rows and right side
  // Every row of a relation, by relation; a map, so that none ever moves.
  std::map<const Rows*, std::vector<RowRef>> allRows_;
  std::unordered_map<const Rows*, ByWidth> byWidth_;
};
