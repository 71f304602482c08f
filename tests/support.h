// What tests need around the program: whole files read and written byte for
// byte, fresh temporary folders, the program started on real files with its
// standard output caught, and a short report of where two outputs first
// differ. Header-only and free of GoogleTest, so fuzz targets may use it too.
// POSIX and Windows (MinGW-w64).
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

// ---------------------------------------------------------------- environment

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

// ---------------------------------------------------------------- files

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

// ---------------------------------------------------------------- temporary folders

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

// ---------------------------------------------------------------- comparing outputs

namespace support_detail {

// A line longer than this is shown as a window around the first difference,
// with this much of the line before it. A window that starts at the line's
// start is kept while it shows this much after the difference.
constexpr std::size_t kShownBytes = 100;
constexpr std::size_t kShownBeforeDifference = 40;
constexpr std::size_t kShownAfterDifference = 20;

// Control bytes spelt out, so that a CR, a TAB or a NUL in a row is seen.
inline std::string Escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      r += "<CR>";
    } else if (c == '\t') {
      r += "<TAB>";
    } else if (c == '\0') {
      r += "<NUL>";
    } else if (u < 0x20 || u == 0x7F) {
      r += "<0x";
      r += kHex[u >> 4];
      r += kHex[u & 0xF];
      r += '>';
    } else {
      r += c;
    }
  }
  return r;
}

// The line of `text` that starts at `lineStart`, cut to the same window as
// the other text's line (from `from`, at most kShownBytes bytes).
inline std::string ShownLine(std::string_view text, std::size_t lineStart, std::size_t from) {
  if (lineStart >= text.size()) return "(no line: the text ends before it)";
  const std::size_t lf = text.find('\n', lineStart);
  const std::string_view line =
      text.substr(lineStart, lf == std::string_view::npos ? std::string_view::npos : lf - lineStart);
  const std::string_view shown = line.substr(std::min(from, line.size()), kShownBytes);
  std::string r = from > 0 ? "..." : "";
  r += '`';
  r += Escaped(shown);
  r += '`';
  if (from + shown.size() < line.size()) r += "...";
  if (lf == std::string_view::npos) r += " (no line end: the text ends here)";
  return r;
}

}  // namespace support_detail

// "" when the texts are equal. Otherwise where they first differ: the line
// number (from 1) and the byte within that line, the expected and the actual
// line (control bytes spelt out, a long line cut to a window around the
// difference), and both sizes. Lines end at "\n"; a CR before it is shown.
inline std::string FirstDifference(std::string_view expected, std::string_view actual) {
  using namespace support_detail;
  if (expected == actual) return {};
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end()).first - expected.begin());
  // Both texts are the same up to `at`, so the line starts at the same place in both.
  const std::size_t lineStart = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;  // npos + 1 is 0
  const auto line = std::count(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(lineStart), '\n') + 1;
  const std::size_t column = at - lineStart;
  // From the line's start while the difference lies well inside the first window.
  const std::size_t from = column + kShownAfterDifference < kShownBytes ? 0 : column - kShownBeforeDifference;
  std::string r = "line " + std::to_string(line) + " differs from its byte " + std::to_string(column + 1) + " on\n";
  r += "  expected: " + ShownLine(expected, lineStart, from) + "\n";
  r += "  actual:   " + ShownLine(actual, lineStart, from) + "\n";
  r += "  sizes: expected " + std::to_string(expected.size()) + " bytes, actual " + std::to_string(actual.size()) +
       " bytes";
  return r;
}

// ---------------------------------------------------------------- starting the program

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
  std::uint64_t addressSpaceLimit = 0;           // POSIX RLIMIT_AS; 0: none; skipped under AddressSanitizer
  std::function<void(long pid)> whileRunning{};  // called after the start, before standard output is read to its end
  long userId = -1;                              // POSIX: run as this user (the test must be root); -1: as the test
  long groupId = -1;                             // and this group (needed with userId)
  std::vector<long> otherGroups{};               // and these supplementary groups, when userId is set
  std::filesystem::path errorsTo{};              // standard error into this file (/dev/full, NUL); empty: caught
  bool errorsUnread = false;  // standard error a pipe whose reading end is closed (wins over errorsTo)
  bool outputClosed = false;  // POSIX: standard output closed, as by "1>&-" (nothing is caught)
};

#ifdef _WIN32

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

#else

namespace support_detail {

// AddressSanitizer and ThreadSanitizer both reserve terabytes of address
// space: under either, an address space limit is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A descriptor that closes itself on exec and is not 0, 1 or 2, so that
// putting the child's standard input and output in place cannot overwrite it
// (the test may run with standard input closed).
inline int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

inline bool ClosingPipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  const int error = errno;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  errno = error;
  return false;
}

// Everything the child needs, made before the fork: after it, the child of a
// test that runs threads may only make async-signal-safe calls until exec.
struct ChildPlan {
  char* const* argv;
  const char* cwd;  // null: stay
  int nullInput;
  int output;  // -1: standard output closed
  int errors;
  int report;  // the child writes its errno here when it cannot exec
  rlimit fileSize;
  bool limitFileSize;
  bool ignoreFileSizeSignal;
  rlimit addressSpace;
  bool limitAddressSpace;
  bool switchUser;
  uid_t userId;
  gid_t groupId;
  const gid_t* otherGroups;
  std::size_t otherGroupCount;
};

[[noreturn]] inline void FailChild(int report) {
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The program starts as from a shell: every signal at its default action
// (only ignored ones would survive exec) and none blocked, whatever the test
// process has set; then SIGXFSZ ignored on request.
[[noreturn]] inline void ExecChild(const ChildPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action {};
  ::sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &action, nullptr);
  if (plan.ignoreFileSizeSignal) {
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &action, nullptr);
  }
  if (::dup2(plan.nullInput, 0) < 0 ||
      (plan.output >= 0 ? ::dup2(plan.output, 1) < 0 : ::close(1) != 0 && errno != EBADF) || ::dup2(plan.errors, 2) < 0)
    FailChild(plan.report);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) FailChild(plan.report);
  if (plan.limitFileSize && ::setrlimit(RLIMIT_FSIZE, &plan.fileSize) != 0) FailChild(plan.report);
  if (plan.limitAddressSpace && ::setrlimit(RLIMIT_AS, &plan.addressSpace) != 0) FailChild(plan.report);
  // Groups first: once the user is no longer root it may not change them.
  if (plan.switchUser && (::setgroups(plan.otherGroupCount, plan.otherGroups) != 0 || ::setgid(plan.groupId) != 0 ||
                          ::setuid(plan.userId) != 0))
    FailChild(plan.report);
  ::execve(plan.argv[0], plan.argv, environ);
  FailChild(plan.report);
}

inline ssize_t ReadRetrying(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads the two pipes to their ends, each as it has data, so that neither
// fills up and stops the program while the other is read. A descriptor of -1
// is not read.
inline void ReadBoth(int first, std::string& firstText, int second, std::string& secondText) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* texts[2] = {&firstText, &secondText};
  int open = (first >= 0) + (second >= 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ReadRetrying(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

inline int WaitRetrying(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace support_detail

// Starts argv[0] (a path: no search of PATH) with argv (argv[0] included),
// standard input from /dev/null and standard output and standard error into
// pipes that are read to their ends, then waits for the program.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  using namespace support_detail;
  ProgramRun run;
  if (argv.empty()) {
    run.startError = EINVAL;
    return run;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string cwd = options.cwd.native();

  int output[2], errors[2] = {-1, -1}, report[2];
  if (!ClosingPipe(output)) {
    run.startError = errno;
    return run;
  }
  const bool errorsCaught = options.errorsTo.empty() && !options.errorsUnread;
  if (errorsCaught || options.errorsUnread
          ? !ClosingPipe(errors)
          : (errors[1] = AboveStandard(::open(options.errorsTo.c_str(), O_WRONLY | O_CLOEXEC))) < 0) {
    run.startError = errno;
    ::close(output[0]);
    ::close(output[1]);
    return run;
  }
  if (!ClosingPipe(report)) {
    run.startError = errno;
    for (int fd : {output[0], output[1], errors[0], errors[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }
  const int nullInput = AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullInput < 0) {
    run.startError = errno;
    for (int fd : {output[0], output[1], errors[0], errors[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }

  if (options.errorsUnread) {
    // Nobody will read what the program writes to standard error.
    ::close(errors[0]);
    errors[0] = -1;
  }
  ChildPlan plan{};
  plan.argv = args.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.nullInput = nullInput;
  plan.output = options.outputClosed ? -1 : output[1];
  plan.errors = errors[1];
  plan.report = report[1];
  plan.limitFileSize = options.fileSizeLimit > 0;
  plan.fileSize.rlim_cur = plan.fileSize.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
  plan.ignoreFileSizeSignal = options.ignoreFileSizeSignal;
  // AddressSanitizer reserves terabytes of address space up front: under a
  // limit the program would not even start.
  plan.limitAddressSpace = options.addressSpaceLimit > 0 && !kAddressSanitizer;
  plan.addressSpace.rlim_cur = plan.addressSpace.rlim_max = static_cast<rlim_t>(options.addressSpaceLimit);
  const std::vector<gid_t> otherGroups(options.otherGroups.begin(), options.otherGroups.end());
  plan.switchUser = options.userId >= 0;
  plan.userId = static_cast<uid_t>(options.userId);
  plan.groupId = static_cast<gid_t>(options.groupId);
  plan.otherGroups = otherGroups.data();
  plan.otherGroupCount = otherGroups.size();

  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(plan);
  const int forkError = errno;
  ::close(nullInput);
  ::close(output[1]);
  ::close(errors[1]);
  ::close(report[1]);
  if (pid < 0) {
    run.startError = forkError;
    ::close(output[0]);
    if (errors[0] >= 0) ::close(errors[0]);
    ::close(report[0]);
    return run;
  }

  // The report pipe closes on a successful exec; an errno on it means none.
  int childError = 0;
  const ssize_t reported = ReadRetrying(report[0], &childError, sizeof childError);
  ::close(report[0]);
  if (reported == static_cast<ssize_t>(sizeof childError)) {
    ::close(output[0]);
    if (errors[0] >= 0) ::close(errors[0]);
    WaitRetrying(pid);
    run.startError = childError;
    return run;
  }
  run.started = true;

  const auto finish = [&] {
    ReadBoth(output[0], run.out, errors[0], run.err);
    const int status = WaitRetrying(pid);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  };
  if (options.whileRunning) {
    try {
      options.whileRunning(static_cast<long>(pid));
    } catch (...) {
      ::kill(pid, SIGKILL);
      finish();
      throw;
    }
  }
  finish();
  return run;
}

#endif
