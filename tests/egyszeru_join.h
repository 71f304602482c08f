// A deliberately simple natural join, to check the hash join against: build
// the whole product, then keep the rows that agree at every pair of positions
// carrying equal names, and drop the later position of each pair. Shared by
// the reference test and the differential fuzz target.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace egyszeru {

using Nevek = std::vector<std::string>;

struct Egyszeru {
  Nevek oszlopok;
  std::vector<std::vector<std::string>> sorok;
};

// Product, then the pair filter; a missing value at a pair's position fails.
inline Egyszeru EgyszeruJoin(const Egyszeru& bal, const Egyszeru& jobb) {
  Egyszeru e;
  for (const auto& l : bal.sorok)
    for (const auto& r : jobb.sorok) {
      auto sor = l;
      sor.insert(sor.end(), r.begin(), r.end());
      e.sorok.push_back(sor);
    }
  e.oszlopok = bal.oszlopok;
  e.oszlopok.insert(e.oszlopok.end(), jobb.oszlopok.begin(), jobb.oszlopok.end());
  std::vector<std::pair<std::size_t, std::size_t>> parok;
  for (std::size_t i = 0; i + 1 < e.oszlopok.size(); ++i)
    for (std::size_t j = i + 1; j < e.oszlopok.size(); ++j)
      if (e.oszlopok[i] == e.oszlopok[j]) parok.emplace_back(i, j);
  if (parok.empty()) return e;
  std::vector<bool> torolt(e.oszlopok.size());
  for (auto [i, j] : parok) torolt[j] = true;
  std::vector<std::vector<std::string>> maradt;
  for (const auto& sor : e.sorok) {
    bool marad = true;
    for (auto [i, j] : parok)
      if (j >= sor.size() || sor[i] != sor[j]) {
        marad = false;
        break;
      }
    if (!marad) continue;
    std::vector<std::string> szukitett;
    for (std::size_t p = 0; p < sor.size(); ++p)
      if (p >= torolt.size() || !torolt[p]) szukitett.push_back(sor[p]);
    maradt.push_back(std::move(szukitett));
  }
  e.sorok = std::move(maradt);
  Nevek oszlopok;
  for (std::size_t p = 0; p < e.oszlopok.size(); ++p)
    if (!torolt[p]) oszlopok.push_back(e.oszlopok[p]);
  e.oszlopok = oszlopok;
  return e;
}

}  // namespace egyszeru
