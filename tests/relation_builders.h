// Relations built by hand and read back as plain strings, for the unit tests.
// Rows are read back through the row store's own cutting of values, the one
// the program uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relation/records.h"

using Table = std::vector<std::vector<std::string>>;

inline std::vector<std::string> RowAt(const Rows& rows, std::size_t i) {
  std::vector<std::string_view> values;
  rows.AppendValues(i, values);
  return {values.begin(), values.end()};
}

inline Table AsTable(const Rows& rows) {
  Table t;
  for (std::size_t i = 0; i < rows.size(); ++i) t.push_back(RowAt(rows, i));
  return t;
}

inline egyrel MakeRelation(std::string name, std::vector<std::string> columns, const Table& rows) {
  egyrel r;
  r.name = std::move(name);
  r.columns = std::move(columns);
  for (const auto& row : rows) r.rows.push_back(row);
  return r;
}

inline Relacio LoadedFrom(std::string bytes) {
  Relacio db;
  db.LoadBytes(std::move(bytes));
  return db;
}
