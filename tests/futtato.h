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

struct Futas {
  bool elindult = false;  // false when the program could not be started
  int hiba = 0;           // then, the system's error code
  int allapot = -1;       // exit status; -1 when it did not exit normally
  int jel = 0;            // the signal that ended it, if any (POSIX)
  std::string kimenet;    // everything it wrote to standard output
};

#ifdef _WIN32

namespace futtato_reszlet {

inline std::wstring Szeles(const std::string& s) {
  const std::u8string u(s.begin(), s.end());
  return std::filesystem::path(u).wstring();
}

// One argument on a Windows command line, quoted so that the C runtime's
// parser (and CommandLineToArgvW) gives it back unchanged.
inline std::wstring Idez(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring r = L"\"";
  for (auto it = a.begin();; ++it) {
    std::size_t per = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++per;
    }
    if (it == a.end()) {
      r.append(per * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      r.append(per * 2 + 1, L'\\');
    } else {
      r.append(per, L'\\');
    }
    r.push_back(*it);
  }
  r.push_back(L'"');
  return r;
}

}  // namespace futtato_reszlet

// `mappa`, when not empty, is the program's working folder.
inline Futas Futtat(const std::vector<std::string>& argv, const std::filesystem::path& mappa = {}) {
  using namespace futtato_reszlet;
  Futas f;
  if (argv.empty()) return f;
  std::wstring sor;
  for (const auto& a : argv) {
    if (!sor.empty()) sor += L' ';
    sor += Idez(Szeles(a));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE olvas = nullptr, ir = nullptr;
  if (!::CreatePipe(&olvas, &ir, &sa, 0)) return f;
  ::SetHandleInformation(olvas, HANDLE_FLAG_INHERIT, 0);
  HANDLE semmi = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                               nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = semmi;
  si.hStdOutput = ir;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::wstring program = Szeles(argv[0]);
  const std::wstring munka = mappa.wstring();
  // Under Wine a start now and then fails for a moment while the server is
  // busy with the other test processes; a few tries with a pause ride it out.
  BOOL ok = FALSE;
  for (DWORD proba = 1; proba <= 5; ++proba) {
    ok = ::CreateProcessW(program.c_str(), sor.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          munka.empty() ? nullptr : munka.c_str(), &si, &pi);
    if (ok) break;
    f.hiba = static_cast<int>(::GetLastError());
    if (proba < 5) ::Sleep(200 * proba);
  }
  ::CloseHandle(ir);
  if (semmi != INVALID_HANDLE_VALUE) ::CloseHandle(semmi);
  if (!ok) {
    ::CloseHandle(olvas);
    return f;
  }
  f.elindult = true;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(olvas, buf, sizeof buf, &n, nullptr) && n > 0) f.kimenet.append(buf, n);
  ::CloseHandle(olvas);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD kod = 0;
  if (::GetExitCodeProcess(pi.hProcess, &kod)) f.allapot = static_cast<int>(kod);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return f;
}

#else

// `mappa`, when not empty, is the program's working folder.
inline Futas Futtat(const std::vector<std::string>& argv, const std::filesystem::path& mappa = {}) {
  Futas f;
  if (argv.empty()) return f;
  int cso[2];
  if (::pipe2(cso, O_CLOEXEC) != 0) return f;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, cso[1], 1);
  if (!mappa.empty()) posix_spawn_file_actions_addchdir_np(&fa, mappa.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(cso[1]);
  if (rc != 0) {
    ::close(cso[0]);
    f.hiba = rc;
    return f;
  }
  f.elindult = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(cso[0], buf, sizeof buf);
    if (n > 0) {
      f.kimenet.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(cso[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) f.allapot = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) f.jel = WTERMSIG(ws);
  return f;
}

#endif
