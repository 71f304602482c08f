// Small helpers shared by the unit tests: building relations by hand and
// reading them back as plain strings.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relations.h"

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

// A path as the program takes it: UTF-8 bytes (on POSIX, the name's bytes as
// they are; on Windows, the UTF-16 name converted).
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
