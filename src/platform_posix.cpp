#include "platform.h"

#include "fault_injection.h"
#include "huge_pages.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Links followed before a chain of them counts as a loop, as the system's own limit.
constexpr int kMaxLinks = 40;
// A pipe's data is read into a buffer of this size first; a regular file's
// size sizes the buffer instead.
constexpr std::size_t kPipeBuffer = std::size_t{1} << 16;
// The most that one read() asks for.
constexpr std::size_t kReadChunk = std::size_t{1} << 30;
// The output's name in the temporary name is cut to this many bytes, so that
// the temporary name (a dot, the name and ".XXXXXX") stays within a name's
// 255 bytes.
constexpr std::size_t kTemporaryBaseBytes = 200;

// Every file-system call below counts itself first; the one chosen by a
// test fails as the operating system would report it.
bool InjectedFailure() {
  if (!FaultDue()) return false;
  errno = EIO;
  return true;
}

int sysOpen(const char* path, int flags) {
  if (InjectedFailure()) return -1;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sysRead(int fd, char* p, std::size_t n) {
  if (InjectedFailure()) return -1;
  return ::read(fd, p, n);
}

ssize_t sysWrite(int fd, const char* p, std::size_t n) {
  if (InjectedFailure()) return -1;
  return ::write(fd, p, n);
}

int sysFsync(int fd) {
  if (InjectedFailure()) return -1;
  return ::fsync(fd);
}

int sysClose(int fd) {
  // A failed close still releases the descriptor.
  if (InjectedFailure()) {
    ::close(fd);
    errno = EIO;
    return -1;
  }
  return ::close(fd);
}

int sysRename(const char* from, const char* to) {
  if (InjectedFailure()) return -1;
  return ::rename(from, to);
}

int sysUnlink(const char* path) {
  if (InjectedFailure()) return -1;
  return ::unlink(path);
}

int sysMkstemp(std::string& pattern) {
  if (InjectedFailure()) return -1;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) pattern.assign(buf.data());
  return fd;
}

// The temporary file being written, for the signal handler to remove: a run
// that is interrupted leaves the output path as it was and nothing beside it.
char g_temporaryPath[PATH_MAX + 1];
volatile std::sig_atomic_t g_haveTemporary = 0;
constexpr int kInterrupting[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int sig) {
  // Only async-signal-safe calls here.
  if (g_haveTemporary) ::unlink(g_temporaryPath);
  struct sigaction base {};
  base.sa_handler = SIG_DFL;
  sigemptyset(&base.sa_mask);
  ::sigaction(sig, &base, nullptr);
  // Delivered with the default action as soon as this handler returns.
  ::raise(sig);
}

void InstallSignalHandlers() {
  static bool done = false;
  if (done) return;
  done = true;
  // A write past the file size limit fails with EFBIG, like a full disk,
  // instead of ending the process with the temporary file left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction handler {};
  handler.sa_handler = OnInterrupt;
  sigemptyset(&handler.sa_mask);
  for (int sig : kInterrupting) {
    struct sigaction old {};
    // A signal that the caller ignores stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &handler, nullptr);
  }
}

void NoteTemporary(const std::string& path) {
  if (path.size() >= sizeof g_temporaryPath) return;
  std::memcpy(g_temporaryPath, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_haveTemporary = 1;
}

void ForgetTemporary() { g_haveTemporary = 0; }

// Holds the interrupting signals back while it lives (also when left by an
// exception).
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : kInterrupting) sigaddset(&signals, sig);
    ::sigprocmask(SIG_BLOCK, &signals, &old_);
  }
  ~SignalsHeldBack() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t old_;
};

std::string FolderOf(const std::string& path) {
  auto sep = path.find_last_of('/');
  if (sep == std::string::npos) return ".";
  if (sep == 0) return "/";
  return path.substr(0, sep);
}

std::string BaseName(const std::string& path) {
  auto sep = path.find_last_of('/');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Follows symbolic links so that the file they point to is replaced and the
// links stay. A dangling link resolves to the missing file it names.
bool ResolveLinks(std::string& path) {
  for (int step = 0; step < kMaxLinks; ++step) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return false;
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (target.empty()) {
      errno = ENOENT;
      return false;
    }
    if (target.front() != '/') target = FolderOf(path) + "/" + target;
    path = std::move(target);
  }
  errno = ELOOP;  // a loop of links
  return false;
}

// Notes in `failure`, when given, that `path` failed with the last call's error.
void NoteFailure(Failure* failure, const char* path) {
  if (failure == nullptr) return;
  std::string reason = LastErrorText();  // before anything else can change errno
  *failure = {path, std::move(reason)};
}

}  // namespace

std::string LastErrorText() { return std::strerror(errno); }

bool ReadWholeFile(const char* path, std::string& out, Failure* failure) {
  out.clear();
  int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) {
    NoteFailure(failure, path);
    return false;
  }
  // A regular file's size only sizes the buffer; reading goes on to the end
  // of the data whatever the size said. One spare byte lets the last read
  // see the end without growing the buffer.
  std::size_t bufferSize = kPipeBuffer;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) bufferSize = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t got = 0;
  bool ok = true;
  try {
    out.reserve(bufferSize);
    AdviseHugePages(out.data(), out.capacity());
    out.resize(bufferSize);
    for (;;) {
      if (got == out.size()) out.resize(out.size() * 2);
      std::size_t ask = out.size() - got;
      if (ask > kReadChunk) ask = kReadChunk;
      ssize_t r = sysRead(fd, out.data() + got, ask);
      if (r < 0) {
        if (errno == EINTR) continue;
        NoteFailure(failure, path);
        ok = false;
        break;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
  } catch (...) {
    sysClose(fd);
    throw;
  }
  if (sysClose(fd) != 0 && ok) {
    NoteFailure(failure, path);
    ok = false;
  }
  out.resize(ok ? got : 0);
  return ok;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0) sysClose(fd_);
  fd_ = -1;
  if (!committed_ && !temporary_.empty()) {
    sysUnlink(temporary_.c_str());
    ForgetTemporary();
  }
  temporary_.clear();
}

bool OutputFile::Fail(std::string_view what, std::string_view path) {
  const std::string reason = LastErrorText();  // before anything else can change errno
  if (!path.empty()) failure_.path = path;
  failure_.reason = what.empty() ? reason : std::string(what) + ": " + reason;
  return false;
}

bool OutputFile::Open(const char* path) {
  Discard();
  committed_ = false;
  failure_ = {path, {}};
  if (path[0] == '\0') {
    errno = ENOENT;
    return Fail();
  }

  mode_t mode;
  struct stat st;
  const bool exists = ::stat(path, &st) == 0;  // through any links
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Fail();
    }
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device (also /dev/stdout) cannot be replaced: it gets the
      // bytes directly, opened by the name the user gave.
      fd_ = sysOpen(path, O_WRONLY | O_TRUNC);
      return fd_ >= 0 || Fail();
    }
    // The rename below would bypass the file's own protection, so the file
    // must be writable as it stands.
    int probe = sysOpen(path, O_WRONLY);
    if (probe < 0) return Fail();
    sysClose(probe);
    mode = st.st_mode & 07777;
  } else {
    if (errno != ENOENT) return Fail();
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  // The file that a link points to is the one replaced; the link stays.
  target_ = path;
  if (!ResolveLinks(target_)) return Fail();

  // The temporary name must stay within the file system's name length.
  std::string base = BaseName(target_).substr(0, kTemporaryBaseBytes);
  const std::string folder = FolderOf(target_);
  std::string pattern = folder + "/." + base + ".XXXXXX";
  InstallSignalHandlers();
  {
    // No interruption between creating the temporary file and noting it.
    SignalsHeldBack hold;
    fd_ = sysMkstemp(pattern);
    if (fd_ >= 0) NoteTemporary(pattern);
  }
  if (fd_ < 0) return Fail("cannot create a temporary file in this folder", folder);
  temporary_ = std::move(pattern);
  ::fchmod(fd_, mode);
  if (exists && ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Not the owner's to give away; the file keeps ours.
  }
  return true;
}

bool OutputFile::Write(const char* p, std::size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    ssize_t w = sysWrite(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("writing failed");
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = true;
  if (!temporary_.empty() && sysFsync(fd_) != 0) ok = Fail("writing failed");
  if (sysClose(fd_) != 0 && ok) ok = Fail("writing failed");
  fd_ = -1;
  if (ok && !temporary_.empty() && sysRename(temporary_.c_str(), target_.c_str()) != 0)
    ok = Fail("cannot put the new file in its place");
  if (!ok) {
    Discard();
    return false;
  }
  // Forgotten only after the rename: until then the name is the temporary file.
  if (!temporary_.empty()) ForgetTemporary();
  committed_ = true;
  temporary_.clear();
  return true;
}

}  // namespace platform
