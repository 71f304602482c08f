// The output file that a relation file should give, put together here
// independently of the writer: the copy of the bytes line by line (a CR right
// before an LF belongs to the line end), one empty line, and the joined
// relation under the name result. Line ends are LF, as on Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relation_builders.h"

inline std::string ExpectedOutput(std::string_view s, const egyrel& e) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.append(s.substr(pos)).append("\n");
      break;
    }
    std::string_view line = s.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.append(line).append("\n");
    pos = lf + 1;
  }
  out += "\nresult(";
  for (std::size_t i = 0; i < e.columns.size(); ++i) out.append(i ? ", " : "").append(e.columns[i]);
  out += ")\n";
  for (std::size_t r = 0; r < e.rows.size(); ++r) {
    bool first = true;
    for (const std::string& v : RowAt(e.rows, r)) {
      out.append(first ? "" : ",").append(v);
      first = false;
    }
    if (!first) out += "\n";  // a row without values leaves no line
  }
  return out;
}
