// What the end-to-end tests share: the real reljoin binary started on real
// files (Reljoin), its messages and usage in the platform's line ends, the
// reason line of a failure, a small relation file and its output, paths
// written with DIR, and an environment variable set for the next run.
//
// On Windows the same tests run, except those on what Windows does not have
// in this form (symbolic links, named pipes of the file system, permission
// bits, /dev/stdout and /dev/full, resource limits); the null device is NUL
// there.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace e2e {

namespace fs = std::filesystem;

// The name exists (a link counts itself, not what it points to).
inline bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

#ifdef _WIN32
inline const std::string kNullDevice = "NUL";
#else
inline const std::string kNullDevice = "/dev/null";
#endif

// reljoin with these arguments (the program's name is added in front); a
// program that cannot be started fails the test.
inline ProgramRun Reljoin(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv{RELJOIN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r = RunProgram(argv, options);
  if (!r.started) ADD_FAILURE() << "could not start " << argv[0] << " (error " << r.startError << ")";
  return r;
}

inline ProgramRun Reljoin(const fs::path& in, const fs::path& out, const RunOptions& options = {}) {
  return Reljoin({Utf8(in), Utf8(out)}, options);
}

// Messages, in the platform's line ends.
inline const std::string kArgCount = PlatformLineEnds("Hibas parameterszam!\n");
inline const std::string kInputError = PlatformLineEnds("Input error!\n");
inline const std::string kCreateError = PlatformLineEnds("File creating error!\n");
inline const std::string kNoMemory = PlatformLineEnds("Not enough memory!\n");

// After a wrong argument count, on standard error: how to call the program,
// what it does, its version.
inline const std::string kUsage = PlatformLineEnds(
    "usage: reljoin IN OUT\n"
    "Joins the relations that the join lines of IN list, from left to right, and writes OUT: a copy of IN, an "
    "empty line and the joined relation under the name result.\n"
    "reljoin " RELJOIN_VERSION "\n");

// The line on standard error that names the file that failed, what was being
// done and the system's reason: on POSIX exactly strerror's text of
// `posixError`; on Windows the system's own message, which only has to be
// there, on one line.
inline void ExpectReason(const std::string& err, const std::string& path, const std::string& doing, int posixError) {
  const std::string start = "reljoin: " + path + ": " + doing;
#ifdef _WIN32
  (void)posixError;
  EXPECT_TRUE(err.starts_with(start) && err.size() > start.size() + 3 && err.ends_with("\r\n") &&
              err.find('\n') == err.size() - 1)
      << err;
#else
  EXPECT_EQ(err, start + std::strerror(posixError) + "\n");
#endif
}

// A small relation file and its output file, used by most scenarios.
inline const std::string kRelations = "R(a, b)\n1, x\n2, y\n\nS(b, c)\nx, p\ny, q\n\njoin(R, S)\n";
inline const std::string kJoined = "result(a, b, c)\n1,x,p\n2,y,q\n";
inline std::string OutputFor(const std::string& relations) { return PlatformLineEnds(relations + "\n" + kJoined); }
inline const std::string kOldContent = "old content, longer than nothing\nsecond old line\n";

// Paths in a scenario are written with DIR for the test's folder and DIRNAME
// for that folder's own name.
inline std::string Expand(const std::string& s, const TempDir& t) {
  std::string r;
  for (std::size_t at = 0; at < s.size();) {
    if (s.compare(at, 7, "DIRNAME") == 0) {
      r += Utf8(t.path().filename());
      at += 7;
    } else if (s.compare(at, 3, "DIR") == 0) {
      r += Utf8(t.path());
      at += 3;
    } else {
      r += s[at++];
    }
  }
  return r;
}

// Sets an environment variable of this process, which the program started
// next inherits, and removes it again.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
  }
  ~EnvironmentVariable() {
#ifdef _WIN32
    _putenv_s(name_, "");
#else
    ::unsetenv(name_);
#endif
  }

 private:
  const char* name_;
};

}  // namespace e2e
