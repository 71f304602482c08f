#include "join_step.h"

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Folds a value's bytes into a running hash, eight at a time; the length goes
// in too, so that ("ab", "") and ("a", "b") differ.
std::uint64_t HashValue(std::uint64_t h, std::string_view v) {
  const char* p = v.data();
  std::size_t n = v.size();
  h = (h ^ (n * 0xA0761D6478BD642FULL)) * 0xE7037ED1A0B428DBULL;
  while (n >= 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last one to seven bytes, gathered by loads rather than byte by
    // byte: overlapping reads put every byte at its own place.
    const auto b = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    std::uint64_t k;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      k = lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
    } else {
      k = b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
    }
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
  }
  return h;
}

bool SameKey(Values a, const std::vector<std::uint32_t>& aPos, Values b,
                  const std::vector<std::uint32_t>& bPos) {
  for (std::size_t k = 0; k < aPos.size(); ++k) {
    std::string_view x = a[aPos[k]], y = b[bPos[k]];
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size()) != 0) return false;
  }
  return true;
}

}  // namespace

// How rows of one left width join: which positions must agree within the left
// row, within the right row, and across the two (the key of the index).
struct JoinStep::Plan {
  // One slot of the open-addressing table: the right rows with one key. Most
  // keys have one row, which the slot holds itself, with the position of its
  // line, so that a lookup reads the slot and the line and nothing else.
  // A key of many rows points to a group instead.
  static constexpr std::uint32_t kGroupFlag = 0x80000000u;
  struct Slot {
    std::uint32_t tag = 0;    // the hash's upper half
    std::uint32_t row = kEmpty;  // the row, or kGroupFlag | its group; kEmpty: free
    std::uint64_t pos = 0;      // where the (first) row's line starts
  };
  struct Group {
    std::uint32_t first;   // where the group starts in `order`
    std::uint32_t count;  // rows in the group
  };

  std::size_t w = 0;  // the left width this plan is for (capped at n_)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leftEqual;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rightEqual;
  std::vector<std::uint32_t> leftKey;
  std::vector<std::uint32_t> rightKey;
  std::size_t rightMinWidth = 0;  // narrower right rows lack a compared value
  std::vector<std::uint32_t> leftKept;  // left positions below w kept
  std::vector<char> rightRemoved;         // right positions removed

  // The index: right rows grouped by key, in row order within a group.
  platform::BigVector<Slot> slots;
  std::uint64_t slotCount = 0;
  // Where a hash's probe starts (from its lower half, as the tag is the
  // upper), and the slot after i.
  std::uint64_t ProbeStart(std::uint64_t h) const { return ((h & 0xFFFFFFFFu) * slotCount) >> 32; }
  std::uint64_t NextSlot(std::uint64_t i) const { return i + 1 == slotCount ? 0 : i + 1; }
  std::vector<Group> groups;
  platform::BigVector<std::uint32_t> order;

  std::span<const std::uint32_t> GroupRows(const Slot& slot) const {
    if (!(slot.row & kGroupFlag)) return {&slot.row, 1};
    const Group& g = groups[slot.row & ~kGroupFlag];
    return {order.data() + g.first, g.count};
  }
  std::uint32_t FirstRow(const Slot& slot) const {
    return slot.row & kGroupFlag ? order[groups[slot.row & ~kGroupFlag].first] : slot.row;
  }

  std::uint64_t KeyHash(Values row, const std::vector<std::uint32_t>& positions) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::uint32_t p : positions) h = HashValue(h, row[p]);
    return Mix(h);
  }
};

// Each later position of a repeated name paired with the name's first
// position, by first, then second. Agreeing at every pair of a name's
// positions is agreeing with its first one, and a row reaches every position
// of a name exactly when it reaches the last; so the join is the same as with
// every pair, while the pairs (and the time to find them) grow only linearly
// with the columns, also for wide headers and long join chains.
std::vector<oszloppar> FindPairs(const std::vector<std::string>& columns) {
  std::unordered_map<std::string_view, std::int32_t> first;
  first.reserve(columns.size());
  std::vector<oszloppar> pairs;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const auto [it, fresh] = first.try_emplace(columns[j], static_cast<std::int32_t>(j));
    if (!fresh) pairs.push_back({it->second, static_cast<std::int32_t>(j)});
  }
  std::sort(pairs.begin(), pairs.end(), [](const oszloppar& a, const oszloppar& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return pairs;
}

JoinStep::JoinStep(const std::vector<std::string>& leftColumns, const egyrel& right) : right_(right) {
  if (right.rows.size() >= Plan::kGroupFlag) throw std::length_error("too many rows to index");
  std::vector<std::string> all(leftColumns);
  all.insert(all.end(), right.columns.begin(), right.columns.end());
  n_ = all.size();
  if (n_ > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("too many columns");
  pairs_ = FindPairs(all);
  removed_.assign(n_, 0);
  for (const oszloppar& p : pairs_) removed_[static_cast<std::size_t>(p.second)] = 1;
  for (std::size_t i = 0; i < n_; ++i)
    if (!removed_[i]) columns_.push_back(std::move(all[i]));
  if (pairs_.empty()) {
    allRows_.resize(right.rows.size());
    for (std::uint32_t i = 0; i < allRows_.size(); ++i) allRows_[i] = i;
  } else {
    // Plans are made for the widths that occur, and only those take room.
    plans_.reserve(1);
  }
}

JoinStep::~JoinStep() = default;

const JoinStep::Plan& JoinStep::PlanFor(std::size_t width) {
  const std::size_t w = std::min(width, n_);
  if (w < plans_.size() && plans_[w]) return *plans_[w];
  auto t = std::make_unique<Plan>();
  t->w = w;
  const auto u = [](std::size_t x) { return static_cast<std::uint32_t>(x); };
  for (const oszloppar& p : pairs_) {
    const auto f = static_cast<std::size_t>(p.first), s = static_cast<std::size_t>(p.second);
    if (s < w) {
      t->leftEqual.emplace_back(u(f), u(s));
    } else if (f < w) {
      const std::uint32_t k = u(s - w);
      auto it = std::find(t->rightKey.begin(), t->rightKey.end(), k);
      if (it == t->rightKey.end()) {
        t->leftKey.push_back(u(f));
        t->rightKey.push_back(k);
      } else {
        // Two left values compared with one right value must agree themselves.
        t->leftEqual.emplace_back(t->leftKey[static_cast<std::size_t>(it - t->rightKey.begin())], u(f));
      }
      t->rightMinWidth = std::max(t->rightMinWidth, s - w + 1);
    } else {
      t->rightEqual.emplace_back(u(f - w), u(s - w));
      t->rightMinWidth = std::max(t->rightMinWidth, s - w + 1);
    }
  }
  for (std::size_t p = 0; p < w; ++p)
    if (!removed_[p]) t->leftKept.push_back(u(p));
  t->rightRemoved.assign(removed_.begin() + static_cast<std::ptrdiff_t>(w), removed_.end());

  // Index the right rows that can join at all: wide enough, and agreeing
  // within themselves.
  const Rows& rows = right_.rows;
  std::vector<bool> usable(rows.size(), false);
  std::size_t selected = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Values row = RightRow(static_cast<std::uint32_t>(r));
    if (row.size() < t->rightMinWidth) continue;
    bool ok = true;
    for (auto [a, b] : t->rightEqual)
      if (row[a] != row[b]) {
        ok = false;
        break;
      }
    if (ok) {
      usable[r] = true;
      ++selected;
    }
  }
  if (t->rightKey.empty()) {
    t->order.reserve(selected);
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (usable[r]) t->order.push_back(static_cast<std::uint32_t>(r));
  } else {
    t->slotCount = std::max<std::size_t>(16, selected + selected / 2);
    t->slots.assign(t->slotCount, {});
    // Rows are hashed a few rows ahead of their insertion, so that their
    // slots are asked for before they are needed.
    constexpr std::size_t kAhead = 16;
    struct Pending {
      std::uint32_t row;
      std::uint64_t hash;
    };
    Pending ring[kAhead];
    std::size_t start = 0, db = 0, next = 0;
    const auto fill = [&] {
      for (; db < kAhead && next < rows.size(); ++next) {
        if (!usable[next]) continue;
        const auto r = static_cast<std::uint32_t>(next);
        const std::uint64_t h = t->KeyHash(RightRow(r), t->rightKey);
        __builtin_prefetch(&t->slots[t->ProbeStart(h)]);
        ring[(start + db++) % kAhead] = {r, h};
      }
    };
    // The group of each row that joined an earlier row's key; made only
    // when some key has more than one row.
    platform::BigVector<std::uint32_t> groupOf;
    std::vector<std::string_view> rowValues;
    for (fill(); db > 0; fill()) {
      const Pending v = ring[start];
      start = (start + 1) % kAhead;
      --db;
      const auto tag = static_cast<std::uint32_t>(v.hash >> 32);
      for (std::uint64_t i = t->ProbeStart(v.hash);; i = t->NextSlot(i)) {
        Plan::Slot& slot = t->slots[i];
        if (slot.row == kEmpty) {
          slot = {tag, v.row, rows.LineStart(v.row)};
          break;
        }
        if (slot.tag != tag) continue;
        rowValues.clear();
        rows.AppendValues(v.row, rowValues);
        // While the table is built, a group's `first` holds its first row.
        const std::uint32_t firstRow = slot.row & Plan::kGroupFlag ? t->groups[slot.row & ~Plan::kGroupFlag].first : slot.row;
        if (!SameKey(rowValues, t->rightKey, RightRow(firstRow), t->rightKey)) continue;
        if (!(slot.row & Plan::kGroupFlag)) {
          if (t->groups.size() + 1 >= Plan::kGroupFlag) throw std::length_error("too many groups");
          if (groupOf.empty()) groupOf.assign(rows.size(), kEmpty);
          slot.row = Plan::kGroupFlag | static_cast<std::uint32_t>(t->groups.size());
          t->groups.push_back({firstRow, 1});
        }
        const std::uint32_t g = slot.row & ~Plan::kGroupFlag;
        ++t->groups[g].count;
        groupOf[v.row] = g;
        break;
      }
    }
    // Lay the groups out: each group's first row, then the rows that joined
    // it, in row order.
    std::vector<std::uint32_t> position(t->groups.size());
    std::uint32_t all = 0;
    for (std::size_t g = 0; g < t->groups.size(); ++g) {
      position[g] = t->groups[g].first;  // the first row, for a moment
      t->groups[g].first = all;
      all += t->groups[g].count;
    }
    t->order.resize(all);
    for (std::size_t g = 0; g < t->groups.size(); ++g) {
      t->order[t->groups[g].first] = position[g];
      position[g] = t->groups[g].first + 1;
    }
    for (std::size_t r = 0; r < groupOf.size(); ++r)
      if (groupOf[r] != kEmpty) t->order[position[groupOf[r]]++] = static_cast<std::uint32_t>(r);
  }

  if (plans_.size() <= w) plans_.resize(w + 1);
  plans_[w] = std::move(t);
  return *plans_[w];
}

JoinStep::Lookup JoinStep::Prepare(Values left) {
  if (pairs_.empty()) return {};
  const Plan& t = PlanFor(left.size());
  if (t.rightKey.empty()) return {&t, 0};
  return {&t, t.KeyHash(left, t.leftKey)};
}

namespace {

// The first slot on the lookup's probe whose tag matches, or null.
const JoinStep::Plan::Slot* FirstTagMatch(const JoinStep::Lookup& k) {
  const JoinStep::Plan& t = *k.plan;
  const auto tag = static_cast<std::uint32_t>(k.hash >> 32);
  for (std::uint64_t i = t.ProbeStart(k.hash);; i = t.NextSlot(i)) {
    const JoinStep::Plan::Slot& slot = t.slots[i];
    if (slot.row == kEmpty) return nullptr;
    if (slot.tag == tag) return &slot;
  }
}

}  // namespace

void JoinStep::Prefetch(const Lookup& k, int stage) const {
  if (k.plan == nullptr || k.plan->rightKey.empty()) return;
  if (stage == 1) {
    __builtin_prefetch(&k.plan->slots[k.plan->ProbeStart(k.hash)]);
    return;
  }
  const Plan::Slot* slot = FirstTagMatch(k);
  if (slot != nullptr) right_.rows.PrefetchLineAt(slot->pos);
}

JoinStep::Match JoinStep::Matches(Values left, const Lookup& k) {
  if (pairs_.empty()) return {nullptr, allRows_};
  const Plan& t = *k.plan;
  for (auto [a, b] : t.leftEqual)
    if (left[a] != left[b]) return {&t, {}};
  if (t.rightKey.empty()) return {&t, t.order};
  const auto tag = static_cast<std::uint32_t>(k.hash >> 32);
  for (std::uint64_t i = t.ProbeStart(k.hash);; i = t.NextSlot(i)) {
    const Plan::Slot& slot = t.slots[i];
    if (slot.row == kEmpty) return {&t, {}};
    if (slot.tag == tag && SameKey(left, t.leftKey, RightRow(t.FirstRow(slot), slot.pos), t.rightKey))
      return {&t, t.GroupRows(slot)};
  }
}

Values JoinStep::RightRow(std::uint32_t j, std::uint64_t pos) {
  if (j != rightRowNumber_) {
    rightRow_.clear();
    if (right_.rows.HeldAsLines())
      right_.rows.AppendValuesAt(pos, rightRow_);
    else
      right_.rows.AppendValues(j, rightRow_);
    rightRowNumber_ = j;
  }
  return rightRow_;
}

Values JoinStep::RightRow(std::uint32_t j) {
  if (j != rightRowNumber_) {
    rightRow_.clear();
    right_.rows.AppendValues(j, rightRow_);
    rightRowNumber_ = j;
  }
  return rightRow_;
}

Values JoinStep::Assemble(const Plan* plan, Values left, std::uint32_t j, std::vector<std::string_view>& keep) {
  Values right = RightRow(j);
  if (keep.size() < left.size() + right.size()) keep.resize(left.size() + right.size());
  std::string_view* out = keep.data();
  if (plan == nullptr || left.size() > plan->w) {
    // No pair reaches past the left row: nothing of the right row goes.
    if (plan == nullptr) {
      out = std::copy(left.begin(), left.end(), out);
    } else {
      for (std::uint32_t p : plan->leftKept) *out++ = left[p];
      out = std::copy(left.begin() + static_cast<std::ptrdiff_t>(plan->w), left.end(), out);
    }
    out = std::copy(right.begin(), right.end(), out);
  } else {
    for (std::uint32_t p : plan->leftKept) *out++ = left[p];
    const std::size_t m = plan->rightRemoved.size();
    for (std::size_t q = 0; q < right.size(); ++q)
      if (q >= m || !plan->rightRemoved[q]) *out++ = right[q];
  }
  return {keep.data(), static_cast<std::size_t>(out - keep.data())};
}
