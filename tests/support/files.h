// Test files read and written byte for byte, paths as the program takes
// them, expected texts in the platform's line ends, a folder's names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// A path as the program takes it on its command line: UTF-8 (on POSIX the
// name's bytes as they are, on Windows the UTF-16 name converted).
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The whole file, read in binary; "" when it is missing or cannot be read.
inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f.is_open()) return {};
  std::string bytes;
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) {
    const std::uintmax_t size = std::filesystem::file_size(p, ec);
    if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  }
  std::vector<char> chunk(std::size_t{1} << 16);
  while (f.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || f.gcount() > 0)
    bytes.append(chunk.data(), static_cast<std::size_t>(f.gcount()));
  return bytes;
}

// The whole file, written in binary over whatever it held. A file that cannot
// be written throws, so the test that set it up fails with the path named.
inline void WriteBytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw std::runtime_error("cannot write " + Utf8(p));
}

// Every "\n" of an expected text as the platform writes a line end.
inline std::string PlatformLineEnds(std::string_view text) {
#ifdef _WIN32
  std::string r;
  r.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
#else
  return std::string(text);
#endif
}

// Names in a folder (UTF-8), sorted. A missing folder throws: a test that
// expects no names there should not pass because the folder is gone.
inline std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(Utf8(e.path().filename()));
  return names;
}
