// What the loader notices about a relation file while it reads it: lines
// that look like something they are not read as, rows of another width than
// their header, names repeated or holding tabs, join names that match no
// relation. None of it changes what is loaded; it becomes warnings for the
// user. The checks that look at every row are kept to what the loader's own
// pass over the bytes already learns (LineShape), so that a well-formed file
// costs one comparison a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/near_names.h"
#include "relation/key_hash.h"
#include "relation/records.h"
#include "relation/text.h"

class LoadWarnings {
 public:
  explicit LoadWarnings(Diagnostics& out) : out_(&out), told_(&out) {}
  LoadWarnings(const LoadWarnings&) = delete;
  LoadWarnings& operator=(const LoadWarnings&) = delete;

  // The file's bytes (after a UTF-8 byte order mark), before any line is read.
  void File(std::string_view bytes);
  // A line between relations that is skipped: not empty, and not ending in ")".
  void SkippedLine(std::size_t number, std::string_view line);
  // A join line and the names cut out of it.
  void JoinLine(std::size_t number, std::span<const std::string_view> names);
  // A header line with its relation name and column names; its rows follow.
  void HeaderLine(std::size_t number, std::string_view name, std::span<const std::string_view> columns);

  // True for a tuple line that needs a closer look: another width than its
  // header, a tab in it, or a last byte that a line of blanks or a join line
  // would have. Well-formed rows take only this test.
  bool RowNeedsLook(std::string_view line, const LineShape& shape) const {
    const char last = line.back();
    return ValueCount(line, shape) != columns_ || shape.tab || last == ' ' || last == ')';
  }
  // The closer look at a tuple line; `after` is a copy of the reader that has
  // just taken it, for a look at the next line.
  void Row(LineReader after, std::string_view line, const LineShape& shape);
  // `count` rows from line `firstLine` on, each of `width` values, that need
  // no closer look but for their width; quoted() tells whether a quote
  // character stands in one of them, and is asked only when that matters.
  void OrdinaryRows(std::size_t firstLine, std::size_t count, std::size_t width, FunctionRef<bool()> quoted);
  // The end of the rows of the relation of the last header line.
  void EndOfRows();

  // After the last line, with the relations loaded from the file in file
  // order: join names that match no relation, joins whose relations share
  // no column name but for case, a file without any join line.
  void EndOfFile(std::span<const egyrel> relations);

 private:
  struct Widths {
    std::size_t count = 0;      // rows of this width
    std::size_t firstLine = 0;  // the first of them
    bool quotes = false;        // a quote character in one of them
  };
  void NoteWidth(Widths& w, std::size_t line, std::string_view text, bool wider);
  void RowWithTab(std::size_t line, std::string_view text);
  // `fate`: what becomes of a wider row with quotes in the join, when known.
  void WidthWarning(const Widths& w, bool wider, std::string_view relation, std::size_t columns,
                    std::string_view fate = {});
  // Skipped lines shaped like a header or join line; true when warned about.
  bool HeaderOrJoinSkipped(std::size_t number, std::string_view line);
  // Join lines after the first: they go on the one chain.
  void JoinLinesChained();
  // A file without any relation.
  void NoRelation();
  // The wider rows with quotes of the relation that is `index`th in the file,
  // warned about once the chain is known: their values are shifted, which
  // decides whether they can join.
  struct QuotedRows {
    std::size_t index;
    Widths rows;
    std::string_view relation;
    std::size_t columns;
  };
  void QuotedRowsWarning(const QuotedRows& q, std::span<const egyrel> relations);
  std::string ShiftedRowFate(std::size_t index, std::span<const egyrel> relations) const;
  void TabWarning(std::size_t line, std::string_view what, std::string_view name);
  // `first`: the name is the first of the join list.
  void UnknownJoinName(std::size_t line, std::string_view name, bool first, std::span<const egyrel> relations);
  // The relations joined so far, their distinct column names, and how many
  // rows their join can have at most (exactly, for one relation; UINT64_MAX
  // when 64 bits cannot hold it).
  struct Joined {
    std::vector<const egyrel*> relations;
    std::unordered_set<std::string_view, NameHash> names;
    std::vector<std::string_view> list;
    std::uint64_t rows = 0;
    void Add(const egyrel& rel);
  };
  // `startsJoinLine`: the right relation is the first name of a join line
  // after the first.
  void SharedColumns(std::size_t line, const egyrel& right, const Joined& before, bool startsJoinLine);
  // A row shaped like a header line, "Name(a, b)", which may be the header of
  // the next relation with the empty line before it missing.
  void HeaderShapedRow(std::size_t line, std::string_view text);

  // Where the warnings go: once the file is known to be read as something
  // it is not (UTF-16, CR line ends), what its lines look like says nothing
  // more, and they go nowhere.
  Diagnostics* out_;
  Diagnostics unheard_;
  Diagnostics* told_;  // where the warnings go when they are heard
  bool sawJoinLine_ = false;
  std::string_view file_;
  // The lines of the join lines, and the chain they make: the relations
  // joined, by their place in the file.
  std::vector<std::size_t> joinLineNumbers_;
  std::vector<std::size_t> chain_;
  std::vector<QuotedRows> quotedRows_;
  // The relation of the last header line has just ended: a row-shaped line
  // now stands after the empty line that ended it.
  bool rowsEnded_ = false;
  std::size_t headers_ = 0;
  // The first header line of each relation name and which relation of the
  // file it starts; the names in file order.
  struct Defined {
    std::size_t line;
    std::size_t index;
  };
  std::unordered_map<std::string_view, Defined, NameHash> firstHeader_;
  // The name of each relation that is the first of its name, in file order,
  // and the finder over them: made for the first unknown join name only.
  std::vector<std::string_view> names_;
  std::optional<NameFinder> finder_;
  // Every join name with its line.
  std::vector<std::pair<std::string_view, std::size_t>> joinNames_;
  // The relation whose rows are being read, and its header line.
  std::string_view relation_;
  std::size_t columns_ = 0;
  std::size_t headerLine_ = 0;
  // The last rows of blanks only and of a header's shape: a row right after
  // one of them is not "right after rows".
  std::size_t lastBlankRow_ = 0, lastHeaderShapedRow_ = 0;
  // Names of rows shaped like a header that were warned about, with their lines.
  std::unordered_map<std::string_view, std::size_t, NameHash> headerAsRow_;
  Widths narrower_, wider_;
};
