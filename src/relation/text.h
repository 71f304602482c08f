// Lines and values of a relation file's bytes: where a line ends, how a line
// is cut into values at its commas, and how blanks are trimmed. The loader,
// the row store and the writer all cut through here, so that the rules live
// in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// The blanks of names and values: spaces only.
constexpr bool IsBlank(char c) { return c == ' '; }
// Blanks and tabs: what a reader takes for space at the edge of a name.
constexpr bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The string without the bytes that `blank` takes for blanks at its start,
// at its end, or at both.
template <class Blank>
std::string_view TrimStart(std::string_view s, Blank blank) {
  std::size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}
template <class Blank>
std::string_view TrimEnd(std::string_view s, Blank blank) {
  std::size_t end = s.size();
  while (end > 0 && blank(s[end - 1])) --end;
  return s.substr(0, end);
}
template <class Blank>
std::string_view Trim(std::string_view s, Blank blank) {
  return TrimEnd(TrimStart(s, blank), blank);
}

// The string without its leading and trailing blanks (spaces only); a string
// of blanks only comes back as it is.
inline std::string_view CutWS(std::string_view s) {
  const std::string_view trimmed = Trim(s, IsBlank);
  return trimmed.empty() ? s : trimmed;
}

// The byte in lower case when it is an ASCII capital, else as it is: names
// and values are bytes, and only these letters are told apart by case alone.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// What the search for a line's end learns on the way: how many commas the
// line holds and whether a tab stands in it.
struct LineShape {
  std::size_t commas = 0;
  bool tab = false;
};

// How many values a tuple line of this text and shape has: one more than its
// commas, unless the last value would be empty after a final comma.
inline std::size_t ValueCount(std::string_view text, const LineShape& shape) {
  return shape.commas + (!text.empty() && text.back() != ',' ? 1 : 0);
}

// The lines of a relation file, one after the other, each with its shape, and
// the number of the last line taken (the first line is 1). It looks at 64
// bytes at a time and keeps what it saw in them for the next lines, which
// mostly start among the same 64: one pass over the bytes finds the line
// ends, counts the commas and sees the tabs.
class LineReader {
 public:
  explicit LineReader(std::string_view file) : file_(file) { See(0); }
  // Starts at byte `pos` of `file`, which begins a line; `number` is the
  // number of the line before it.
  LineReader(std::string_view file, std::size_t pos, std::size_t number) : file_(file), pos_(pos), number_(number) {
    See(pos);
  }
  // Where the next line starts.
  std::size_t Position() const { return pos_; }

  bool Next(std::string_view& line) {
    LineShape ignored;
    return Next(line, ignored);
  }
  bool Next(std::string_view& line, LineShape& shape) {
    if (pos_ >= file_.size()) return false;
    std::size_t commas = 0;
    std::uint64_t tabs = 0;
    std::size_t stop = file_.size();  // where the line feed stands, if any
    for (;;) {
      if (lineFeeds_ != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(lineFeeds_));
        const std::uint64_t before = (std::uint64_t{1} << at) - 1, after = ~before << 1;
        commas += BitCount(commas_ & before);
        tabs |= tabs_ & before;
        lineFeeds_ &= after;
        commas_ &= after;
        tabs_ &= after;
        stop = block_ + at;
        break;
      }
      commas += BitCount(commas_);
      tabs |= tabs_;
      block_ += kBlock;
      if (block_ >= file_.size()) break;
      See(block_);
    }
    const char* const start = file_.data() + pos_;
    const char* const fileEnd = file_.data() + file_.size();
    const char* const end = LineTextEnd(start, file_.data() + stop, fileEnd);
    line = {start, static_cast<std::size_t>(end - start)};
    shape = {commas, tabs != 0};
    pos_ = stop + (stop < file_.size() ? 1 : 0);
    ++number_;
    return true;
  }
  std::size_t Number() const { return number_; }

 private:
  static constexpr std::size_t kBlock = 64;

  static unsigned BitCount(std::uint64_t x) {
#ifdef __POPCNT__
    return static_cast<unsigned>(__builtin_popcountll(x));
#else
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
#endif
  }

#ifdef __SSE2__
  // One bit per byte of the sixteen at p that equals c.
  static std::uint64_t Sixteen(__m128i x, char c) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c)))));
  }
#endif

  // The line feeds, commas and tabs among the 64 bytes at `at` (fewer at the
  // end of the file), one bit each.
  void See(std::size_t at) {
    block_ = at;
    const char* p = file_.data() + at;
#ifdef __SSE2__
    if (file_.size() - at >= kBlock) {
      lineFeeds_ = commas_ = tabs_ = 0;
      for (unsigned k = 0; k < kBlock; k += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        lineFeeds_ |= Sixteen(x, '\n') << k;
        commas_ |= Sixteen(x, ',') << k;
        tabs_ |= Sixteen(x, '\t') << k;
      }
      return;
    }
#endif
    lineFeeds_ = commas_ = tabs_ = 0;
    for (std::size_t k = 0; k < kBlock && at + k < file_.size(); ++k) {
      lineFeeds_ |= std::uint64_t{p[k] == '\n'} << k;
      commas_ |= std::uint64_t{p[k] == ','} << k;
      tabs_ |= std::uint64_t{p[k] == '\t'} << k;
    }
  }

  std::string_view file_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
  // The 64 bytes looked at, and in them, at pos_ and after, the line feeds,
  // commas and tabs.
  std::size_t block_ = 0;
  std::uint64_t lineFeeds_ = 0, commas_ = 0, tabs_ = 0;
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
// only when it is not empty. Returns where the line stops: its line feed, or `end`.
template <Separators kSeparators>
const char* CutPieces(const char* start, const char* end, std::vector<std::string_view>& out);

extern template const char* CutPieces<Separators::kComma>(const char*, const char*, std::vector<std::string_view>&);
extern template const char* CutPieces<Separators::kCommaAndParen>(const char*, const char*,
                                                                  std::vector<std::string_view>&);

// The values of a tuple line, or the column names of a header line.
inline const char* CutValues(const char* start, const char* end, std::vector<std::string_view>& out) {
  return CutPieces<Separators::kComma>(start, end, out);
}
inline void CutValues(std::string_view s, std::vector<std::string_view>& out) {
  CutValues(s.data(), s.data() + s.size(), out);
}
