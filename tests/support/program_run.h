// What starting a test program asks for (RunOptions) and what it gives
// (ProgramRun); RunProgram itself is in run_program_posix.h and
// run_program_windows.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  bool started = false;  // false when the program could not be started
  int startError = 0;    // then, the system's error code (errno, or GetLastError on Windows)
  int status = -1;       // exit status; -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if any (POSIX)
  std::string out;       // everything it wrote to standard output
  std::string err;       // everything it wrote to standard error (unless RunOptions::errorsTo)
};

struct RunOptions {
  std::filesystem::path cwd{};                   // empty: the test's own
  std::uint64_t fileSizeLimit = 0;               // POSIX RLIMIT_FSIZE in bytes; 0: none
  bool ignoreFileSizeSignal = false;             // SIGXFSZ ignored, so a write past the limit fails with EFBIG
  int ignoredSignal = 0;                         // POSIX: this signal ignored, as nohup ignores SIGHUP; 0: none
  std::uint64_t addressSpaceLimit = 0;           // POSIX RLIMIT_AS; 0: none; skipped under AddressSanitizer
  std::function<void(long pid)> whileRunning{};  // called after the start, before standard output is read to its end
  long userId = -1;                              // POSIX: run as this user (the test must be root); -1: as the test
  long groupId = -1;                             // and this group (needed with userId)
  std::vector<long> otherGroups{};               // and these supplementary groups, when userId is set
  std::filesystem::path errorsTo{};              // standard error into this file (/dev/full, NUL); empty: caught
  bool errorsUnread = false;  // standard error a pipe whose reading end is closed (wins over errorsTo)
  bool outputClosed = false;  // POSIX: standard output closed, as by "1>&-" (nothing is caught)
};
