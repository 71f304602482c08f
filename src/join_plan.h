// What one join step compares, worked out from the column names alone: the
// pairs of positions that carry equal names, the joined column list, and for
// each width of left row a plan of which values must agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One pair of positions in the joined column list that carry equal names.
struct oszloppar {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// The pairs of equal names in a joined column list: each later position of a
// name with the name's first position, ordered by first, then second.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns);

// The joined column list of a step (left's names, then right's) taken apart.
struct JoinedColumns {
  std::size_t count = 0;          // length of the joined column list
  std::vector<oszloppar> pairs;   // FindPairs() of the joined list
  std::vector<char> removed;      // per joined position: a later repeat
  std::vector<std::string> kept;  // the names at their first position only
};
JoinedColumns JoinColumns(const std::vector<std::string>& left, const std::vector<std::string>& right);

// How rows of one left width join. Positions of a pair index the product row
// (the left row's values, then the right row's) directly, so what a pair
// compares depends on the width of the left row.
struct JoinPlan {
  using PositionPair = std::pair<std::uint32_t, std::uint32_t>;
  std::size_t width = 0;                 // the left width, capped at the joined column count
  std::vector<PositionPair> leftEqual;   // left positions that must agree
  std::vector<PositionPair> rightEqual;  // right positions that must agree
  std::vector<std::uint32_t> leftKey;    // left positions compared with ...
  std::vector<std::uint32_t> rightKey;   // ... these right positions: the index key
  std::size_t rightMinWidth = 0;         // narrower right rows lack a compared value
  std::vector<std::uint32_t> leftKept;   // left positions below `width` kept in the joined row
  std::vector<char> rightRemoved;        // right positions removed from the joined row
};
JoinPlan MakePlan(const JoinedColumns& columns, std::size_t leftWidth);
