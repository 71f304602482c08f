// Whole runs of the program in the fault test's process (Run, as main calls
// it), with file-system calls or allocations failing as a test chooses, and
// the fixtures and expected texts the fault tests share.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/run.h"
#include "fault/allocation_hook.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "support.h"

namespace fs = std::filesystem;

struct InProcessRun {
  int status = 0;
  std::string message;
  std::string errors;                                        // what the run wrote to standard error
  long calls = 0;                                            // file-system calls or allocations the run made
  std::array<long, platform::kFileCallKinds> callsOfKind{};  // the file-system calls of each kind
  // The file-system call made to fail, if one was.
  bool failed = false;
  platform::FileCall failedCall = platform::FileCall::kOpen;
};

enum class Fault { kNone, kFileCalls, kAllocations };

// One in-process run of `reljoin in out`, with the faults that `inject` sets
// up in the platform layer or, for allocations, the nth (from then on when
// lasting) failing.
inline InProcessRun RunWith(const fs::path& in, const std::string& out, const std::function<void()>& inject,
                            long allocationAt, bool lasting) {
  // Two threads, whatever the machine: the fixture's parts are found on
  // both, and every allocation of starting and running them fails in turn.
  ::setenv("RELJOIN_THREADS", "2", 1);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* messages = open_memstream(&buffer, &length);
  if (messages == nullptr) std::abort();
  char* errorBuffer = nullptr;
  std::size_t errorLength = 0;
  std::FILE* errors = open_memstream(&errorBuffer, &errorLength);
  if (errors == nullptr) std::abort();
  const std::string b = in.string();
  const char* argv[] = {"reljoin", b.c_str(), out.c_str(), nullptr};
  InProcessRun f;
  inject();
  ArmAllocationFaults(allocationAt, lasting);
  f.status = Run(3, argv, messages, errors);
  const long allocations = DisarmAllocationFaults();
  f.calls = allocationAt > 0 ? allocations : platform::CallCount();
  for (std::size_t k = 0; k < f.callsOfKind.size(); ++k)
    f.callsOfKind[k] = platform::CallCount(static_cast<platform::FileCall>(k));
  f.failed = platform::Failed();
  f.failedCall = platform::FailedCall();
  platform::InjectFault(0, false);
  platform::InjectRefusal(platform::FileCall::kOpenUnnamed, 0);
  std::fclose(messages);
  f.message.assign(buffer, length);
  std::free(buffer);
  std::fclose(errors);
  f.errors.assign(errorBuffer, errorLength);
  std::free(errorBuffer);
  return f;
}

// One in-process run with the nth call of one kind failing (from then on when
// lasting); `named`: on a file system that makes no unnamed files.
inline InProcessRun RunInProcess(const fs::path& in, const fs::path& out, Fault fault, long n, bool lasting,
                                 bool named = false) {
  return RunWith(
      in, out.string(),
      [&] {
        platform::InjectFault(fault == Fault::kFileCalls ? n : 0, lasting);
        if (named) platform::InjectRefusal(platform::FileCall::kOpenUnnamed, EOPNOTSUPP);
      },
      fault == Fault::kAllocations ? n : 0, lasting);
}

// The calls that the output depends on wherever they are made: one that
// fails must fail the run. (A failed close, status or flush may be one the
// run goes on after: a probe's close, the folder's flush; the table below
// says which.)
inline bool OutputDependsOn(platform::FileCall call) {
  using platform::FileCall;
  for (FileCall c :
       {FileCall::kOpen, FileCall::kOpenUnnamed, FileCall::kCreateNamed, FileCall::kRead, FileCall::kWrite,
        FileCall::kDup, FileCall::kLink, FileCall::kRename, FileCall::kLstat, FileCall::kReadlink, FileCall::kFchmod})
    if (c == call) return true;
  return false;
}

// The line that tells that the output is in place but its folder was not
// flushed to disk.
inline std::string FolderNotFlushed(const std::string& output, int error) {
  return "reljoin: " + output +
         ": warning: the new file is in place, but its folder could not be flushed to disk: " + std::strerror(error) +
         "\n";
}

// The last line of a text, with its line end ("" for none).
inline std::string LastLine(const std::string& text) {
  if (text.empty()) return "";
  const std::size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// A chain of three relations, `n` rows each. With 2,500 rows the joined rows
// fill more than a megabyte, so that the output takes several writes; failing
// allocations need no more than a few rows to reach every allocating path.
inline std::string Fixture(int n) {
  std::string s = "R(k, a)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", a" + std::to_string(i) + "\n";
  s += "\nS(k, b)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", b" + std::to_string(i) + "\r\n";
  s += "\nT(b, c)\n";
  for (int i = 0; i < n; ++i) s += "b" + std::to_string(i) + ", c\n";
  s += "\njoin(R, S)\njoin(T, Missing)\n";
  return s;
}
