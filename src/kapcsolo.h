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

#include "relaciok.h"

// One pair of positions in the joined column list that carry equal names.
struct oszloppar {
  std::int32_t first = 0;
  std::int32_t second = 0;
};

class Kapcsolo {
 public:
  struct Terv;

  // The right rows that join one left row, in right-row order, and the plan
  // that assembles the joined rows.
  struct Talalat {
    const Terv* terv;
    std::span<const std::uint32_t> sorok;
  };

  Kapcsolo(const std::vector<std::string>& balOszlopok, const egyrel& jobb);
  ~Kapcsolo();

  // The joined column list, each name at its first position only.
  // Hands the joined column list over to the caller, once.
  std::vector<std::string> OszlopokAtad() { return std::move(oszlopok_); }
  const egyrel& jobb() const { return jobb_; }

  // A lookup made ready: the plan for the left row's width and the hash of
  // its key, so that the walk can ask for the memory it needs ahead.
  struct Kereses {
    const Terv* terv = nullptr;
    std::uint64_t hash = 0;
  };
  Kereses Elokeszit(Ertekek bal);
  // Asks the processor for what the lookup will read, in three steps taken
  // further and further ahead: 1 the index slot, 2 the right row's line.
  void Elore(const Kereses& k, int szakasz) const;
  Talalat Parok(Ertekek bal, const Kereses& k);
  Talalat Parok(Ertekek bal) { return Parok(bal, Elokeszit(bal)); }
  // The joined and reduced row of `bal` and right row `j`; `terv`
  // is the plan that Parok() gave for `bal`.
  // The row is written into `tar`, which only ever grows, and returned.
  Ertekek Osszerak(const Terv* terv, Ertekek bal, std::uint32_t j, std::vector<std::string_view>& tar);

 private:
  const Terv& TervFor(std::size_t szelesseg);
  // Right row j's values, cut out once and kept until another row is asked.
  Ertekek JobbSor(std::uint32_t j);
  // The same, from the line that starts at `hol` when the rows are lines.
  Ertekek JobbSor(std::uint32_t j, std::uint64_t hol);

  const egyrel& jobb_;
  std::size_t n_ = 0;                // length of the joined column list
  std::vector<oszloppar> parok_;     // each repeat with its name's first position
  std::vector<char> torolt_;         // per joined position: a later repeat
  std::vector<std::string> oszlopok_;
  std::vector<std::unique_ptr<Terv>> tervek_;  // by min(left width, n_)
  std::vector<std::uint32_t> mind_;  // 0..rows-1, the match list without pairs
  std::vector<std::string_view> jobbSor_;
  std::uint32_t jobbSorSzama_ = 0xFFFFFFFFu;
};

// The pairs of equal names in a joined column list: each later position of a
// name with the name's first position, by first, then second.
std::vector<oszloppar> Parkereses(const std::vector<std::string>& oszlopok);
