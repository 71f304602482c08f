// The loader: the relation file's relations and join lines into the database.
//
// The file is read in two passes. The first, on every thread, cuts the file
// into stretches of whole lines and finds in each the lines that need a look
// of their own: empty lines, lines that end in ")" or in a blank, lines with
// a tab, and the first line of each run of rows of one width. The second, on
// one thread, walks those lines in file order as a single reader would, and
// takes each run of ordinary rows in between in one step: a relation's rows
// are only counted and their block of lines noted, never copied. Lines
// between relations are few and are read one by one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "load/load_warnings.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "relation/text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kJoinLineStart = "join(";
// A stretch of the first pass holds about this many bytes at least, and
// there are a few stretches a thread, so that threads stay busy to the end.
constexpr std::size_t kMinStretchBytes = std::size_t{1} << 20;
constexpr std::size_t kStretchesPerThread = 8;
// Distinct row widths noted for a relation; with more, its joins plan for
// each width when they meet it.
constexpr std::size_t kWidthsNoted = 2;

// Between relations only a line that ends in ")" counts; the rest is skipped.
bool EndsInParen(std::string_view line) { return !line.empty() && line.back() == ')'; }

// The names of a join line, in line order: every "," and ")" after "join("
// ends one, the final ")" too.
void CutJoinNames(std::string_view line, std::vector<std::string_view>& names) {
  const std::string_view listed = line.substr(kJoinLineStart.size());
  CutPieces<Separators::kCommaAndParen>(listed.data(), listed.data() + listed.size(), names);
}

// The name and column names of a header line: the name runs to the first
// "(", the columns from there to just before the final ")".
std::string_view CutHeaderLine(std::string_view line, std::vector<std::string_view>& columns) {
  const std::size_t paren = line.find('(');
  std::string_view name;
  std::size_t columnsStart = 0;
  if (paren != std::string_view::npos) {
    name = CutWS(line.substr(0, paren));
    columnsStart = paren + 1;
  }
  CutValues(line.substr(columnsStart, line.size() - 1 - columnsStart), columns);
  return name;
}

// A line that may mean something other than an ordinary row: it may end a
// relation, start one, or draw a warning of its own.
bool NeedsOwnLook(std::string_view line, const LineShape& shape) {
  if (line.empty() || shape.tab) return true;
  const char last = line.back();
  return last == ')' || last == ' ' || last == '\r';
}

// A line of the first pass that the second looks at: a line that needs a
// look of its own, or the first of a run of ordinary rows of one width.
struct Mark {
  std::uint64_t pos = 0;  // where the line starts in the file
  std::size_t line = 0;   // its number within the stretch, from 0
  std::size_t width = 0;  // its values, as a tuple line
  bool ownLook = false;   // false: it starts a run of ordinary rows of this width
};

// One stretch of whole lines and what the first pass found in it. A stretch
// where lines that need a look of their own are most lines (many small
// relations) notes none: the second pass reads all its lines, and the marks
// cost no memory a line.
struct Stretch {
  std::uint64_t start = 0, end = 0;
  std::size_t lines = 0;
  bool dense = false;
  bool crLf = false;  // a line of the stretch ends in CR LF
  std::vector<Mark> marks;
  // The header lines of the stretch and whether it ends inside a relation,
  // for each place a reader may be in at its start: [0] between relations,
  // [1] inside one. The relations are counted before they are stored, so
  // that their list is made once at its size: grown by doubling, it would
  // leave the memory of every smaller list behind.
  std::size_t headers[2] = {0, 0};
  bool endsInside[2] = {false, true};
};

// One line as the reader's place sees it: a header line starts a relation,
// an empty line ends one.
void Follow(std::string_view line, bool& inside, std::size_t& headers) {
  if (inside) {
    inside = !line.empty();
  } else if (EndsInParen(line) && !line.starts_with(kJoinLineStart)) {
    ++headers;
    inside = true;
  }
}
// A stretch is dense once it has this many marks and more than one for
// every kDenseBytes bytes scanned.
constexpr std::size_t kDenseMarks = 4096;
constexpr std::uint64_t kDenseBytes = 64;

void ScanStretch(std::string_view file, Stretch& s, const platform::InputBytes* letGo) {
  LineReader reader(file.substr(0, s.end), s.start, 0);
  platform::LetGoBehind behind(letGo, s.start);
  std::string_view line;
  LineShape shape;
  bool inRun = false;
  std::size_t runWidth = 0;
  std::size_t n = 0;  // counted here, not in the stretch, which neighbours another thread's
  for (; reader.Next(line, shape); ++n) {
    const auto pos = static_cast<std::uint64_t>(line.data() - file.data());
    behind.At(pos);
    const std::size_t width = ValueCount(line, shape);
    // The next line starts two bytes after the text only past a CR LF.
    s.crLf |= reader.Position() == pos + line.size() + 2;
    Follow(line, s.endsInside[0], s.headers[0]);
    Follow(line, s.endsInside[1], s.headers[1]);
    if (s.dense) continue;
    if (NeedsOwnLook(line, shape)) {
      s.marks.push_back({pos, n, width, true});
      inRun = false;
    } else if (!inRun || width != runWidth) {
      s.marks.push_back({pos, n, width, false});
      inRun = true;
      runWidth = width;
    }
    if (s.marks.size() >= kDenseMarks && s.marks.size() * kDenseBytes > pos - s.start) {
      s.dense = true;
      s.marks = {};
    }
  }
  s.lines = n;
}

// The file (after `from`) cut into stretches that begin at line starts.
std::vector<Stretch> CutIntoStretches(std::string_view file, std::size_t from, unsigned threads) {
  const std::size_t bytes = file.size() - from;
  const std::size_t wanted = std::max<std::size_t>(
      1, std::min<std::size_t>(bytes / kMinStretchBytes, std::size_t{threads} * kStretchesPerThread));
  std::vector<std::uint64_t> starts{from};
  for (std::size_t k = 1; k < wanted; ++k) {
    const std::size_t at = from + bytes / wanted * k;
    if (at <= starts.back()) continue;
    const void* lf = std::memchr(file.data() + at - 1, '\n', file.size() - (at - 1));
    if (lf == nullptr) break;
    const auto start = static_cast<std::uint64_t>(static_cast<const char*>(lf) - file.data()) + 1;
    if (start >= file.size()) break;
    if (start > starts.back()) starts.push_back(start);
  }
  std::vector<Stretch> stretches(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    stretches[i].start = starts[i];
    stretches[i].end = i + 1 < starts.size() ? starts[i + 1] : file.size();
  }
  return stretches;
}

// The second pass: the reader's walk through the lines, in file order.
class Stitcher {
 public:
  Stitcher(Relacio& db, std::string_view file, LoadWarnings& warnings) : db_(db), file_(file), warnings_(warnings) {}

  void Walk(const std::vector<Stretch>& stretches) {
    std::size_t base = 0;  // lines before the stretch
    for (const Stretch& s : stretches) {
      if (s.dense) {
        LineReader reader(file_, s.start, base);
        std::string_view line;
        LineShape shape;
        while (reader.Position() < s.end && reader.Next(line, shape)) Take(reader, line, shape);
      }
      for (std::size_t m = 0; m < s.marks.size(); ++m) {
        const Mark& mark = s.marks[m];
        const bool last = m + 1 == s.marks.size();
        const std::size_t next = last ? s.lines : s.marks[m + 1].line;
        const std::uint64_t nextPos = last ? s.end : s.marks[m + 1].pos;
        if (mark.ownLook)
          Line(mark.pos, base + mark.line);
        else
          Run(mark, base + mark.line, next - mark.line, nextPos);
      }
      base += s.lines;
    }
    if (inBlock_) EndBlock(file_.size());
  }

 private:
  // The line that starts at `pos`, the first numbered `before` + 1.
  void Line(std::uint64_t pos, std::size_t before) {
    LineReader reader(file_, pos, before);
    std::string_view line;
    LineShape shape;
    reader.Next(line, shape);
    Take(reader, line, shape);
  }

  // One line, as a reader that meets it in the current place takes it;
  // `reader` has just taken it.
  void Take(const LineReader& reader, std::string_view line, const LineShape& shape) {
    const std::uint64_t pos = static_cast<std::uint64_t>(line.data() - file_.data());
    if (inBlock_) {
      if (line.empty()) return EndBlock(pos);
      CountRow(ValueCount(line, shape));
      if (warnings_.RowNeedsLook(line, shape)) [[unlikely]]
        warnings_.Row(reader, line, shape);
      return;
    }
    if (!EndsInParen(line)) {
      if (!line.empty()) warnings_.SkippedLine(reader.Number(), line);
      return;
    }
    pieces_.clear();
    if (line.starts_with(kJoinLineStart)) {
      CutJoinNames(line, pieces_);
      warnings_.JoinLine(reader.Number(), pieces_);
      db_.joinList.insert(db_.joinList.end(), pieces_.begin(), pieces_.end());
      return;
    }
    StartBlock(line, reader.Number(), reader.Position());
  }

  // `count` ordinary lines of one width from `pos`, the first numbered `before` + 1.
  void Run(const Mark& mark, std::size_t before, std::size_t count, std::uint64_t end) {
    if (!inBlock_) {
      // Between relations an ordinary line is skipped, each with its look.
      LineReader reader(file_, mark.pos, before);
      std::string_view line;
      for (std::size_t k = 0; k < count && reader.Next(line); ++k) warnings_.SkippedLine(reader.Number(), line);
      return;
    }
    rows_ += count;
    NoteWidth(mark.width);
    warnings_.OrdinaryRows(before + 1, count, mark.width,
                           [&] { return std::memchr(file_.data() + mark.pos, '"', end - mark.pos) != nullptr; });
  }

  void CountRow(std::size_t width) {
    ++rows_;
    NoteWidth(width);
  }

  void NoteWidth(std::size_t w) {
    if (widths_.size() > kWidthsNoted) return;
    const auto at = std::lower_bound(widths_.begin(), widths_.end(), w);
    if (at == widths_.end() || *at != w) widths_.insert(at, w);
  }

  void StartBlock(std::string_view line, std::size_t number, std::uint64_t rowsStart) {
    const std::string_view name = CutHeaderLine(line, pieces_);
    warnings_.HeaderLine(number, name, pieces_);
    egyrel& rel = db_.relations.emplace_back();
    rel.name = name;
    rel.columns.assign(pieces_.begin(), pieces_.end());
    inBlock_ = true;
    blockStart_ = rowsStart;
    rows_ = 0;
    widths_.clear();
  }

  // The block ends just before `pos`: an empty line, or the end of the file.
  void EndBlock(std::uint64_t pos) {
    egyrel& rel = db_.relations.back();
    const bool known = widths_.size() <= kWidthsNoted;
    rel.rows.HoldBlock(db_.fileBytes, file_, blockStart_, std::max(pos, blockStart_), rows_,
                       known ? &widths_ : nullptr);
    warnings_.EndOfRows();
    inBlock_ = false;
  }

  Relacio& db_;
  const std::string_view file_;
  LoadWarnings& warnings_;
  std::vector<std::string_view> pieces_;
  bool inBlock_ = false;
  std::uint64_t blockStart_ = 0;
  std::size_t rows_ = 0;
  std::vector<std::size_t> widths_;
};

}  // namespace

bool Relacio::Feltolt(const char* path, Diagnostics* diagnostics, Workers* workers) {
  auto bytes = platform::InputBytes::Open(path, diagnostics ? &diagnostics->failure : nullptr);
  if (!bytes) return false;
  LoadBytes(std::move(bytes), diagnostics, workers);
  return true;
}

void Relacio::LoadBytes(std::shared_ptr<const platform::InputBytes> bytes, Diagnostics* diagnostics, Workers* workers,
                        bool letGoBehind) {
  fileBytes = std::move(bytes);
  const std::string_view file = File();
  Diagnostics unheard;
  LoadWarnings warnings(diagnostics ? *diagnostics : unheard);
  // A byte order mark that an editor put before the first line is no part of
  // its name or values; the copy in the output keeps it.
  const std::size_t from = file.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  warnings.File(file.substr(from));

  Workers alone;
  Workers& threads = workers ? *workers : alone;
  std::vector<Stretch> stretches = CutIntoStretches(file, from, threads.most());
  const platform::InputBytes* letGo = letGoBehind ? fileBytes.get() : nullptr;
  threads.ForEach(stretches.size(), [&](std::size_t i, unsigned) { ScanStretch(file, stretches[i], letGo); });
  const std::size_t relationsBefore = relations.size();
  std::size_t headers = 0;
  bool inside = false;
  crLf = false;
  for (const Stretch& s : stretches) {
    headers += s.headers[inside];
    inside = s.endsInside[inside];
    crLf |= s.crLf;
  }
  relations.reserve(relationsBefore + headers);
  Stitcher(*this, file, warnings).Walk(stretches);
  warnings.EndOfFile(std::span<const egyrel>(relations).subspan(relationsBefore));
}
