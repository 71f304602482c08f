// The file-system calls of the POSIX platform layer, each through the fault
// seam, and the names of temporary files.
#include "platform/posix_calls.h"

#include "platform/call_seam.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::posix {
namespace {

// Every file-system call of this file goes through one of the sys* functions
// below; in the tests' build they count it first, and the one chosen by a
// test fails as the operating system would report it. Left out, each for its reason: the
// signal handlers' unlinkat (only async-signal-safe work there), the close
// inside a failing sysClose (it releases the descriptor all the same), the
// close of a mapped relation file at the end (all its bytes were read),
// munmap (memory, not the file), sync_file_range (a hint to start writing,
// which the final fsync makes good),
// closedir (its descriptor is released whatever it returns), dirfd (reads the
// DIR, asks the system nothing), and umask and its reading from /proc
// (process state, not a file).
bool InjectedFailure(FileCall call) {
  if (!seam::Due(call)) return false;
  errno = seam::Error() != 0 ? seam::Error() : EIO;
  return true;
}

}  // namespace

int sysOpen(const char* path, int flags) {
  if (InjectedFailure(FileCall::kOpen)) return -1;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sysRead(int fd, char* p, std::size_t n) {
  if (InjectedFailure(FileCall::kRead)) return -1;
  return ::read(fd, p, n);
}

ssize_t sysWrite(int fd, const char* p, std::size_t n) {
  if (InjectedFailure(FileCall::kWrite)) return seam::NothingWritten() ? 0 : -1;
  return ::write(fd, p, n);
}

ssize_t sysWriteAt(int fd, const char* p, std::size_t n, std::uint64_t offset) {
  if (InjectedFailure(FileCall::kWrite)) return seam::NothingWritten() ? 0 : -1;
  return ::pwrite(fd, p, n, static_cast<off_t>(offset));
}

int sysFsync(int fd) {
  if (InjectedFailure(FileCall::kFsync)) return -1;
  return ::fsync(fd);
}

int sysClose(int fd) {
  // A failed close still releases the descriptor.
  if (InjectedFailure(FileCall::kClose)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int sysDup(int fd) {
  if (InjectedFailure(FileCall::kDup)) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int sysRenameAt(int folder, const char* from, const char* to) {
  if (InjectedFailure(FileCall::kRename)) return -1;
  return ::renameat(folder, from, folder, to);
}

int sysUnlinkAt(int folder, const char* name) {
  if (InjectedFailure(FileCall::kUnlink)) return -1;
  return ::unlinkat(folder, name, 0);
}

int sysStat(const char* path, struct stat& st) {
  if (InjectedFailure(FileCall::kStat)) return -1;
  return ::stat(path, &st);
}

int sysLstat(const char* path, struct stat& st) {
  if (InjectedFailure(FileCall::kLstat)) return -1;
  return ::lstat(path, &st);
}

int sysFstat(int fd, struct stat& st) {
  if (InjectedFailure(FileCall::kFstat)) return -1;
  return ::fstat(fd, &st);
}

ssize_t sysReadlink(const char* path, char* buffer, std::size_t size) {
  if (InjectedFailure(FileCall::kReadlink)) return -1;
  return ::readlink(path, buffer, size);
}

// The access mode that descriptor `fd` was opened with (O_RDONLY, O_WRONLY, O_RDWR).
int sysAccessMode(int fd) {
  if (InjectedFailure(FileCall::kFcntl)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags < 0 ? -1 : flags & O_ACCMODE;
}

DIR* sysOpendir(const char* path) {
  if (InjectedFailure(FileCall::kOpendir)) return nullptr;
  return ::opendir(path);
}

// The next entry, or null at the end (errno 0) or on a failure (errno set).
const dirent* sysReaddir(DIR* dir) {
  if (InjectedFailure(FileCall::kReaddir)) return nullptr;
  errno = 0;
  return ::readdir(dir);
}

int sysFchmod(int fd, mode_t mode) {
  if (InjectedFailure(FileCall::kFchmod)) return -1;
  return ::fchmod(fd, mode);
}

int sysFchown(int fd, uid_t owner, gid_t group) {
  if (InjectedFailure(FileCall::kFchown)) return -1;
  return ::fchown(fd, owner, group);
}

#ifdef O_TMPFILE
// A new file in `folder` that has no name yet: until it is linked, nothing of
// it is left when the process ends, however it ends.
int sysOpenUnnamed(int folder) {
  if (InjectedFailure(FileCall::kOpenUnnamed)) return -1;
  int fd;
  do fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The name under which the process reaches descriptor `fd` as a file.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the unnamed file open as `fd` the name `name` in `folder`.
int sysLink(int fd, int folder, const char* name) {
  if (InjectedFailure(FileCall::kLink)) return -1;
  return ::linkat(AT_FDCWD, DescriptorPath(fd).c_str(), folder, name, AT_SYMLINK_FOLLOW);
}
#endif

// Six letters or digits for a temporary name, different at every call.
// Nothing needs them to be unguessable: the file is only ever created new.
std::string TemporarySuffix() {
  static std::uint64_t counter = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = (std::uint64_t{static_cast<std::uint32_t>(::getpid())} << 32) ^
                    static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                    ++counter * 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i, x /= sizeof kLetters - 1) s += kLetters[x % (sizeof kLetters - 1)];
  return s;
}

// Creates a new file in `folder` under a temporary name made from `base` and
// returns its descriptor; `name` becomes its name. Never opens a file that is
// already there, nor follows a link.
int sysCreateTemporary(int folder, const std::string& base, std::string& name) {
  if (InjectedFailure(FileCall::kCreateNamed)) return -1;
  return UnderTemporaryName(base, name, [folder](const char* candidate) {
    int fd;
    do fd = ::openat(folder, candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
  });
}

void* sysMap(int fd, std::size_t size) {
  if (InjectedFailure(FileCall::kMap)) return MAP_FAILED;
  return ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
}

}  // namespace platform::posix

namespace platform {
namespace {

// strerror_r comes in two kinds: the XSI one fills the buffer and returns 0,
// the GNU one returns the text, which may or may not be in the buffer.
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* text, const char*) { return text; }

}  // namespace

// Threads may fail at once: strerror's shared buffer is not for them.
std::string LastErrorText() {
  char buffer[256];
  buffer[0] = '\0';
  return ErrorText(::strerror_r(errno, buffer, sizeof buffer), buffer);
}

}  // namespace platform
