/*
 * Switches a relation's rows between two forms and reads both. Rows held as lines are only a byte
 * range of the file, and asking for one by number first builds a table of line starts under a
 * shared mutex. Each call that changes a value or appends a row flattens such rows first. In the
 * flat form row i is values[starts[i]] up to values[starts[i + 1]], so an append adds the values
 * and then closes the row with a new end in starts.
 */
#include "relation/rows.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "parallel/workers.h"

namespace {

// Guards the one-time lookup of where each line starts, which const readers
// of the same rows may ask for at once.
std::mutex g_lineStartsMutex;

}  // namespace

Rows::Rows(const Rows& other)
    : asLines_(other.asLines_),
      widthCount_(other.widthCount_),
      file_(other.file_),
      blockStart_(other.blockStart_),
      blockEnd_(other.blockEnd_),
      count_(other.count_),
      keeper_(other.keeper_) {
  std::copy(std::begin(other.widths_), std::end(other.widths_), std::begin(widths_));
  if (!other.flat_) return;
  const std::lock_guard<std::mutex> lock(g_lineStartsMutex);
  // The copied views still point into the source's chunks; the copied `kept` list shares ownership
  // of those, so they outlive the source.
  flat_ = std::make_unique<Flat>(*other.flat_);
  // A copy writes into storage of its own, so two copies never share bytes they change.
  flat_->chunk.reset();
}

Rows& Rows::operator=(const Rows& other) {
  if (this != &other) *this = Rows(other);
  return *this;
}

Rows::~Rows() = default;

Rows::Flat& Rows::flat() {
  if (!flat_) flat_ = std::make_unique<Flat>();
  return *flat_;
}

std::string_view Rows::Own(std::string_view v) {
  Flat& f = flat();
  // A value is never split over two chunks: with 6 of 4096 bytes left, a value of 10 starts a
  // fresh chunk and the 6 stay unused. A value longer than kChunkBytes gets a chunk of at least
  // its own size.
  if (!f.chunk || f.chunk->capacity() - f.chunk->size() < v.size()) {
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(std::max(v.size(), kChunkBytes));
    f.kept.push_back(fresh);
    f.chunk = std::move(fresh);
  }
  // The chunk never grows past its reserve, so earlier views stay valid.
  std::string& chunk = *f.chunk;
  const std::size_t pos = chunk.size();
  chunk.append(v);
  return {chunk.data() + pos, v.size()};
}

void Rows::push_back(Values row) {
  if (asLines_) Flatten();
  Flat& f = flat();
  for (std::string_view v : row) f.values.push_back(Own(v));
  // A row without values still adds an entry here, so it counts in size().
  f.starts.push_back(f.values.size());
}

void Rows::push_back(const std::vector<std::string>& row) {
  if (asLines_) Flatten();
  Flat& f = flat();
  for (const std::string& v : row) f.values.push_back(Own(v));
  f.starts.push_back(f.values.size());
}

// `row` must not point into this object's own values array, which may move as it grows.
void Rows::AppendViews(Values row) {
  if (asLines_) Flatten();
  Flat& f = flat();
  f.values.insert(f.values.end(), row.begin(), row.end());
  f.starts.push_back(f.values.size());
}

const std::vector<std::uint64_t>& Rows::LineStarts() const {
  const std::lock_guard<std::mutex> lock(g_lineStartsMutex);
  if (!flat_) flat_ = std::make_unique<Flat>();
  std::vector<std::uint64_t>& starts = flat_->lineStarts;
  // The size doubles as the mark that the table is built, so `count_` must be the exact number of
  // lines in the block.
  if (starts.size() != count_) {
    starts.clear();
    starts.reserve(count_);
    for (RowRef r = blockStart_; r < blockEnd_; r = NextRef(r)) starts.push_back(r);
  }
  return starts;
}

std::uint64_t Rows::LineStart(std::size_t i) const { return asLines_ ? LineStarts()[i] : 0; }

void Rows::AppendValues(std::size_t i, std::vector<std::string_view>& out) const {
  if (asLines_) {
    AppendRow(LineStarts()[i], out);
    return;
  }
  AppendFlat(i, out);
}

RowRef Rows::NextRef(RowRef ref) const {
  if (!asLines_) return ref + 1;
  const void* lf = std::memchr(file_.data() + ref, '\n', file_.size() - ref);
  return lf ? static_cast<RowRef>(static_cast<const char*>(lf) - file_.data()) + 1 : file_.size();
}

// Rounds any byte offset up to a line start, so stretches that share a border offset split the
// rows with none lost or doubled. The search begins one byte early so that a line start maps to
// itself: in "a,b\nc\n", 1 gives 4, and 4 gives 4 too.
RowRef Rows::RefFrom(std::uint64_t at) const {
  if (!asLines_) return std::min<RowRef>(at, size());
  if (at <= blockStart_) return blockStart_;
  if (at >= blockEnd_) return blockEnd_;
  // A line starts just after a line feed.
  const void* lf = std::memchr(file_.data() + at - 1, '\n', blockEnd_ - (at - 1));
  return lf ? static_cast<RowRef>(static_cast<const char*>(lf) - file_.data()) + 1 : blockEnd_;
}

bool Rows::Widths(std::size_t most, std::vector<std::size_t>& out) const {
  out.clear();
  if (asLines_) {
    if (widthCount_ == kNoWidths || widthCount_ > most) return false;
    out.assign(widths_, widths_ + widthCount_);
    return true;
  }
  // Without flat storage the 1 keeps the loop from running: no rows, no widths, and the answer is
  // true.
  for (std::size_t i = 0; i + 1 < (flat_ ? flat_->starts.size() : 1); ++i) {
    const std::size_t w = flat_->starts[i + 1] - flat_->starts[i];
    const auto at = std::lower_bound(out.begin(), out.end(), w);
    if (at != out.end() && *at == w) continue;
    if (out.size() == most) return false;
    out.insert(at, w);
  }
  return true;
}

namespace {

// Adds width `w` to the ascending `widths`; false when that makes more than `most`.
bool AddWidth(std::vector<std::size_t>& widths, std::size_t w, std::size_t most) {
  const auto at = std::lower_bound(widths.begin(), widths.end(), w);
  if (at != widths.end() && *at == w) return true;
  if (widths.size() == most) return false;
  widths.insert(at, w);
  return true;
}

}  // namespace

bool Rows::CountWidths(std::size_t most, std::vector<std::size_t>& out, Workers& workers) const {
  if (Widths(most, out)) return true;
  // For flat rows, or lines whose widths were kept, the false from Widths() already means more
  // than `most`. Otherwise it left `out` empty for the merge below.
  if (!asLines_ || widthCount_ != kNoWidths) return false;
  // Stretches of the block's lines, a thread each; each stops at the first
  // width past `most`, and so do the others soon after.
  constexpr std::uint64_t kStretch = std::uint64_t{1} << 20;
  const std::size_t stretches = static_cast<std::size_t>((blockEnd_ - blockStart_) / kStretch + 1);
  std::vector<std::vector<std::size_t>> found(stretches);
  std::atomic<bool> over{false};
  workers.ForEach(stretches, [&](std::size_t k, unsigned) {
    const RowRef to = RefFrom(blockStart_ + (k + 1) * kStretch);
    LineReader reader(file_, RefFrom(blockStart_ + k * kStretch), 0);
    std::string_view line;
    LineShape shape;
    // The flag only saves work, so a relaxed load is enough: seeing it late costs a few more
    // lines.
    while (!over.load(std::memory_order_relaxed) && reader.Position() < to && reader.Next(line, shape))
      if (!AddWidth(found[k], ValueCount(line, shape), most)) over = true;
  });
  if (over) return false;
  // Stretches that each stay within `most` can exceed it together: {2} and {3} with `most` 1 give
  // false.
  for (const std::vector<std::size_t>& widths : found)
    for (const std::size_t w : widths)
      if (!AddWidth(out, w, most)) return false;
  return true;
}

void Rows::HoldBlock(std::shared_ptr<const void> keeper, std::string_view file, std::uint64_t start, std::uint64_t end,
                     std::size_t count, const std::vector<std::size_t>* widths) {
  if (asLines_ || size() != 0) return;
  asLines_ = true;
  keeper_ = std::move(keeper);
  file_ = file;
  blockStart_ = start;
  blockEnd_ = end;
  count_ = count;
  widthCount_ = kNoWidths;
  // Widths that do not fit the small fixed array stay marked as not counted, which leaves them to
  // CountWidths().
  if (widths != nullptr && widths->size() <= kWidthsKept &&
      std::all_of(widths->begin(), widths->end(), [](std::size_t w) { return w <= UINT32_MAX; })) {
    widthCount_ = static_cast<std::uint8_t>(widths->size());
    for (std::size_t i = 0; i < widths->size(); ++i) widths_[i] = static_cast<std::uint32_t>((*widths)[i]);
  }
}

// Refs taken before this are void afterwards: they were byte offsets, and flat rows go by number.
// The values remain views of the file, so its keeper must move into the new rows before they
// replace these.
void Rows::Flatten() {
  Rows flat;
  std::vector<std::string_view> row;
  // Tests for less, not for equality: after a last line without a line feed, AppendRow returns the
  // file size plus one.
  for (RowRef r = blockStart_; r < blockEnd_;) {
    row.clear();
    r = AppendRow(r, row);
    flat.AppendViews(row);
  }
  flat.KeepAlive(keeper_);
  *this = std::move(flat);
}

void Rows::SetValue(std::size_t row, std::size_t column, std::string_view v) {
  if (asLines_) Flatten();
  Flat& f = flat();
  // `column` must be below the row's width; with starts {0, 3, 5}, row 1 column 1 is values[4].
  // The old bytes stay in their chunk.
  f.values[f.starts[row] + column] = Own(v);
}

void Rows::KeepAlive(std::shared_ptr<const void> bytes) {
  if (!bytes || bytes == keeper_) return;
  Flat& f = flat();
  if (std::find(f.kept.begin(), f.kept.end(), bytes) != f.kept.end()) return;
  f.kept.push_back(std::move(bytes));
}

// Covers what `other` holds at this moment, its own chunks included; a chunk it starts later needs
// another call.
void Rows::KeepAliveAllOf(const Rows& other) {
  if (&other == this) return;
  KeepAlive(other.keeper_);
  if (other.flat_)
    for (const auto& k : other.flat_->kept) KeepAlive(k);
}
