// Small helpers shared by the unit tests: building relations by hand and
// reading them back as plain strings.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "relaciok.h"

using Tabla = std::vector<std::vector<std::string>>;

inline Tabla Tablaba(const Sorok& sorok) {
  Tabla t;
  for (std::size_t i = 0; i < sorok.size(); ++i) t.emplace_back(sorok[i].begin(), sorok[i].end());
  return t;
}

inline egyrel Rel(std::string nev, std::vector<std::string> oszlopok, const Tabla& sorok) {
  egyrel r;
  r.name = std::move(nev);
  r.columns = std::move(oszlopok);
  for (const auto& s : sorok) r.rows.push_back(s);
  return r;
}

inline Relacio Betoltve(std::string bajtok) {
  Relacio db;
  db.Betolt(std::make_shared<const std::string>(std::move(bajtok)));
  return db;
}

// A path as the program takes it: UTF-8 bytes (on POSIX, the name's bytes as
// they are; on Windows, the UTF-16 name converted).
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
