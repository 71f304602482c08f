/*
 * Collects warnings while a run reads and joins its file, and turns them into printable lines at
 * the end. Warn counts each warning under its kind and stores the text of the first few; Report
 * sorts the stored ones and adds a count for each kind that ran over. Quoted and NameList build
 * the fragments that go into such texts, keeping them short whatever the input holds.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cstdio>

namespace {

// The bytes of a name or value that a warning shows.
constexpr std::size_t kQuotedBytes = 40;
// Names a list shows before it counts the rest.
constexpr std::size_t kNamesShown = 4;

// What the warnings of one kind are about, in the line that counts those not shown.
constexpr std::string_view kRestOfKind[kWarningKinds] = {
    "the file's encoding",
    "lines that look like a header or join line and are not read as one",
    "lines read as rows that look as if they should have ended a relation",
    "rows skipped after the empty line that ended their relation",
    "rows of another width than their header",
    "relation names defined again",
    "column names repeated in a header",
    "tabs at the edge of a name or value",
    "join names that match no relation",
    "joins without a shared column name",
    "join lines",
    "join lines after the first",
    "files without a relation",
    "empty results",
};

}  // namespace

std::string NameList(std::span<const std::string_view> names) {
  if (names.empty()) return "no columns";
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) text += (i > 0 ? ", " : "") + Quoted(names[i]);
  if (names.size() > kNamesShown) text += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return text;
}

std::string Quoted(std::string_view s) {
  std::string r = "\"";
  for (std::size_t i = 0; i < s.size() && i < kQuotedBytes; ++i) {
    // Unsigned, so that bytes from 0x80 up don't turn negative where char is signed and pass for
    // control bytes below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      r += "\\t";
    } else if (c == '\r') {
      r += "\\r";
    } else if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      r += hex;
    } else {
      r += static_cast<char>(c);
    }
  }
  // The limit counts bytes of the input, not of the result: 40 control bytes show as 160
  // characters, without dots.
  if (s.size() > kQuotedBytes) r += "...";
  return r + "\"";
}

void Diagnostics::Warn(Warning kind, std::size_t line, FunctionRef<std::string()> text) {
  // The count rises even when nothing is stored. It is compared as it was before: 0, 1 and 2 store
  // a text, and the fourth warning is only counted.
  if (noted_[Index(kind)]++ < kShownPerKind) shown_.push_back({line, kind, text()});
}

std::size_t Diagnostics::Warnings() const {
  std::size_t n = 0;
  for (std::size_t k : noted_) n += k;
  return n;
}

std::vector<std::string> Diagnostics::Report(std::string_view file) const {
  // In line order, and in the order noted within a line. (No stable_sort: it
  // asks for memory that it may quietly go without.)
  std::vector<const Shown*> order;
  for (const Shown& s : shown_) order.push_back(&s);
  // Addresses within one vector rise in the order noted, so they settle ties.
  std::sort(order.begin(), order.end(),
            [](const Shown* a, const Shown* b) { return a->line < b->line || (a->line == b->line && a < b); });
  std::vector<std::string> lines;
  // The reference returned lasts only until the next call, which may move the strings.
  const auto start = [&lines, file](std::size_t line) -> std::string& {
    std::string& s = lines.emplace_back(file);
    if (line != kFileStart && line != kFileEnd) s.append(":").append(std::to_string(line));
    return s.append(": warning: ");
  };
  for (const Shown* s : order) start(s->line).append(s->text);
  for (std::size_t k = 0; k < kWarningKinds; ++k) {
    if (noted_[k] <= kShownPerKind) continue;
    const std::size_t rest = noted_[k] - kShownPerKind;
    // Passed only to leave out the line number; these lines still come last.
    start(kFileStart)
        .append(std::to_string(rest))
        .append(rest == 1 ? " more warning about " : " more warnings about ")
        .append(kRestOfKind[k])
        .append(", not shown");
  }
  return lines;
}
