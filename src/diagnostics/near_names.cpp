#include "diagnostics/near_names.h"

#include <algorithm>
#include <unordered_map>

#include "relation/key_hash.h"
#include "relation/text.h"

namespace {

std::size_t Difference(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

// What a name may differ in and still be the one meant.
enum Leeway : unsigned { kCase = 1, kQuotes = 2, kBlanks = 4 };

// The name as it reads once the differences that `leeway` allows are taken out.
std::string Canonical(std::string_view s, unsigned leeway) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if ((leeway & kQuotes) && (c == '"' || c == '\'')) continue;
    if ((leeway & kBlanks) && (c == ' ' || c == '\t' || c == '_' || c == '-')) continue;
    r += (leeway & kCase) ? AsciiLower(c) : c;
  }
  return r;
}

// Column names compared by edits at most this long: a column name of more is
// no typo of a short one.
constexpr std::size_t kLongestColumn = 64;
// Names of at most this many bytes are near by a letter only when their first
// letters agree.
constexpr std::size_t kShortName = 5;

// How many letters apart two names are when that is near enough to be a
// typo, else 0.
std::size_t LettersApart(std::string_view a, std::string_view b) {
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::size_t allowed = AllowedEdits(shorter);
  // Short names that begin differently are more often two names ("sid",
  // "cid") than one mistyped.
  if (shorter.size() <= kShortName && !a.empty() && !b.empty() && AsciiLower(a[0]) != AsciiLower(b[0])) return 0;
  const std::size_t d = BoundedEditDistance(a, b, allowed);
  return d > allowed ? 0 : d;
}

}  // namespace

std::size_t BoundedEditDistance(std::string_view a, std::string_view b, std::size_t limit) {
  if (a.size() > b.size()) std::swap(a, b);
  const std::size_t over = limit + 1;
  if (b.size() - a.size() > limit) return over;
  const auto same = [&](std::size_t i, std::size_t j) { return AsciiLower(a[i]) == AsciiLower(b[j]); };
  // Rows i - 2, i - 1 and i of the edit table, for the columns j = i - limit
  // .. i + limit only: row[d] is the edits from a's first i bytes to b's
  // first j bytes, where d = j - i + limit. Cells outside the table or the
  // band count as over.
  const std::size_t width = 2 * limit + 1;
  std::vector<std::size_t> before(width, over), previous(width, over), current(width, over);
  for (std::size_t j = 0; j <= std::min(limit, b.size()); ++j) previous[limit + j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t rowLeast = over;
    for (std::size_t d = 0; d < width; ++d) {
      current[d] = over;
      if (i + d < limit) continue;  // j < 0
      const std::size_t j = i + d - limit;
      if (j > b.size()) break;
      std::size_t best = j == 0 ? i : previous[d] + (same(i - 1, j - 1) ? 0 : 1);
      if (d + 1 < width) best = std::min(best, previous[d + 1] + 1);
      if (d > 0) best = std::min(best, current[d - 1] + 1);
      if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1)) best = std::min(best, before[d] + 1);
      current[d] = std::min(best, over);
      rowLeast = std::min(rowLeast, current[d]);
    }
    // A later row is never below the least of this one (a swap reaches back
    // two rows, but the row between is then no higher than it).
    if (rowLeast > limit) return over;
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size() - a.size() + limit], over);
}

std::size_t AllowedEdits(std::string_view name) { return name.size() <= 2 ? 0 : name.size() <= 5 ? 1 : 2; }

NameFinder::NameFinder(std::span<const std::string_view> names) : names_(names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].size() <= kLongest) byLength_.push_back(static_cast<std::uint32_t>(i));
  std::sort(byLength_.begin(), byLength_.end(), [&names](std::uint32_t x, std::uint32_t y) {
    return names[x].size() < names[y].size() || (names[x].size() == names[y].size() && x < y);
  });
}

std::optional<std::string_view> NameFinder::Nearest(std::string_view name) const {
  if (name.size() > kLongest) return std::nullopt;
  const std::size_t allowed = AllowedEdits(name);
  const std::size_t shortest = name.size() > allowed ? name.size() - allowed : 0;
  const auto first =
      std::lower_bound(byLength_.begin(), byLength_.end(), shortest,
                       [this](std::uint32_t i, std::size_t length) { return names_[i].size() < length; });
  std::size_t best = allowed + 1, bestAt = 0;
  for (auto it = first; it != byLength_.end() && names_[*it].size() <= name.size() + allowed; ++it) {
    // Equally near names: the earliest wins, so a later one must be nearer.
    const std::size_t limit = best <= allowed ? best : allowed;
    const std::size_t d = BoundedEditDistance(name, names_[*it], limit);
    if (d < best || (d == best && d <= allowed && *it < bestAt)) {
      best = d;
      bestAt = *it;
    }
  }
  if (best > allowed) return std::nullopt;
  return names_[bestAt];
}

std::string HowNear(std::string_view a, std::string_view b) {
  if (a == b) return {};
  // The fewest kinds of difference that make the two names one.
  static constexpr unsigned kTries[] = {
      kCase, kQuotes, kBlanks, kCase | kQuotes, kCase | kBlanks, kQuotes | kBlanks, kCase | kQuotes | kBlanks};
  for (unsigned leeway : kTries) {
    if (Canonical(a, leeway) != Canonical(b, leeway)) continue;
    std::vector<std::string_view> kinds;
    if (leeway & kCase) kinds.emplace_back("case");
    if (leeway & kQuotes) kinds.emplace_back("quotes");
    if (leeway & kBlanks) kinds.emplace_back("blanks");
    std::string text = "differ in ";
    for (std::size_t i = 0; i < kinds.size(); ++i)
      text.append(i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ").append(kinds[i]);
    return text + " only";
  }
  const std::size_t d = LettersApart(a, b);
  if (d == 0) return {};
  return "differ in " + std::to_string(d) + (d == 1 ? " letter" : " letters");
}

std::optional<NearPair> NearestPair(std::span<const std::string_view> left, std::span<const std::string_view> right) {
  // Names that become one once case, quotes and blanks are taken out: found
  // through a hash, whatever the lengths of the lists.
  const unsigned all = kCase | kQuotes | kBlanks;
  std::unordered_map<std::string, std::string_view, NameHash> canonical;
  for (std::string_view l : left) canonical.emplace(Canonical(l, all), l);
  for (std::string_view r : right) {
    const std::string key = Canonical(r, all);
    const auto found = key.empty() ? canonical.end() : canonical.find(key);
    if (found != canonical.end() && found->second != r) return NearPair{found->second, r, HowNear(found->second, r)};
  }
  // Then a letter or two apart, within a bounded number of comparisons: the
  // first pair one letter apart, else the first two letters apart.
  std::optional<NearPair> twoApart;
  std::size_t compared = 0;
  for (std::string_view r : right) {
    if (r.size() > kLongestColumn) continue;
    for (std::string_view l : left) {
      if (l.size() > kLongestColumn || Difference(l.size(), r.size()) > 2) continue;
      if (++compared > kNearPairsCompared) return twoApart;
      const std::size_t d = LettersApart(l, r);
      if (d == 0) continue;
      if (d == 1) return NearPair{l, r, HowNear(l, r)};
      if (!twoApart) twoApart = NearPair{l, r, HowNear(l, r)};
    }
  }
  return twoApart;
}
