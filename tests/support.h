// Interim: replaced by the shared support header.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform.h"

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
inline void WriteBytes(const std::filesystem::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
inline std::string PlatformLineEnds(std::string_view s) {
  std::string out;
  for (char c : s) c == '\n' ? out += platform::kLineEnd : out += c;
  return out;
}
inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
inline std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("reljoin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(std::u8string(name.begin(), name.end())); }
  std::set<std::string> Names() const { return Listing(path_); }

 private:
  std::filesystem::path path_;
};
inline std::string FirstDifference(std::string_view expected, std::string_view actual) {
  return expected == actual ? "" : "differ";
}
