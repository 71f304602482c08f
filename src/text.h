// Lines and values of a relation file's bytes: where a line ends, how a line
// is cut into values at its commas, and how blanks are trimmed. The loader,
// the row store and the writer all cut through here, so that the rules live
// in one place.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

// The string without its leading and trailing blanks (spaces only); a string
// of blanks only comes back as it is.
inline std::string_view CutWS(std::string_view s) {
  std::size_t start = 0, end = s.size();
  while (start < end && s[start] == ' ') ++start;
  if (start == end) return s;
  while (s[end - 1] == ' ') --end;
  return s.substr(start, end - start);
}

// Where the text of a line ends, given where the line stops: at its line feed,
// or at the end of the file. A carriage return right before the line feed
// belongs to the line end; any other carriage return is an ordinary byte.
inline const char* LineTextEnd(const char* lineStart, const char* stop, const char* fileEnd) {
  return stop != fileEnd && stop > lineStart && stop[-1] == '\r' ? stop - 1 : stop;
}

// The text of the line that starts at `start` (without its line end), and
// where the next line starts. A last line without a line feed is a line; a
// line feed at the very end of the file begins no further line.
struct Line {
  std::string_view text;
  std::size_t next = 0;
};

inline Line LineAt(std::string_view file, std::size_t start) {
  const char* p = file.data() + start;
  const char* fileEnd = file.data() + file.size();
  const void* lf = std::memchr(p, '\n', file.size() - start);
  const char* stop = lf ? static_cast<const char*>(lf) : fileEnd;
  const char* end = LineTextEnd(p, stop, fileEnd);
  return {{p, static_cast<std::size_t>(end - p)}, static_cast<std::size_t>(stop - file.data()) + (lf ? 1 : 0)};
}

// What a look for a line's end learns on the way: how many commas the line
// holds and whether a tab stands in it.
struct LineShape {
  std::size_t commas = 0;
  bool tab = false;
};

// The same as LineAt, and the shape of the line's text, in the same one pass
// over its bytes.
Line ScanLineAt(std::string_view file, std::size_t start, LineShape& shape);

// How many values a tuple line of this text and shape has: one more than its
// commas, unless the last value would be empty after a final comma.
inline std::size_t ValueCount(std::string_view text, const LineShape& shape) {
  return shape.commas + (!text.empty() && text.back() != ',' ? 1 : 0);
}

// The lines of a relation file, one after the other, and the number of the
// last line taken (the first line is 1).
class LineReader {
 public:
  explicit LineReader(std::string_view file) : file_(file) {}
  bool Next(std::string_view& line) {
    if (pos_ >= file_.size()) return false;
    const Line l = LineAt(file_, pos_);
    line = l.text;
    pos_ = l.next;
    ++number_;
    return true;
  }
  // The same, with the line's shape.
  bool Next(std::string_view& line, LineShape& shape) {
    if (pos_ >= file_.size()) return false;
    const Line l = ScanLineAt(file_, pos_, shape);
    line = l.text;
    pos_ = l.next;
    ++number_;
    return true;
  }
  std::size_t Number() const { return number_; }
  // True when the last line taken was the last of the file.
  bool AtEnd() const { return pos_ >= file_.size(); }

 private:
  std::string_view file_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Which bytes end a piece besides the comma.
enum class Separators {
  kComma,          // values of a tuple line, column names of a header line
  kCommaAndParen,  // relation names of a join line: every ")" ends one too
};

// Cuts the line that starts at `start` into pieces and appends each, trimmed,
// to `out`. The line runs to its first line feed or to `end`, whichever comes
// first; `end` is the end of the file for a stored line, or the end of a part
// of a line already cut out. Every separator ends a piece, so two separators
// in a row give an empty piece; what follows the last separator is a piece
// only when it is not empty.
template <Separators kSeparators>
void CutPieces(const char* start, const char* end, std::vector<std::string_view>& out);

extern template void CutPieces<Separators::kComma>(const char*, const char*, std::vector<std::string_view>&);
extern template void CutPieces<Separators::kCommaAndParen>(const char*, const char*, std::vector<std::string_view>&);

// The values of a tuple line, or the column names of a header line.
inline void CutValues(const char* start, const char* end, std::vector<std::string_view>& out) {
  CutPieces<Separators::kComma>(start, end, out);
}
inline void CutValues(std::string_view s, std::vector<std::string_view>& out) {
  CutValues(s.data(), s.data() + s.size(), out);
}
