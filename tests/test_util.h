// Small helpers shared by the unit tests: building relations by hand and
// reading them back as plain strings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relations.h"
#include "support.h"  // Utf8, for the tests that name files

using Table = std::vector<std::vector<std::string>>;

inline Table AsTable(const Rows& rows) {
  Table t;
  for (std::size_t i = 0; i < rows.size(); ++i) t.emplace_back(rows[i].begin(), rows[i].end());
  return t;
}

inline egyrel MakeRelation(std::string name, std::vector<std::string> columns, const Table& rows) {
  egyrel r;
  r.name = std::move(name);
  r.columns = std::move(columns);
  for (const auto& s : rows) r.rows.push_back(s);
  return r;
}

inline Relacio LoadedFrom(std::string bytes) {
  Relacio db;
  db.LoadBytes(std::make_shared<const std::string>(std::move(bytes)));
  return db;
}
