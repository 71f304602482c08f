// A short report of where two outputs first differ.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace support_detail {

// A line longer than this is shown as a window around the first difference,
// with this much of the line before it. A window that starts at the line's
// start is kept while it shows this much after the difference.
constexpr std::size_t kShownBytes = 100;
constexpr std::size_t kShownBeforeDifference = 40;
constexpr std::size_t kShownAfterDifference = 20;

// Control bytes spelt out, so that a CR, a TAB or a NUL in a row is seen.
inline std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      r += "<CR>";
    } else if (c == '\t') {
      r += "<TAB>";
    } else if (c == '\0') {
      r += "<NUL>";
    } else if (u < 0x20 || u == 0x7F) {
      r += "<0x";
      r += kHex[u >> 4];
      r += kHex[u & 0xF];
      r += '>';
    } else {
      r += c;
    }
  }
  return r;
}

// The line of `text` that starts at `lineStart`, cut to the same window as
// the other text's line (from `from`, at most kShownBytes bytes).
inline std::string ShownLine(std::string_view text, std::size_t lineStart, std::size_t from) {
  if (lineStart >= text.size()) return "(no line: the text ends before it)";
  const std::size_t lf = text.find('\n', lineStart);
  const std::string_view line =
      text.substr(lineStart, lf == std::string_view::npos ? std::string_view::npos : lf - lineStart);
  const std::string_view shown = line.substr(std::min(from, line.size()), kShownBytes);
  std::string r = from > 0 ? "..." : "";
  r += '`';
  r += Escaped(shown);
  r += '`';
  if (from + shown.size() < line.size()) r += "...";
  if (lf == std::string_view::npos) r += " (no line end: the text ends here)";
  return r;
}

}  // namespace support_detail

// "" when the texts are equal. Otherwise where they first differ: the line
// number (from 1) and the byte within that line, the expected and the actual
// line (control bytes spelt out, a long line cut to a window around the
// difference), and both sizes. Lines end at "\n"; a CR before it is shown.
inline std::string FirstDifference(std::string_view expected, std::string_view actual) {
  using namespace support_detail;
  if (expected == actual) return {};
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first - expected.begin());
  // Both texts are the same up to `at`, so the line starts at the same place in both.
  const std::size_t lineStart = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;  // npos + 1 is 0
  const auto line = std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n') + 1;
  const std::size_t column = at - lineStart;
  // From the line's start while the difference lies well inside the first window.
  const std::size_t from = column + kShownAfterDifference < kShownBytes ? 0 : column - kShownBeforeDifference;
  std::string r = "line " + std::to_string(line) + " differs from its byte " + std::to_string(column + 1) + " on\n";
  r += "  expected: " + ShownLine(expected, lineStart, from) + "\n";
  r += "  actual:   " + ShownLine(actual, lineStart, from) + "\n";
  r += "  sizes: expected " + std::to_string(expected.size()) + " bytes, actual " + std::to_string(actual.size()) +
       " bytes";
  return r;
}
