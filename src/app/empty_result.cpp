#include "app/empty_result.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "diagnostics/diagnostics.h"
#include "join/chain.h"
#include "relation/key_hash.h"
#include "relation/text.h"

namespace {

// Rows read on each side for the sample of nearly matching values.
constexpr std::size_t kSampleRows = 100000;
// Pairs of nearly matching values shown.
constexpr std::size_t kPairsShown = 3;

// Ends a walk at its first row, or once the sample is full.
struct StopWalk {};

bool HasRows(const Chain& chain) {
  try {
    chain.Walk([](Values) { throw StopWalk{}; });
  } catch (const StopWalk&) {
    return true;
  }
  return false;
}

// What a reader does not see at the edge of a value.
bool IsWhiteSpace(char c) { return IsBlankOrTab(c) || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view v) { return Trim(v, IsWhiteSpace); }

// A decimal number: digits, with a sign before them and a fraction after
// them if any.
bool IsNumber(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  const std::size_t point = v.find('.');
  const std::string_view whole = v.substr(0, point), fraction = point == v.npos ? "" : v.substr(point + 1);
  return !whole.empty() && std::all_of(whole.begin(), whole.end(), IsDigit) &&
         std::all_of(fraction.begin(), fraction.end(), IsDigit);
}

// The value as a reader takes it: without blanks or tabs at its edges, in
// lower case, and a number without leading zeros or a fraction of zeros.
std::string Loose(std::string_view v) {
  v = Trimmed(v);
  if (!IsNumber(v)) {
    std::string r(v);
    for (char& c : r) c = AsciiLower(c);
    return r;
  }
  std::string sign;
  if (v.front() == '-' || v.front() == '+') {
    if (v.front() == '-') sign = "-";
    v.remove_prefix(1);
  }
  std::size_t point = v.find('.');
  if (point != v.npos) {
    while (v.back() == '0') v.remove_suffix(1);
    if (v.back() == '.') v.remove_suffix(1);
    point = v.find('.');
  }
  const std::size_t wholeDigits = point == v.npos ? v.size() : point;
  std::size_t zeros = 0;
  while (zeros + 1 < wholeDigits && v[zeros] == '0') ++zeros;
  return sign + std::string(v.substr(zeros));
}

// What makes two nearly matching values differ, in a few words.
std::string WhyApart(std::string_view a, std::string_view b) {
  if (Trimmed(a) != a || Trimmed(b) != b) return "blanks or tabs at an edge";
  if (IsNumber(a) && IsNumber(b))
    return a.find('.') != a.npos || b.find('.') != b.npos ? "a decimal point" : "leading zeros";
  return "case";
}

// A key: the values of a row under the compared columns.
using Key = std::vector<std::string_view>;

std::string KeyText(const Key& key) {
  if (key.size() == 1) return Quoted(key[0]);
  std::string r = "(";
  for (std::size_t i = 0; i < key.size(); ++i) r += (i > 0 ? ", " : "") + Quoted(key[i]);
  return r + ")";
}

std::string LooseKey(const Key& key) {
  std::string r;
  for (std::string_view v : key) r += Loose(v) + '\x1F';
  return r;
}

// The values of `row` at `positions`; none when the row is too short.
std::optional<Key> KeyOf(Values row, const std::vector<std::size_t>& positions) {
  Key key;
  for (std::size_t p : positions) {
    if (p >= row.size()) return std::nullopt;
    key.push_back(row[p]);
  }
  return key;
}

}  // namespace

namespace {

// A relation that the join list names: where in the list, and which.
struct Step {
  std::size_t entry;
  const egyrel* relation;
};

// The join list's names that match a relation, each to the first of its name.
std::vector<Step> Steps(const Relacio& db) {
  std::unordered_map<std::string_view, const egyrel*, NameHash> firstOfName;
  for (const egyrel& r : db.relations) firstOfName.emplace(r.name, &r);
  std::vector<Step> steps;
  for (std::size_t i = 0; i < db.joinList.size(); ++i)
    if (const auto it = firstOfName.find(db.joinList[i]); it != firstOfName.end()) steps.push_back({i, it->second});
  return steps;
}

// The first step after which no row is left: every step only keeps or drops
// rows, so the steps up to it are found by halving.
std::size_t FirstEmptyStep(const Relacio& db, const std::vector<Step>& steps) {
  std::size_t low = 1, high = steps.size() - 1;  // the whole chain is known to be empty
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (HasRows(Chain(db, steps[mid].entry + 1)))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Where each name of a column list first stands, and whether it stands
// there more than once: looked up in constant time, so that relations of
// many columns cost their columns, not their square.
class ColumnNames {
 public:
  explicit ColumnNames(const std::vector<std::string>& names) : size_(names.size()) {
    for (std::size_t i = 0; i < names.size(); ++i) ++at_.try_emplace(names[i], Entry{i, 0}).first->second.count;
  }
  // names.size() when the name is not there.
  std::size_t First(std::string_view name) const {
    const auto it = at_.find(name);
    return it == at_.end() ? size_ : it->second.first;
  }
  bool Has(std::string_view name) const { return at_.contains(name); }
  bool Repeated(std::string_view name) const {
    const auto it = at_.find(name);
    return it != at_.end() && it->second.count > 1;
  }

 private:
  struct Entry {
    std::size_t first;
    std::size_t count;
  };
  std::unordered_map<std::string_view, Entry, NameHash> at_;
  std::size_t size_;
};

// Keys of the rows before the step (a sample of them) and of the step's
// relation that are equal once read loosely, as text: up to kPairsShown.
std::string NearlyMatching(const Chain& before, const egyrel& right, std::span<const std::string_view> shared,
                           const ColumnNames& leftNames, const ColumnNames& rightNames) {
  std::vector<std::size_t> leftAt, rightAt;
  for (const std::string_view name : shared) {
    leftAt.push_back(leftNames.First(name));
    rightAt.push_back(rightNames.First(name));
  }
  std::unordered_map<std::string, Key, NameHash> rightKeys;
  std::vector<std::string_view> row;
  for (std::size_t i = 0; i < right.rows.size() && i < kSampleRows; ++i) {
    row.clear();
    right.rows.AppendValues(i, row);
    if (const auto key = KeyOf(row, rightAt)) rightKeys.emplace(LooseKey(*key), *key);
  }
  std::vector<std::string> pairs;
  std::unordered_map<std::string, bool, NameHash> told;
  std::size_t seen = 0;
  try {
    before.Walk([&](Values left) {
      if (++seen > kSampleRows || pairs.size() == kPairsShown) throw StopWalk{};
      const auto key = KeyOf(left, leftAt);
      if (!key) return;
      const std::string loose = LooseKey(*key);
      const auto found = rightKeys.find(loose);
      if (found == rightKeys.end() || found->second == *key || !told.emplace(loose, true).second) return;
      std::size_t v = 0;
      while ((*key)[v] == found->second[v]) ++v;
      pairs.push_back(KeyText(*key) + " and " + KeyText(found->second) + " (" + WhyApart((*key)[v], found->second[v]) +
                      ")");
    });
  } catch (const StopWalk&) {
  }
  if (pairs.empty()) return {};
  std::string text = "; values that nearly match (before it, in " + Quoted(right.name) + "): ";
  for (std::size_t i = 0; i < pairs.size(); ++i) text += (i > 0 ? ", " : "") + pairs[i];
  return text;
}

// The warning about the step that lost every row, or nothing to say.
std::string WhyEmpty(const Relacio& db, std::size_t* entry) {
  const std::vector<Step> steps = Steps(db);
  // No join line, or a first name that matches nothing: told already. A
  // relation without rows: plain to see.
  if (steps.size() < 2 || steps[0].entry != 0) return {};
  for (const Step& s : steps)
    if (s.relation->rows.empty()) return {};
  const std::size_t k = FirstEmptyStep(db, steps);
  *entry = steps[k].entry;
  const Chain before(db, steps[k - 1].entry + 1);
  const egyrel& right = *steps[k].relation;
  // The names the step compares: those it shares with the rows before it,
  // else those repeated on one side.
  std::vector<std::string_view> shared, repeated;
  const std::vector<std::string>& left = before.columns();
  const ColumnNames leftNames(left), rightNames(right.columns);
  for (std::size_t i = 0; i < right.columns.size(); ++i) {
    const std::string& name = right.columns[i];
    if (rightNames.First(name) != i) continue;
    if (leftNames.Has(name))
      shared.push_back(name);
    else if (rightNames.Repeated(name))
      repeated.push_back(name);
  }
  for (std::size_t i = 0; i < left.size(); ++i)
    if (leftNames.First(left[i]) == i && leftNames.Repeated(left[i]) && !rightNames.Has(left[i]))
      repeated.push_back(left[i]);
  std::string text = "the result has no rows: joining " + Quoted(right.name) + " keeps none of the rows before it";
  if (!shared.empty())
    return text + ", as none has the same values as a row of " + Quoted(right.name) + " under " + NameList(shared) +
           NearlyMatching(before, right, shared, leftNames, rightNames);
  if (!repeated.empty())
    return text + ", as no row has equal values under each of its repeated column names (" + NameList(repeated) + ")";
  return text + " (its rows or those before it are too short for the columns they compare)";
}

}  // namespace

std::vector<std::string> ExplainEmptyResult(const Relacio& db, std::span<const std::size_t> joinLines,
                                            std::string_view file) {
  try {
    std::size_t entry = 0;
    std::string text = WhyEmpty(db, &entry);
    if (text.empty()) return {};
    Diagnostics said;
    said.Warn(Warning::kEmptyResult, entry < joinLines.size() ? joinLines[entry] : Diagnostics::kFileEnd,
              [&text] { return std::move(text); });
    return said.Report(file);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return {};
}
