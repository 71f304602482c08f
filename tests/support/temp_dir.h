// Fresh temporary folders for a test, removed with all they hold, also
// what a test took the permissions of.
#pragma once

#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "files.h"

namespace support_detail {

// Gives back the write (and, for folders, list and enter) permission that a
// test took away, so that everything below `dir` can be removed; on Windows
// that clears the read-only attribute. Symbolic links are not followed: what
// they point to may lie outside the folder.
inline void MakeRemovable(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    const fs::file_status s = it->symlink_status(statusError);
    if (statusError || fs::is_symlink(s)) continue;
    if (fs::is_directory(s)) {
      MakeRemovable(it->path());
    } else {
      std::error_code ignored;
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
    }
  }
}

}  // namespace support_detail

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes. Its name is made unique by the system (mkdtemp)
// on POSIX; on Windows a random name is taken only if this creates the folder.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path();
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path p = base / ("reljoin-test-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(p, ec)) path_ = p;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder in " + Utf8(base));
#else
    std::string pattern = (base / "reljoin-test-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const int error = errno;
      throw std::system_error(error, std::generic_category(), "cannot make a temporary folder in " + Utf8(base));
    }
    path_ = pattern;
#endif
  }
  ~TempDir() {
    support_detail::MakeRemovable(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name in the folder; `name` may be UTF-8 and may hold "/" for subfolders.
  std::filesystem::path operator/(std::string_view name) const { return path_ / PathFromUtf8(name); }
  std::set<std::string> Names() const { return Listing(path_); }

 private:
  std::filesystem::path path_;
};
