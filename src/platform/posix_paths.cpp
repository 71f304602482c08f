// Output paths: folders, names, links and the descriptors that hold a file.
#include "platform/posix_paths.h"

#include "platform/posix_calls.h"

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

// Links followed before a chain of them counts as a loop, as the system's own limit.
constexpr int kMaxLinks = 40;

// The number of a descriptor written in decimal, as the names in /dev/fd are;
// -1 for anything else.
int DescriptorNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// True when descriptor `fd` is open for writing on `file`. A descriptor that
// cannot be asked (not open, or the call fails) is taken as one that is not.
bool WritesTo(int fd, const struct stat& file) {
  const int access = sysAccessMode(fd);
  struct stat held;
  return access >= 0 && access != O_RDONLY && sysFstat(fd, held) == 0 && SameFile(held, file);
}

// Looks through the descriptors that /dev/fd lists (Linux, the BSDs, macOS)
// for one open for writing on `file`: true when the listing was read to its
// end or one was found (`found` then holds it, else -1).
bool ListedHolder(const struct stat& file, int& found) {
  found = -1;
  DIR* dir = sysOpendir("/dev/fd");
  if (dir == nullptr) return false;
  bool listed = true;
  for (;;) {
    const dirent* e = sysReaddir(dir);
    if (e == nullptr) {
      listed = errno == 0;
      break;
    }
    const int fd = DescriptorNumber(e->d_name);
    if (fd >= 0 && fd != ::dirfd(dir) && WritesTo(fd, file)) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return listed || found >= 0;
}

}  // namespace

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
    if (sysLstat(path.c_str(), st) != 0) return errno == ENOENT;  // nothing there: the name to create
    if (!S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = sysReadlink(path.c_str(), buf.data(), buf.size() - 1);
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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int DescriptorNamed(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string ours = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (std::string_view folder : {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
                                  std::string_view("/proc/thread-self/fd/"), std::string_view(ours)}) {
    if (path.substr(0, folder.size()) == folder) return DescriptorNumber(path.substr(folder.size()));
  }
  return -1;
}

// False when descriptor `fd` is surely not open.
bool DescriptorOpen(int fd) { return sysAccessMode(fd) >= 0 || errno != EBADF; }

int HeldForWriting(const char* path, const struct stat& file) {
  const int named = DescriptorNamed(path);
  if (named >= 0 && WritesTo(named, file)) return named;
  if (int found; ListedHolder(file, found)) return found;
  // Without the listing every possible descriptor is tried.
  const long most = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 0; fd < most && fd <= INT_MAX; ++fd)
    if (WritesTo(static_cast<int>(fd), file)) return static_cast<int>(fd);
  return -1;
}

// True when the process may write the existing file at `path` as it stands.
// The rename of a replacement would bypass the file's own protection.
bool MayWrite(const char* path) {
  const int probe = sysOpen(path, O_WRONLY);
  if (probe < 0) return false;
  sysClose(probe);
  return true;
}

}  // namespace platform::posix
