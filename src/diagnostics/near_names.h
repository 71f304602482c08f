// Names that are nearly the same: what a typo, a blank, quotes or case make of
// the name that was meant. The warnings use it to say which relation a join
// name probably meant, and which two column names were probably meant to be
// one. Every search here is bounded, so that a file made of long, similar
// names costs time in proportion to its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The number of single-byte edits (insert, delete, replace, or swap two
// bytes side by side; upper and lower case alike) that turn `a` into `b`
// when it is at most `limit`, and limit + 1
// otherwise. Only edits within `limit` of the diagonal are counted, and the
// count stops as soon as every way through is past the limit, so it costs at
// most (2 limit + 1) comparisons a byte of the shorter name.
std::size_t BoundedEditDistance(std::string_view a, std::string_view b, std::size_t limit);

// The edits a name may be away from the one it was meant to be: case alone
// for the shortest names, where one letter already makes another name.
std::size_t AllowedEdits(std::string_view name);

// Names grouped by length, so that a search compares a name only with those
// whose length is within its allowed edits.
class NameFinder {
 public:
  // Names longer than kLongest are left out: no suggestion is made for them.
  static constexpr std::size_t kLongest = 256;

  // `names` must outlive the finder.
  explicit NameFinder(std::span<const std::string_view> names);

  // The name nearest to `name` within AllowedEdits(name), the earliest of
  // equally near ones; none when no name is that near.
  std::optional<std::string_view> Nearest(std::string_view name) const;

 private:
  std::span<const std::string_view> names_;
  std::vector<std::uint32_t> byLength_;  // positions in names_, by length, then position
};

// How two different names come near each other, as words for a warning
// ("differ in case only", "differ in quotes and blanks only", "differ in 1
// letter"); empty when they are not near. Blanks here are spaces, tabs, "_"
// and "-", which people put between the words of a name in different ways. Short
// names a letter apart are near only when they begin alike.
std::string HowNear(std::string_view a, std::string_view b);

// A near pair of a name from `left` and one from `right`, with how they
// differ; none when no pair is near. Names that differ in case, quotes and
// blanks only come first, then names a letter apart, then two letters. At
// most kNearPairsCompared pairs are compared by edits, so that two long lists
// of columns cost a bounded time.
struct NearPair {
  std::string_view left, right;
  std::string how;
};
inline constexpr std::size_t kNearPairsCompared = 1 << 16;
std::optional<NearPair> NearestPair(std::span<const std::string_view> left, std::span<const std::string_view> right);
