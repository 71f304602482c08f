/*
 * Numbers the column names of the headers and works out from those numbers alone how the entries
 * link, with every result kept in one JoinShape. ShapeOf fills the entries, columns and groups
 * that the later steps read. BuildJoinTree then writes the parents, and ChoosePrefix uses parents
 * and groups to split the entries into a written prefix and the rest. ChoosePrefix needs a
 * BuildJoinTree that returned true: otherwise the parents are missing or partly filled.
 */
#include "join/planner/join_shape.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "relation/key_hash.h"

namespace planner {

namespace {

bool Contains(const std::vector<std::uint32_t>& sorted, std::uint32_t name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Entries that share a name, directly or through others, get one group.
std::vector<std::uint32_t> Groups(const std::vector<ShapeEntry>& entries, std::size_t names) {
  // Union-find in which the smaller index becomes the root, so a group's number is its lowest
  // entry. With names {0,1}, {2}, {1,2}, entry 2 joins entry 0 through name 1, then name 2 pulls
  // in entry 1, and all three get group 0.
  std::vector<std::uint32_t> of(entries.size());
  std::iota(of.begin(), of.end(), 0u);
  const auto find = [&of](std::uint32_t e) {
    while (of[e] != e) e = of[e] = of[of[e]];
    return e;
  };
  std::vector<std::int64_t> firstWith(names, -1);
  for (std::uint32_t e = 0; e < entries.size(); ++e)
    for (std::uint32_t n : entries[e].names) {
      if (firstWith[n] < 0) {
        firstWith[n] = e;
        continue;
      }
      const std::uint32_t a = find(static_cast<std::uint32_t>(firstWith[n])), b = find(e);
      of[std::max(a, b)] = std::min(a, b);
    }
  for (std::uint32_t e = 0; e < entries.size(); ++e) of[e] = find(e);
  return of;
}

}  // namespace

JoinShape ShapeOf(const std::vector<const std::vector<std::string>*>& headers) {
  JoinShape shape;
  // The keys view the callers' header strings, not shape.columns, whose strings may move as it
  // grows.
  std::unordered_map<std::string_view, std::uint32_t, NameHash> number;
  for (const std::vector<std::string>* header : headers) {
    ShapeEntry entry;
    std::unordered_map<std::uint32_t, std::uint32_t> firstAt;
    for (std::uint32_t p = 0; p < header->size(); ++p) {
      const std::string& name = (*header)[p];
      const auto [it, added] = number.try_emplace(name, static_cast<std::uint32_t>(shape.columns.size()));
      if (added) shape.columns.push_back(name);
      // For the header (a, b, a) the second a finds position 0 already kept, so equal gets (0, 2)
      // and names holds a once.
      const auto [at, first] = firstAt.try_emplace(it->second, p);
      if (!first) entry.equal.emplace_back(at->second, p);
    }
    for (const auto& [n, p] : firstAt) entry.names.push_back(n);
    // The map yields names in no set order, while binary searches need them ascending; position is
    // filled after the sort so that both stay parallel.
    std::sort(entry.names.begin(), entry.names.end());
    for (std::uint32_t n : entry.names) entry.position.push_back(firstAt[n]);
    shape.entries.push_back(std::move(entry));
  }
  shape.group = Groups(shape.entries, shape.columns.size());
  return shape;
}

bool WrittenOrderIsTree(const JoinShape& shape) {
  std::vector<bool> bound(shape.columns.size(), false);
  for (std::size_t j = 0; j < shape.entries.size(); ++j) {
    const ShapeEntry& e = shape.entries[j];
    std::vector<std::uint32_t> shared;
    for (std::uint32_t n : e.names)
      if (bound[n]) shared.push_back(n);
    bool fits = false;
    // In (a, b), (c, d), (b, c) the second entry shares nothing with the first yet has its group,
    // so the answer is false.
    if (shared.empty()) {
      // A product with what came before: only sound when it stays one.
      fits = std::none_of(shape.group.begin(), shape.group.begin() + static_cast<std::ptrdiff_t>(j),
                          [&](std::uint32_t g) { return g == shape.group[j]; });
    } else {
      for (std::size_t p = 0; p < j && !fits; ++p)
        fits = std::all_of(shared.begin(), shared.end(),
                           [&](std::uint32_t n) { return Contains(shape.entries[p].names, n); });
    }
    if (!fits) return false;
    for (std::uint32_t n : e.names) bound[n] = true;
  }
  return true;
}

bool BuildJoinTree(JoinShape& shape) {
  const std::size_t count = shape.entries.size();
  if (count > 64) return false;
  // For each name, the entries not yet removed that hold it.
  std::vector<std::uint64_t> holders(shape.columns.size(), 0);
  for (std::size_t e = 0; e < count; ++e)
    for (std::uint32_t n : shape.entries[e].names) holders[n] |= std::uint64_t{1} << e;
  shape.parent.assign(count, -1);
  // Shifting a 64-bit value by 64 is undefined, so the full mask is written out.
  std::uint64_t remaining = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  while (remaining != 0) {
    bool removed = false;
    for (std::size_t e = count; e-- > 0 && !removed;) {
      const std::uint64_t self = std::uint64_t{1} << e;
      if ((remaining & self) == 0) continue;
      // The entries that hold every name e shares with the others.
      std::uint64_t covers = remaining & ~self;
      bool shares = false;
      for (std::uint32_t n : shape.entries[e].names)
        if ((holders[n] & ~self) != 0) {
          covers &= holders[n];
          shares = true;
        }
      // No single remaining entry holds all the shared names, so e must wait. In (a, b), (b, c),
      // (c, a) this holds for all three, and the tree fails.
      if (shares && covers == 0) continue;
      // The lowest set bit is the earliest entry that covers e.
      shape.parent[e] = shares ? static_cast<std::int32_t>(__builtin_ctzll(covers)) : -1;
      // A name left with one holder no longer counts as shared, which can free an entry skipped
      // before. In (a, b), (c, d), (b, c), removing entry 1 under parent 2 lets entry 2 go under
      // 0.
      for (std::uint32_t n : shape.entries[e].names) holders[n] &= ~self;
      remaining &= ~self;
      removed = true;
    }
    if (!removed) return false;
  }
  return true;
}

void ChoosePrefix(JoinShape& shape) {
  const std::size_t count = shape.entries.size();
  // A root's parent of -1 equals no entry number, so roots need no check.
  const auto adjacent = [&](std::size_t a, std::size_t b) {
    return shape.parent[a] == static_cast<std::int32_t>(b) || shape.parent[b] == static_cast<std::int32_t>(a);
  };
  std::vector<bool> placed(count, false);
  std::size_t m = 0;
  for (; m < count; ++m) {
    bool fits = true;
    bool groupSeen = false;
    for (std::size_t i = 0; i < m; ++i) groupSeen = groupSeen || shape.group[i] == shape.group[m];
    if (groupSeen) {
      fits = false;
      for (std::size_t i = 0; i < m && !fits; ++i) fits = adjacent(i, m);
    }
    if (!fits) break;
    placed[m] = true;
  }
  shape.prefix = m;
  // The rest, each after the placed neighbour it is found from; a group
  // that the prefix does not reach starts from its first entry.
  shape.rest.clear();
  // With the parents -1, 2, 0 the prefix is entry 0 alone; entry 1 has no placed neighbour until
  // entry 2 is placed, so rest becomes 2, 1.
  while (shape.prefix + shape.rest.size() < count) {
    std::size_t next = count;
    for (std::size_t e = 0; e < count && next == count; ++e) {
      if (placed[e]) continue;
      for (std::size_t i = 0; i < count; ++i)
        if (placed[i] && adjacent(i, e)) {
          next = e;
          break;
        }
    }
    if (next == count)
      for (std::size_t e = 0; e < count && next == count; ++e)
        if (!placed[e]) next = e;
    placed[next] = true;
    shape.rest.push_back(static_cast<std::uint32_t>(next));
  }
}

}  // namespace planner
