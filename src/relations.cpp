#include "relations.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "join_step.h"
#include "platform.h"

// ---------------------------------------------------------------- rows

std::string_view Rows::Own(std::string_view v) {
  if (!chunk_.p || chunk_.p->capacity() - chunk_.p->size() < v.size()) {
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(std::max<std::size_t>(v.size(), 4096));
    kept_.push_back(fresh);
    chunk_.p = std::move(fresh);
  }
  // The chunk never grows past its reserve, so earlier views stay valid.
  std::string& f = *chunk_.p;
  const std::size_t pos = f.size();
  f.append(v);
  return {f.data() + pos, v.size()};
}

void Rows::push_back(Values row) {
  if (asLines_) Flatten();
  for (std::string_view v : row) values_.push_back(Own(v));
  starts_.push_back(values_.size());
}

void Rows::push_back(const std::vector<std::string>& row) {
  if (asLines_) Flatten();
  for (const std::string& v : row) values_.push_back(Own(v));
  starts_.push_back(values_.size());
}

void Rows::AppendValues(std::size_t i, std::vector<std::string_view>& out) const {
  if (!asLines_) {
    out.insert(out.end(), values_.begin() + static_cast<std::ptrdiff_t>(starts_[i]),
              values_.begin() + static_cast<std::ptrdiff_t>(starts_[i + 1]));
    return;
  }
  AppendValuesAt(LineStart(i), out);
}

void Rows::AppendValuesAt(std::uint64_t pos, std::vector<std::string_view>& out) const {
  const char* const row = file_.data() + pos;
  const char* const end = file_.data() + file_.size();
  const char* start = row;
  // The line ends at q (its line feed, or the end of the file). A carriage
  // return before the line feed belongs to the line end; what follows the
  // last comma is a value only when it is not empty.
  const auto endLine = [&](const char* q) {
    if (q != end && q > row && q[-1] == '\r') --q;
    if (q > start) out.push_back(CutWS({start, static_cast<std::size_t>(q - start)}));
  };
#ifdef __SSE2__
  // Sixteen bytes at a time: one mask of the commas and line feeds among
  // them, whose set bits are taken in order.
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n');
  for (const char* p = row;; p += 16) {
    const bool full = end - p >= 16;
    unsigned m = 0;
    if (full) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, comma), _mm_cmpeq_epi8(x, lf))));
    } else {
      for (int k = 0; p + k < end; ++k)
        if (p[k] == ',' || p[k] == '\n') m |= 1u << k;
    }
    for (; m != 0; m &= m - 1) {
      const char* q = p + __builtin_ctz(m);
      if (*q == '\n') return endLine(q);
      out.push_back(CutWS({start, static_cast<std::size_t>(q - start)}));
      start = q + 1;
    }
    if (!full) return endLine(end);
  }
#else
  const char* q = row;
  for (; q != end && *q != '\n'; ++q) {
    if (*q != ',') continue;
    out.push_back(CutWS({start, static_cast<std::size_t>(q - start)}));
    start = q + 1;
  }
  endLine(q);
#endif
}

void Rows::Flatten() {
  std::vector<std::string_view> values;
  std::vector<std::size_t> starts{0};
  starts.reserve(lines_.size() + 1);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    AppendValues(i, values);
    starts.push_back(values.size());
  }
  values_ = std::move(values);
  starts_ = std::move(starts);
  lines_ = {};
  highStarts_ = {};
  asLines_ = false;
}

bool operator==(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Rows::Row x = a[i], y = b[i];
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

void Rows::KeepAlive(std::shared_ptr<const void> keep) {
  if (!keep || std::find(kept_.begin(), kept_.end(), keep) != kept_.end()) return;
  kept_.push_back(std::move(keep));
}

void Rows::KeepAliveAllOf(const Rows& other) {
  if (&other == this) return;
  for (const auto& t : other.kept_) KeepAlive(t);
}

void Rows::SetValue(std::size_t row, std::size_t column, std::string_view v) {
  if (asLines_) Flatten();
  values_[starts_[row] + column] = Own(v);
}

// ---------------------------------------------------------------- loading

namespace {

// Cuts `s` into pieces, each ended by a separator; what follows the last
// separator is a piece only when it is not empty. Every piece is trimmed.
template <class IsSeparator, class F>
void SplitPieces(std::string_view s, IsSeparator isSeparator, F&& store) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isSeparator(s[i])) {
      store(CutWS(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (start < s.size()) store(CutWS(s.substr(start)));
}

// The lines of a relation file: a line ends at a line feed, and a carriage
// return directly before it belongs to the line end.
class LineReader {
 public:
  explicit LineReader(std::string_view s) : s_(s) {}
  bool Next(std::string_view& row) {
    if (pos_ >= s_.size()) return false;
    const char* start = s_.data() + pos_;
    const void* lf = std::memchr(start, '\n', s_.size() - pos_);
    std::size_t length;
    if (lf == nullptr) {
      length = s_.size() - pos_;
      pos_ = s_.size();
    } else {
      length = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      pos_ += length + 1;
      if (length > 0 && start[length - 1] == '\r') --length;
    }
    row = {start, length};
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool Relacio::Feltolt(const char* path) {
  auto bytes = std::make_shared<std::string>();
  if (!platform::ReadWholeFile(path, *bytes)) return false;
  LoadBytes(std::move(bytes));
  return true;
}

void Relacio::LoadBytes(std::shared_ptr<const std::string> bytes) {
  source = std::move(bytes);
  std::string_view s = *source;
  // A byte order mark that an editor put before the first line is no part of
  // its name or values.
  if (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());

  LineReader reader(s);
  std::string_view row;
  while (reader.Next(row)) {
    if (row.empty() || row.back() != ')') continue;
    if (row.substr(0, 5) == "join(") {
      SplitPieces(row.substr(5), [](char c) { return c == ',' || c == ')'; },
              [this](std::string_view name) { joinList.emplace_back(name); });
      continue;
    }
    egyrel rel;
    const auto paren = row.find('(');
    std::size_t columnsStart = 0;
    if (paren != std::string_view::npos) {
      rel.name = CutWS(row.substr(0, paren));
      columnsStart = paren + 1;
    }
    SplitPieces(row.substr(columnsStart, row.size() - 1 - columnsStart), [](char c) { return c == ','; },
            [&rel](std::string_view name) { rel.columns.emplace_back(name); });
    // Tuple lines are kept as where they start; their values are cut out
    // when they are read.
    rel.rows.KeepAlive(source);
    rel.rows.HoldLinesOf(*source);
    while (reader.Next(row) && !row.empty())
      rel.rows.AddLine(static_cast<std::uint64_t>(row.data() - source->data()));
    relations.push_back(std::move(rel));
  }
}

// ---------------------------------------------------------------- joining

Chain::Chain() = default;
Chain::Chain(Chain&&) noexcept = default;
Chain& Chain::operator=(Chain&&) noexcept = default;
Chain::~Chain() = default;

Chain Relacio::ResolveChain() const {
  // The first relation of each name, as a scan in file order would find it.
  std::unordered_map<std::string_view, const egyrel*> first;
  first.reserve(relations.size());
  for (const egyrel& r : relations) first.emplace(r.name, &r);

  Chain chain;
  for (std::size_t i = 0; i < joinList.size(); ++i) {
    auto it = first.find(joinList[i]);
    if (it == first.end()) continue;
    if (i == 0) {
      chain.first_ = it->second;
      chain.name_ = it->second->name;
      chain.columns_ = it->second->columns;
      continue;
    }
    // Joined onto what came before, even when that is the empty relation.
    chain.steps_.push_back(std::make_unique<JoinStep>(chain.columns_, *it->second));
    // Only the chain keeps the column list: a long chain holds one, not one a step.
    chain.columns_ = chain.steps_.back()->TakeColumns();
    chain.name_.clear();
  }
  return chain;
}

void Chain::WalkWith(void (*f)(void*, Values), void* ctx) {
  if (first_ == nullptr) return;  // the chain starts from the empty relation
  const Rows& firstRows = first_->rows;
  const std::size_t n = steps_.size();
  std::vector<std::string_view> row;
  if (n == 0) {
    for (std::size_t i = 0; i < firstRows.size(); ++i) {
      row.clear();
      firstRows.AppendValues(i, row);
      f(ctx, row);
    }
    return;
  }
  // One level per join step, walked depth first so that rows come out in
  // the order of the left-major product at every step.
  struct Level {
    Values left;
    JoinStep::Match match{nullptr, {}};
    std::size_t next = 0;
    std::vector<std::string_view> row;
  };
  std::vector<Level> levels(n);
  // The first relation's rows are cut and hashed a few rows ahead, so that
  // the first index can be asked for what they will read before they need it.
  constexpr std::size_t kRing = 32, kSlotAhead = 20, kLineAhead = 8;
  struct Prefetch {
    std::vector<std::string_view> row;
    JoinStep::Lookup lookup;
  };
  std::vector<Prefetch> ring(kRing);
  JoinStep& first = *steps_[0];
  const std::size_t m = firstRows.size();
  const auto prepare = [&](std::size_t j) {
    Prefetch& e = ring[j % kRing];
    e.row.clear();
    firstRows.AppendValues(j, e.row);
    e.lookup = first.Prepare(e.row);
    first.Prefetch(e.lookup, 1);
  };
  for (std::size_t j = 0; j < std::min(m, kSlotAhead); ++j) prepare(j);
  for (std::size_t i = 0; i < m; ++i) {
    if (i + kSlotAhead < m) prepare(i + kSlotAhead);
    if (i + kLineAhead < m) first.Prefetch(ring[(i + kLineAhead) % kRing].lookup, 2);
    Prefetch& current = ring[i % kRing];
    row.swap(current.row);
    levels[0].left = row;
    levels[0].match = first.Matches(levels[0].left, current.lookup);
    levels[0].next = 0;
    std::size_t k = 0;
    for (;;) {
      Level& level = levels[k];
      if (level.next == level.match.rows.size()) {
        if (k == 0) break;
        --k;
        continue;
      }
      // Within a group of many right rows, their scattered lines are asked
      // for a few rows ahead too.
      const std::span<const std::uint32_t> group = level.match.rows;
      if (level.next + 8 < group.size()) steps_[k]->right().rows.PrefetchLinePosition(group[level.next + 8]);
      if (level.next + 3 < group.size()) steps_[k]->right().rows.PrefetchRowLine(group[level.next + 3]);
      const Values assembled = steps_[k]->Assemble(level.match.plan, level.left, group[level.next++], level.row);
      if (k + 1 == n) {
        f(ctx, assembled);
        continue;
      }
      Level& next = levels[k + 1];
      next.left = assembled;
      next.match = steps_[k + 1]->Matches(next.left);
      next.next = 0;
      ++k;
    }
  }
}

egyrel Chain::Collect() {
  egyrel result;
  result.name = name_;
  result.columns = columns_;
  // The joined rows refer to the bytes of the rows they came from.
  if (first_ != nullptr) result.rows.KeepAliveAllOf(first_->rows);
  for (const auto& l : steps_) result.rows.KeepAliveAllOf(l->right().rows);
  Walk([&result](Values row) { result.rows.AppendViews(row); });
  return result;
}

egyrel Relacio::Join() const { return ResolveChain().Collect(); }

egyrel Relacio::join(const egyrel& left, const egyrel& right) const {
  Chain chain;
  chain.first_ = &left;
  chain.steps_.push_back(std::make_unique<JoinStep>(left.columns, right));
  chain.columns_ = chain.steps_.back()->TakeColumns();
  return chain.Collect();
}
