// Relation files made from a source of small numbers, for comparing the
// ordered join with the plain chain: a few relations over a tiny alphabet of
// column names (names repeat, also within a header) and of values (values
// match, some empty or blank), several relations of one name, ragged rows in
// about a third of the relations, some lines ending in CR LF, and join lists
// of one to eight names with repeats and names that match nothing. The
// source is a random generator in the tests and the fuzzer's bytes in the
// fuzz target.
#pragma once

#include <string>
#include <vector>

namespace random_join_file {

inline const char* const kColumnNames[] = {"A", "B", "C", "D", "a"};
inline const char* const kValues[] = {"", "1", "2", "x", "X", " "};
inline const char* const kRelationNames[] = {"P", "Q", "R", "S", "Z"};  // Z is never defined

// Values or names as one line: joined by commas, with one more comma when the
// last is empty (what follows the last comma counts only when not empty).
inline std::string Line(const std::vector<std::string>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  if (!values.empty() && values.back().empty()) s += ",";
  return s;
}

// `source.Upto(hi)` gives a number from 0 to hi.
template <class Source>
std::string Make(Source& source) {
  std::string file;
  const unsigned relations = 1 + source.Upto(4);
  for (unsigned r = 0; r < relations; ++r) {
    std::vector<std::string> header;
    const unsigned columns = 1 + source.Upto(2);
    for (unsigned c = 0; c < columns; ++c) header.emplace_back(kColumnNames[source.Upto(4)]);
    file += std::string(kRelationNames[source.Upto(3)]) + "(" + Line(header) + ")\n";
    const bool ragged = source.Upto(9) < 3;
    const unsigned rows = source.Upto(4);
    for (unsigned i = 0; i < rows; ++i) {
      unsigned width = columns;
      if (ragged && source.Upto(2) == 0) width = 1 + source.Upto(columns + 1);
      std::vector<std::string> row;
      for (unsigned k = 0; k < width; ++k) row.emplace_back(kValues[source.Upto(5)]);
      // Some rows end as on Windows.
      file += Line(row) + (source.Upto(3) == 0 ? "\r\n" : "\n");
    }
    file += "\n";
  }
  // One or two join lines, which form one list.
  const unsigned lines = 1 + source.Upto(1);
  unsigned left = 1 + source.Upto(7);
  for (unsigned l = 0; l < lines && left > 0; ++l) {
    const unsigned names = l + 1 == lines ? left : 1 + source.Upto(left - 1);
    left -= names;
    file += "join(";
    for (unsigned i = 0; i < names; ++i) file += std::string(i ? ", " : "") + kRelationNames[source.Upto(4)];
    file += ")\n";
  }
  return file;
}

}  // namespace random_join_file
