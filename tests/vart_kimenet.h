// The output file that a relation file should give, put together here
// independently of the writer: the copy of the bytes line by line (a CR right
// before an LF belongs to the line end), one empty line, and the joined
// relation under the name result. Line ends are LF, as on Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relaciok.h"

inline std::string VartKimenet(std::string_view s, const egyrel& e) {
  std::string ki;
  for (std::size_t hol = 0; hol < s.size();) {
    const std::size_t lf = s.find('\n', hol);
    if (lf == std::string_view::npos) {
      ki.append(s.substr(hol)).append("\n");
      break;
    }
    std::string_view sor = s.substr(hol, lf - hol);
    if (!sor.empty() && sor.back() == '\r') sor.remove_suffix(1);
    ki.append(sor).append("\n");
    hol = lf + 1;
  }
  ki += "\nresult(";
  for (std::size_t i = 0; i < e.columns.size(); ++i) ki.append(i ? ", " : "").append(e.columns[i]);
  ki += ")\n";
  for (std::size_t r = 0; r < e.rows.size(); ++r) {
    bool elso = true;
    for (std::string_view v : e.rows[r]) {
      ki.append(elso ? "" : ",").append(v);
      elso = false;
    }
    if (!elso) ki += "\n";  // a row without values leaves no line
  }
  return ki;
}
