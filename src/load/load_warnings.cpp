#include "load/load_warnings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// Up to this many columns, a header is searched for a repeated name pair by pair.
constexpr std::size_t kPairwiseColumns = 8;

// A line's text without the blanks, tabs and carriage returns at its end.
std::string_view WithoutTrailingSpace(std::string_view s) {
  return TrimEnd(s, [](char c) { return IsBlankOrTab(c) || c == '\r'; });
}

// "join" in any case, blanks, then "(": what a join line looks like to a reader.
bool LooksLikeJoinLine(std::string_view line) {
  line = TrimStart(line, IsBlankOrTab);
  if (line.size() < 5) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (AsciiLower(line[i]) != "join"[i]) return false;
  return TrimStart(line.substr(4), IsBlankOrTab).starts_with('(');
}

bool HasTabAtEdge(std::string_view s) { return !s.empty() && (s.front() == '\t' || s.back() == '\t'); }

std::string RowCount(std::size_t n) { return n == 1 ? "1 row has" : std::to_string(n) + " rows have"; }
std::string ColumnCount(std::size_t n) { return n == 1 ? "1 column" : std::to_string(n) + " columns"; }

// The name or value without the blanks and tabs around it: what it was meant to be.
std::string_view WithoutTabs(std::string_view s) { return Trim(s, IsBlankOrTab); }

}  // namespace

void LoadWarnings::File(std::string_view bytes) {
  file_ = bytes;
  const auto byte = [&](std::size_t i) { return i < bytes.size() ? bytes[i] : '\x01'; };
  const bool byteOrderMark = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  const bool zeroEvery2nd = bytes.size() >= 4 && ((byte(0) != 0 && byte(1) == 0 && byte(2) != 0 && byte(3) == 0) ||
                                                  (byte(0) == 0 && byte(1) != 0 && byte(2) == 0 && byte(3) != 0));
  if (byteOrderMark || zeroEvery2nd) {
    out_->Warn(Warning::kEncoding, Diagnostics::kFileStart, [] {
      return std::string(
          "the file looks like UTF-16 text; reljoin reads bytes, so its names match nothing "
          "(save it as UTF-8)");
    });
    out_ = &unheard_;
    return;
  }
  // Lines that end in CR alone make the whole file one line. The search for
  // a line feed stops at the first one, so it costs only such a file a pass.
  const char* const lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
  const std::string_view beforeEnd = WithoutTrailingSpace(bytes);
  if (lf == nullptr && beforeEnd.find('\r') != std::string_view::npos) {
    out_->Warn(Warning::kEncoding, Diagnostics::kFileStart, [] {
      return std::string(
          "the lines of the file end in CR alone; reljoin ends a line at LF (or CR LF), so it "
          "reads the file as one line");
    });
    out_ = &unheard_;
  }
}

void LoadWarnings::SkippedLine(std::size_t number, std::string_view line) {
  const bool afterRows = std::exchange(rowsEnded_, false);
  if (HeaderOrJoinSkipped(number, line) || !afterRows) return;
  // A row of the relation above, cut off from it by an empty line too many.
  const std::size_t values =
      static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + (line.back() != ',' ? 1 : 0);
  if (values != columns_) return;
  out_->Warn(Warning::kRowNotRead, number, [&] {
    return "skipped: looks like a row of " + Quoted(relation_) + ", but the empty line above it ended " +
           Quoted(relation_) + "; between relations, lines are skipped up to the next header line";
  });
}

bool LoadWarnings::HeaderOrJoinSkipped(std::size_t number, std::string_view line) {
  const std::string_view trimmed = WithoutTrailingSpace(line);
  const bool joinLike = LooksLikeJoinLine(line);
  const std::string_view what = joinLike ? "join line" : "header line";
  std::string why;
  if (!trimmed.empty() && trimmed.back() == ')') {
    why = "has " + Quoted(line.substr(trimmed.size())) + " after its final \")\"";
  } else {
    const std::size_t paren = line.find('(');
    if (paren == std::string_view::npos) return false;
    const std::string_view name = CutWS(line.substr(0, paren));
    if (!joinLike && (name.empty() || name.find(',') != std::string_view::npos)) return false;
    why = line.find(')', paren) == std::string_view::npos ? "has no closing \")\"" : "does not end in \")\"";
  }
  out_->Warn(Warning::kLineNotRead, number, [&] {
    return "skipped: looks like a " + std::string(what) + " but " + why +
           (joinLike ? "" : " (its rows are skipped too)");
  });
  return true;
}

void LoadWarnings::JoinLine(std::size_t number, std::span<const std::string_view> names) {
  sawJoinLine_ = true;
  rowsEnded_ = false;
  joinLineNumbers_.push_back(number);
  for (std::string_view name : names) {
    joinNames_.emplace_back(name, number);
    if (HasTabAtEdge(name)) TabWarning(number, "join name", name);
  }
}

void LoadWarnings::HeaderLine(std::size_t number, std::string_view name, std::span<const std::string_view> columns) {
  relation_ = name;
  rowsEnded_ = false;
  columns_ = columns.size();
  headerLine_ = number;
  narrower_ = wider_ = {};
  if (name.size() == 4 && LooksLikeJoinLine(std::string(name) + "(")) {
    out_->Warn(Warning::kLineNotRead, number, [&] {
      return "read as the header of a relation named " + Quoted(name) +
             ", not as a join line: a join line starts with \"join(\" at the very start of the line";
    });
  }
  const auto defined = firstHeader_.emplace(name, Defined{number, headers_++});
  if (!defined.second) {
    out_->Warn(Warning::kRelationAgain, number, [&] {
      return "relation " + Quoted(name) + " is defined again (first at line " +
             std::to_string(defined.first->second.line) + "); joins use the first";
    });
  }
  if (HasTabAtEdge(name)) TabWarning(number, "relation name", name);
  std::unordered_set<std::string_view, NameHash> seen;
  bool repeatShown = false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (HasTabAtEdge(columns[i])) TabWarning(number, "column", columns[i]);
    if (repeatShown) continue;
    bool repeated = false;
    if (columns.size() <= kPairwiseColumns)
      repeated = std::find(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i), columns[i]) !=
                 columns.begin() + static_cast<std::ptrdiff_t>(i);
    else
      repeated = !seen.insert(columns[i]).second;
    if (!repeated) continue;
    repeatShown = true;
    out_->Warn(Warning::kColumnAgain, number, [&] {
      return "column " + Quoted(columns[i]) + " is named more than once in the header of " + Quoted(name) +
             "; a join keeps only the rows whose values under it are equal";
    });
  }
}

void LoadWarnings::Row(LineReader after, std::string_view line, const LineShape& shape) {
  const std::size_t number = after.Number();
  const std::size_t width = ValueCount(line, shape);
  if (width < columns_) NoteWidth(narrower_, number, line, false);
  if (width > columns_) NoteWidth(wider_, number, line, true);
  if (shape.tab) RowWithTab(number, line);
  if (line.starts_with("join(") && line.back() == ')') {
    out_->Warn(Warning::kLineReadAsRow, number, [&] {
      return "this join line is read as a row of " + Quoted(relation_) +
             ": an empty line must end the relation above it";
    });
  } else if (line.back() == ')') {
    HeaderShapedRow(number, line);
  } else if (WithoutTrailingSpace(line).empty()) {
    // A line of blanks does not end a relation: a header line after it is a row.
    lastBlankRow_ = number;
    std::string_view next;
    if (!after.Next(next) || WithoutTrailingSpace(next).empty() || WithoutTrailingSpace(next).back() != ')') return;
    out_->Warn(Warning::kLineReadAsRow, number, [&] {
      return "this line holds only blanks, so it does not end the relation " + Quoted(relation_) +
             ", and the next line is read as a row of it; an empty line ends a relation";
    });
  }
}

void LoadWarnings::HeaderShapedRow(std::size_t number, std::string_view line) {
  // "Name(a, b)": a name before the first "(", with no comma in it.
  const std::size_t paren = line.find('(');
  if (paren == std::string_view::npos) return;
  const std::string_view name = CutWS(line.substr(0, paren));
  if (name.empty() || name.find(',') != std::string_view::npos) return;
  // Right after ordinary rows only: a relation whose values all look like
  // this, or a header line under a line of blanks (told already), is not it.
  const bool afterRows = number > headerLine_ + 1 && lastHeaderShapedRow_ + 1 != number && lastBlankRow_ + 1 != number;
  lastHeaderShapedRow_ = number;
  if (!afterRows) return;
  if (out_->Shows(Warning::kLineReadAsRow)) headerAsRow_.emplace(name, number);
  out_->Warn(Warning::kLineReadAsRow, number, [&] {
    return "this line looks like the header of a relation " + Quoted(name) + ", but it is read as a row of " +
           Quoted(relation_) + ": an empty line must end the relation above it";
  });
}

void LoadWarnings::NoteWidth(Widths& w, std::size_t line, std::string_view text, bool wider) {
  if (w.count++ == 0) w.firstLine = line;
  if (wider && !w.quotes) w.quotes = text.find('"') != std::string_view::npos;
}

void LoadWarnings::OrdinaryRows(std::size_t firstLine, std::size_t count, std::size_t width,
                                FunctionRef<bool()> quoted) {
  if (width == columns_ || count == 0) return;
  Widths& w = width < columns_ ? narrower_ : wider_;
  if (w.count == 0) w.firstLine = firstLine;
  w.count += count;
  if (width > columns_ && !w.quotes) w.quotes = quoted();
}

void LoadWarnings::RowWithTab(std::size_t line, std::string_view text) {
  std::vector<std::string_view> values;
  CutValues(text, values);
  for (std::string_view v : values) {
    if (!HasTabAtEdge(v)) continue;
    TabWarning(line, "value", v);
    return;
  }
}

void LoadWarnings::TabWarning(std::size_t line, std::string_view what, std::string_view name) {
  out_->Warn(Warning::kTabAtEdge, line, [&] {
    return std::string(what) + " " + Quoted(name) + (name.front() == '\t' ? " begins" : " ends") +
           " with a tab; only blanks (spaces) are trimmed, so it does not equal " + Quoted(WithoutTabs(name));
  });
}

void LoadWarnings::EndOfRows() {
  rowsEnded_ = true;
  if (narrower_.count > 0) WidthWarning(narrower_, false, relation_, columns_);
  if (wider_.count > 0 && wider_.quotes)
    quotedRows_.push_back({headers_ - 1, wider_, relation_, columns_});
  else if (wider_.count > 0)
    WidthWarning(wider_, true, relation_, columns_);
}

void LoadWarnings::WidthWarning(const Widths& w, bool wider, std::string_view relation, std::size_t columns,
                                std::string_view fate) {
  out_->Warn(Warning::kRowWidth, w.firstLine, [&] {
    std::string text = RowCount(w.count) + (wider ? " more" : " fewer") + " values than the " + ColumnCount(columns) +
                       " of " + Quoted(relation) + "; this is the first";
    if (!wider)
      return text +
             " (a join compares values by their place in the joined row, so the values of a short row do not fall "
             "under its columns)";
    if (w.quotes) return text + " (quotes do not group values: every comma separates two" + std::string(fate) + ")";
    return text;
  });
}

namespace {

// For each relation of a chain, the first relation of the chain that it is
// linked with through shared column names, directly or through any other
// relation of the chain, later ones too.
std::vector<std::size_t> LinkedGroups(const std::vector<const egyrel*>& chain) {
  std::vector<std::size_t> of(chain.size());
  for (std::size_t i = 0; i < of.size(); ++i) of[i] = i;
  const auto find = [&of](std::size_t e) {
    while (of[e] != e) e = of[e] = of[of[e]];
    return e;
  };
  std::unordered_map<std::string_view, std::size_t, NameHash> firstWith;
  std::unordered_map<const egyrel*, std::size_t> seen;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // A relation named again is linked with its first naming.
    const auto [again, first] = seen.try_emplace(chain[i], i);
    if (!first) {
      of[i] = find(again->second);
      continue;
    }
    for (const std::string& c : chain[i]->columns) {
      const auto [at, added] = firstWith.try_emplace(c, i);
      if (added) continue;
      const std::size_t a = find(at->second), b = find(i);
      of[std::max(a, b)] = std::min(a, b);
    }
  }
  for (std::size_t i = 0; i < of.size(); ++i) of[i] = find(i);
  return of;
}

}  // namespace

void LoadWarnings::EndOfFile(std::span<const egyrel> relations) {
  // The join chain as it will run: the relations it joins, and the join
  // line that names each.
  std::vector<const egyrel*> chain;
  std::vector<std::pair<std::size_t, bool>> lineOf;  // (line, whether it starts a join line after the first)
  bool started = false;
  told_->joinLines.reserve(told_->joinLines.size() + joinNames_.size());
  for (std::size_t i = 0; i < joinNames_.size(); ++i) {
    const auto [name, line] = joinNames_[i];
    told_->joinLines.push_back(line);
    const auto found = firstHeader_.find(name);
    if (found == firstHeader_.end()) {
      UnknownJoinName(line, name, i == 0, relations);
      continue;
    }
    // A chain whose first name matched nothing starts from the empty relation.
    if (i == 0) started = true;
    if (!started) continue;
    chain.push_back(&relations[found->second.index]);
    chain_.push_back(found->second.index);
    lineOf.emplace_back(line, i > 0 && joinNames_[i - 1].second != line);
  }
  // A relation that shares no name with those before it pairs every row
  // with every row; that is worth a warning only when no later relation
  // links the two sides, so that the result keeps the product.
  const std::vector<std::size_t> group = LinkedGroups(chain);
  std::vector<bool> groupBefore(chain.size(), false);
  Joined joined;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i > 0 && !groupBefore[group[i]]) SharedColumns(lineOf[i].first, *chain[i], joined, lineOf[i].second);
    groupBefore[group[i]] = true;
    joined.Add(*chain[i]);
  }
  for (const QuotedRows& q : quotedRows_) QuotedRowsWarning(q, relations);
  JoinLinesChained();
  if (headers_ == 0) {
    NoRelation();
  } else if (!sawJoinLine_) {
    out_->Warn(Warning::kNoJoinLine, Diagnostics::kFileEnd, [] {
      return std::string(
          "no join line, so the result is empty; a join line such as \"join(R, S)\" lists the "
          "relations to join");
    });
  }
}

void LoadWarnings::UnknownJoinName(std::size_t line, std::string_view name, bool first,
                                   std::span<const egyrel> relations) {
  out_->Warn(Warning::kJoinNameUnknown, line, [&] {
    std::string text = "join name " + Quoted(name) + " matches no relation";
    // The chain starts from the relation of the first name; without one it
    // starts from the empty relation, and joining onto that keeps no row.
    text += first ? "; it is the first name of the join list, so the result starts from no relation and has no rows"
                  : " and is passed over";
    if (!finder_) {
      for (std::size_t i = 0; i < relations.size(); ++i)
        if (firstHeader_.find(relations[i].name)->second.index == i) names_.push_back(relations[i].name);
      finder_.emplace(names_);
    }
    if (const auto nearest = finder_->Nearest(name)) return text + "; did you mean " + Quoted(*nearest) + "?";
    if (const auto row = headerAsRow_.find(name); row != headerAsRow_.end())
      return text + "; line " + std::to_string(row->second) + " looks like its header but is read as a row";
    return text;
  });
}

namespace {

// a x b, or kTooMany when that is more than 64 bits hold.
std::uint64_t Times(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                     : a * b;
}

// A count of rows, which a product may take past what 64 bits hold.
std::string RowsText(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? "more than " + std::to_string(n) : std::to_string(n);
}

// A header that was likely meant to be cut otherwise: columns separated by
// ";", or names in quotes. The hint for the first relation that has either.
std::string HeaderHint(std::span<const egyrel* const> relations, bool quotesTold) {
  for (const egyrel* rel : relations) {
    for (const std::string& c : rel->columns) {
      if (c.find(';') != std::string::npos)
        return "; the header of " + Quoted(rel->name) + " holds \";\", but only \",\" separates columns";
      if (!quotesTold && !c.empty() && (c.front() == '"' || c.front() == '\'' || c.back() == '"' || c.back() == '\''))
        return "; the header of " + Quoted(rel->name) + " has names in quotes, and quotes are part of a name";
    }
  }
  return {};
}

}  // namespace

void LoadWarnings::Joined::Add(const egyrel& rel) {
  relations.push_back(&rel);
  for (const std::string& c : rel.columns)
    if (names.insert(c).second) list.push_back(c);
  rows = relations.size() == 1 ? rel.rows.size() : Times(rows, rel.rows.size());
}

void LoadWarnings::SharedColumns(std::size_t line, const egyrel& right, const Joined& before, bool startsJoinLine) {
  // A join without a shared name pairs every row with every row: it may be
  // meant, but more often a name is misspelt, so it is said with its size.
  for (const std::string& c : right.columns)
    if (before.names.contains(c)) return;
  out_->Warn(Warning::kNoSharedColumn, line, [&] {
    const std::uint64_t rightRows = right.rows.size(), product = Times(before.rows, rightRows);
    const std::vector<std::string_view> mine(right.columns.begin(), right.columns.end());
    std::string text = "joining " + Quoted(right.name) + " pairs every row with every row (" +
                       (before.relations.size() == 1 ? "" : "at most ") + RowsText(before.rows) + " x " +
                       RowsText(rightRows) + " = " + RowsText(product) + (product == 1 ? " row" : " rows") +
                       "): it has no column name in common with the relations before it (" + Quoted(right.name) + ": " +
                       NameList(mine) + "; before it: " + NameList(before.list) + ")";
    const auto near = NearestPair(before.list, mine);
    if (near) text += "; " + Quoted(near->right) + " and " + Quoted(near->left) + " " + near->how;
    std::vector<const egyrel*> hinted{&right};
    hinted.insert(hinted.end(), before.relations.begin(), before.relations.end());
    text += HeaderHint(hinted, near && near->how.find("quotes") != std::string::npos);
    if (startsJoinLine)
      text += "; all join lines form one chain: a join line's relations are joined onto those before it";
    return text;
  });
}

void LoadWarnings::JoinLinesChained() {
  for (std::size_t i = 1; i < joinLineNumbers_.size(); ++i) {
    out_->Warn(Warning::kJoinLinesChained, joinLineNumbers_[i], [&] {
      std::vector<std::string_view> names;
      for (const auto& [name, line] : joinNames_) names.push_back(name);
      return "all join lines form one chain: this line's relations are joined onto those before it, as " +
             NameList(names) + " from left to right, into one result";
    });
  }
}

void LoadWarnings::NoRelation() {
  out_->Warn(Warning::kNoRelation, Diagnostics::kFileEnd, [&] {
    std::string text =
        "the file holds no relation, so the output file is replaced by a copy of it and an empty result; a relation "
        "is a header line such as \"Name(col, col)\", its rows, and an empty line";
    if (!sawJoinLine_) text += "; nor is there a join line such as \"join(R, S)\"";
    // Lines with commas and no parentheses: a CSV file given as the relation file.
    if (file_.find(',') != std::string_view::npos && file_.find_first_of("()") == std::string_view::npos)
      text += "; its lines look like CSV, which reljoin does not read: each relation needs a header line";
    return text;
  });
}

void LoadWarnings::QuotedRowsWarning(const QuotedRows& q, std::span<const egyrel> relations) {
  // What becomes of the row is looked for only when the warning is shown.
  const std::string fate = out_->Shows(Warning::kRowWidth) ? ShiftedRowFate(q.index, relations) : std::string();
  WidthWarning(q.rows, true, q.relation, q.columns, fate);
}

namespace {

// The first value of the first row wider than `columns` with a quote in it
// that holds the quote: from there on the row's values are shifted.
std::size_t FirstShiftedValue(const egyrel& rel) {
  std::vector<std::string_view> values;
  for (RowRef ref = rel.rows.FirstRef(); ref < rel.rows.EndRef();) {
    values.clear();
    ref = rel.rows.AppendRow(ref, values);
    if (values.size() <= rel.columns.size()) continue;
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i].find('"') != std::string_view::npos) return i;
  }
  return rel.columns.size();
}

}  // namespace

std::string LoadWarnings::ShiftedRowFate(std::size_t index, std::span<const egyrel> relations) const {
  const egyrel& rel = relations[index];
  const std::size_t shifted = FirstShiftedValue(rel);
  // Walk the chain as it will run: once joined, the row's extra values shift
  // the values of every relation joined after it, so a step that compares
  // anything with what came before compares shifted values.
  std::unordered_set<std::string_view, NameHash> before;
  bool joined = false;
  for (std::size_t s = 0; s < chain_.size(); ++s) {
    const egyrel& step = relations[chain_[s]];
    // Joined as the right relation, the row compares its own columns, of
    // which those from the first shifted value on hold the wrong values.
    const std::size_t from = joined ? 0 : chain_[s] == index ? shifted : step.columns.size();
    for (std::size_t c = from; s > 0 && c < step.columns.size(); ++c) {
      if (!before.contains(step.columns[c])) continue;
      return ", so its values are shifted, and it joins no row when " + Quoted(step.name) +
             " is joined, unless shifted values happen to match";
    }
    joined = joined || chain_[s] == index;
    for (const std::string& c : step.columns) before.insert(c);
  }
  return joined ? ", so its values are shifted; it still joins, with values under the wrong columns" : "";
}
