// RunProgram on Windows: CreateProcessW with the arguments quoted as the C
// runtime splits them, standard output and standard error caught.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "program_run.h"

namespace support_detail {

inline std::wstring Widen(const std::string& utf8) { return PathFromUtf8(utf8).wstring(); }

// One argument on a Windows command line, quoted so that the C runtime's
// parser (and CommandLineToArgvW) gives it back unchanged.
inline std::wstring QuoteArgument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  for (auto it = a.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == a.end()) {
      r.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      r.append(backslashes * 2 + 1, L'\\');
    } else {
      r.append(backslashes, L'\\');
    }
    r.push_back(*it);
  }
  r.push_back(L'"');
  return r;
}

}  // namespace support_detail

// Starts argv[0] with argv (UTF-8, argv[0] included), standard input from NUL
// and standard output and standard error into pipes that are read to their
// ends (standard error by a thread of its own), then waits for the program.
// The limits and the user of RunOptions are POSIX only and do nothing here.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  using namespace support_detail;
  ProgramRun run;
  if (argv.empty()) {
    run.startError = static_cast<int>(ERROR_INVALID_PARAMETER);
    return run;
  }
  std::wstring commandLine;
  for (const auto& a : argv) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += QuoteArgument(Widen(a));
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    run.startError = static_cast<int>(::GetLastError());
    return run;
  }
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE errorsRead = nullptr, errorsWrite = nullptr;
  if (options.errorsUnread) {
    if (::CreatePipe(&errorsRead, &errorsWrite, &inheritable, 0)) {
      ::CloseHandle(errorsRead);
      errorsRead = nullptr;
    } else {
      errorsWrite = nullptr;
    }
  } else if (options.errorsTo.empty()) {
    if (::CreatePipe(&errorsRead, &errorsWrite, &inheritable, 0)) {
      ::SetHandleInformation(errorsRead, HANDLE_FLAG_INHERIT, 0);
    } else {
      errorsWrite = nullptr;
    }
  } else {
    errorsWrite = ::CreateFileW(options.errorsTo.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
    if (errorsWrite == INVALID_HANDLE_VALUE) errorsWrite = nullptr;
  }
  if (errorsWrite == nullptr) {
    run.startError = static_cast<int>(::GetLastError());
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
    return run;
  }
  HANDLE nullInput =
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullInput;
  startup.hStdOutput = writeEnd;
  startup.hStdError = errorsWrite;
  PROCESS_INFORMATION process{};
  const std::wstring program = Widen(argv[0]);
  const std::wstring workDir = options.cwd.wstring();
  // Under Wine a start now and then fails for a moment while the server is
  // busy with the other test processes; a few tries with a pause ride it out.
  BOOL ok = FALSE;
  for (DWORD attempt = 1; attempt <= 5; ++attempt) {
    ok = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          workDir.empty() ? nullptr : workDir.c_str(), &startup, &process);
    if (ok) break;
    run.startError = static_cast<int>(::GetLastError());
    if (attempt < 5) ::Sleep(200 * attempt);
  }
  ::CloseHandle(writeEnd);
  ::CloseHandle(errorsWrite);
  if (nullInput != INVALID_HANDLE_VALUE) ::CloseHandle(nullInput);
  if (!ok) {
    ::CloseHandle(readEnd);
    if (errorsRead != nullptr) ::CloseHandle(errorsRead);
    return run;
  }
  run.started = true;
  run.startError = 0;
  const auto readAll = [](HANDLE from, std::string& into) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
    ::CloseHandle(from);
  };
  std::thread errorsReader;
  if (errorsRead != nullptr) errorsReader = std::thread(readAll, errorsRead, std::ref(run.err));
  const auto finish = [&] {
    readAll(readEnd, run.out);
    if (errorsReader.joinable()) errorsReader.join();
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  };
  if (options.whileRunning) {
    try {
      options.whileRunning(static_cast<long>(process.dwProcessId));
    } catch (...) {
      ::TerminateProcess(process.hProcess, 1);
      finish();
      throw;
    }
  }
  finish();
  return run;
}
