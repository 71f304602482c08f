// The shape of a join list, from the column names alone: each listed
// relation an entry over the names of its header, the names shared between
// entries, and a join tree when the entries form one (no cycle of shared
// names). The ordered join walks a prefix of the list as written and finds
// the rest of each joined row through the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace planner {

// One entry of the join list: the names of its header as numbers (a name's
// number is its place among the joined columns, first occurrence first).
struct ShapeEntry {
  std::vector<std::uint32_t> names;     // distinct, ascending
  std::vector<std::uint32_t> position;  // for each of `names`: where it first stands in the header
  // Header positions that repeat an earlier name of the same header: a row
  // joins only when its values there agree.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> equal;
};

struct JoinShape {
  std::vector<ShapeEntry> entries;   // in written order
  std::vector<std::string> columns;  // the joined columns, by name number
  // The join tree, a tree a group of entries linked by shared names: each
  // entry's parent, or -1 for a root.
  std::vector<std::int32_t> parent;
  std::vector<std::uint32_t> group;  // entries linked through shared names have one group
  std::size_t prefix = 0;            // entries 0 .. prefix-1 are walked as written
  std::vector<std::uint32_t> rest;   // the others, each after the tree neighbour that leads to the prefix
};

// The entries of headers listed in written order. Two entries at least.
JoinShape ShapeOf(const std::vector<const std::vector<std::string>*>& headers);

// Whether walking the entries as written never pairs rows that a later entry
// must filter: each entry shares the names that came before it with one
// earlier entry, or starts a group that no earlier entry belongs to.
bool WrittenOrderIsTree(const JoinShape& shape);

// Builds the join tree (ear removal); false when the shared names form a cycle.
// Entries late in the list go first and attach to early ones, so that a long
// prefix of the list stays connected in the tree.
bool BuildJoinTree(JoinShape& shape);

// The longest prefix of the list that is connected in the tree (within each
// group), and the order in which the rest is found from it.
void ChoosePrefix(JoinShape& shape);

}  // namespace planner
