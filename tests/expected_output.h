// The output file that a relation file should give, put together here
// independently of the writer: the copy of the bytes line by line (a CR right
// before an LF belongs to the line end), one empty line, and the joined
// relation under the name result. Line ends are LF, as on Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relation_builders.h"

// The copy of the relation file's bytes, line by line, and the added empty line.
inline std::string ExpectedCopy(std::string_view s) {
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
  return out + "\n";
}

inline std::string ExpectedOutput(std::string_view s, const std::vector<std::string>& columns, const Table& rows) {
  std::string out = ExpectedCopy(s) + "result(";
  for (std::size_t i = 0; i < columns.size(); ++i) out.append(i ? ", " : "").append(columns[i]);
  out += ")\n";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) out.append(i ? "," : "").append(row[i]);
    if (!row.empty()) out += "\n";  // a row without values leaves no line
  }
  return out;
}

inline std::string ExpectedOutput(std::string_view s, const egyrel& e) {
  return ExpectedOutput(s, e.columns, AsTable(e.rows));
}
