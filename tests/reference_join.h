// A deliberately simple natural join, to check the hash join against: build
// the whole product, then keep the rows that agree at every pair of positions
// carrying equal names, and drop the later position of each pair. Shared by
// the reference test and the differential fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace reference {

using Names = std::vector<std::string>;

struct SimpleRelation {
  Names columns;
  std::vector<std::vector<std::string>> rows;
};

// Product, then the pair filter; a missing value at a pair's position fails.
inline SimpleRelation SimpleJoin(const SimpleRelation& left, const SimpleRelation& right) {
  SimpleRelation e;
  for (const auto& l : left.rows)
    for (const auto& r : right.rows) {
      auto row = l;
      row.insert(row.end(), r.begin(), r.end());
      e.rows.push_back(row);
    }
  e.columns = left.columns;
  e.columns.insert(e.columns.end(), right.columns.begin(), right.columns.end());
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i + 1 < e.columns.size(); ++i)
    for (std::size_t j = i + 1; j < e.columns.size(); ++j)
      if (e.columns[i] == e.columns[j]) pairs.emplace_back(i, j);
  if (pairs.empty()) return e;
  std::vector<bool> removed(e.columns.size());
  for (auto [i, j] : pairs) removed[j] = true;
  std::vector<std::vector<std::string>> kept;
  for (const auto& row : e.rows) {
    bool remaining = true;
    for (auto [i, j] : pairs)
      if (j >= row.size() || row[i] != row[j]) {
        remaining = false;
        break;
      }
    if (!remaining) continue;
    std::vector<std::string> reduced;
    for (std::size_t p = 0; p < row.size(); ++p)
      if (p >= removed.size() || !removed[p]) reduced.push_back(row[p]);
    kept.push_back(std::move(reduced));
  }
  e.rows = std::move(kept);
  Names columns;
  for (std::size_t p = 0; p < e.columns.size(); ++p)
    if (!removed[p]) columns.push_back(e.columns[p]);
  e.columns = columns;
  return e;
}

// A relation of the reference under its name.
using NamedRelation = std::pair<std::string, SimpleRelation>;

// The chain folded from the simple join: the first relation that the first
// name matches, and onto it the first relation of each further name; names
// that match no relation are passed over, and a first name that matches none
// leaves the empty relation to start from. `name`, when given, becomes the
// result's name: the first relation's while nothing was joined onto it.
inline SimpleRelation SimpleChain(const std::vector<NamedRelation>& relations, const Names& joinList,
                                  std::string* name = nullptr) {
  SimpleRelation result;
  std::string resultName;
  for (std::size_t i = 0; i < joinList.size(); ++i) {
    const SimpleRelation* found = nullptr;
    for (const auto& [n, r] : relations)
      if (n == joinList[i]) {
        found = &r;
        break;
      }
    if (found == nullptr) continue;
    if (i == 0) {
      result = *found;
      resultName = joinList[0];
    } else {
      result = SimpleJoin(result, *found);
      resultName.clear();
    }
  }
  if (name != nullptr) *name = resultName;
  return result;
}

}  // namespace reference
