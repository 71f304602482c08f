// Runs a program for the end-to-end tests: arguments as UTF-8, standard input
// empty, standard output caught whole, and the exit status. The same calls on
// POSIX (posix_spawn) and on Windows (CreateProcessW, wide arguments).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

struct ProgramRun {
  bool started = false;  // false when the program could not be started
  int error = 0;           // then, the system's error code
  int status = -1;       // exit status; -1 when it did not exit normally
  int sig = 0;            // the signal that ended it, if any (POSIX)
  std::string out;    // everything it wrote to standard output
};

#ifdef _WIN32

namespace run_program_detail {

inline std::wstring Widen(const std::string& s) {
  const std::u8string u(s.begin(), s.end());
  return std::filesystem::path(u).wstring();
}

// One argument on a Windows command line, quoted so that the C runtime's
// parser (and CommandLineToArgvW) gives it back unchanged.
inline std::wstring QuoteArgument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  for (auto it = a.begin();; ++it) {
    std::size_t sep = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++sep;
    }
    if (it == a.end()) {
      r.append(sep * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      r.append(sep * 2 + 1, L'\\');
    } else {
      r.append(sep, L'\\');
    }
    r.push_back(*it);
  }
  r.push_back(L'"');
  return r;
}

}  // namespace run_program_detail

// `cwd`, when not empty, is the program's working folder.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
  using namespace run_program_detail;
  ProgramRun f;
  if (argv.empty()) return f;
  std::wstring row;
  for (const auto& a : argv) {
    if (!row.empty()) row += L' ';
    row += QuoteArgument(Widen(a));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return f;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nullInput = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                               nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullInput;
  si.hStdOutput = writeEnd;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::wstring program = Widen(argv[0]);
  const std::wstring workDir = cwd.wstring();
  // Under Wine a start now and then fails for a moment while the server is
  // busy with the other test processes; a few tries with a pause ride it out.
  BOOL ok = FALSE;
  for (DWORD attempt = 1; attempt <= 5; ++attempt) {
    ok = ::CreateProcessW(program.c_str(), row.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    if (ok) break;
    f.error = static_cast<int>(::GetLastError());
    if (attempt < 5) ::Sleep(200 * attempt);
  }
  ::CloseHandle(writeEnd);
  if (nullInput != INVALID_HANDLE_VALUE) ::CloseHandle(nullInput);
  if (!ok) {
    ::CloseHandle(readEnd);
    return f;
  }
  f.started = true;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) f.out.append(buf, n);
  ::CloseHandle(readEnd);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  if (::GetExitCodeProcess(pi.hProcess, &code)) f.status = static_cast<int>(code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return f;
}

#else

// `cwd`, when not empty, is the program's working folder.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
  ProgramRun f;
  if (argv.empty()) return f;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return f;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    f.error = rc;
    return f;
  }
  f.started = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      f.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) f.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) f.sig = WTERMSIG(ws);
  return f;
}

#endif
