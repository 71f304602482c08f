// What one join step compares, worked out from the column names alone: the
// pairs of positions that carry equal names, the joined column list, and for
// each width of left row a plan of which values must agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relation/key_hash.h"

// One pair of positions in the joined column list that carry equal names.
struct oszloppar {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// The pairs of equal names in a joined column list: each later position of a
// name with the name's first position, ordered by first, then second.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns);

// What one step compares: the pairs of equal names in its joined column
// list (the left's names, then the right's) and the positions that repeat an
// earlier name, which the joined row leaves out.
struct JoinedColumns {
  std::size_t count = 0;               // length of the joined column list
  std::vector<oszloppar> pairs;        // FindPairs() of the joined list: a position is the second of one pair at most
  std::vector<std::uint32_t> removed;  // the pairs' second positions, ascending
};

// The column list of a chain as relations are joined onto it, one step at a
// time. Each step costs time in the right relation's columns only, so a long
// chain costs time and memory linear in all its columns. The map refers to
// the relations' own column names, which must outlive it.
class ChainColumns {
 public:
  // The chain of no relation (a join list whose first name matched none).
  ChainColumns() = default;
  // The chain of the first relation alone: its names as they stand, repeats too.
  explicit ChainColumns(const std::vector<std::string>& first);

  const std::vector<std::string>& names() const { return names_; }
  // Joins a relation with these columns on: what the step compares, and the
  // names become the joined list (each name at its first position only).
  // What it returns is valid until the next Add(); its storage is reused, so
  // that a long chain of repeated steps allocates nothing a step.
  const JoinedColumns& Add(const std::vector<std::string>& right);

 private:
  JoinedColumns step_;
  std::vector<std::size_t> added_;
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, std::int32_t, NameHash> firstAt_;
  std::vector<oszloppar> firstRelationPairs_;  // names repeated in the first header, until the first step
};

// How rows of one left width join. Positions of a pair index the product row
// (the left row's values, then the right row's) directly, so what a pair
// compares depends on the width of the left row.
struct JoinPlan {
  using PositionPair = std::pair<std::uint32_t, std::uint32_t>;
  std::size_t width = 0;                    // the left width, capped at the joined column count
  std::vector<PositionPair> leftEqual;      // left positions that must agree
  std::vector<PositionPair> rightEqual;     // right positions that must agree
  std::vector<std::uint32_t> leftKey;       // left positions compared with ...
  std::vector<std::uint32_t> rightKey;      // ... these right positions: the index key
  std::size_t rightMinWidth = 0;            // narrower right rows lack a compared value
  std::vector<std::uint32_t> leftRemoved;   // left positions below `width` left out of the joined row
  std::vector<std::uint32_t> rightRemoved;  // right positions left out of the joined row
};
JoinPlan MakePlan(const JoinedColumns& columns, std::size_t leftWidth);
