// The POSIX platform layer's file-system calls: each one a thin wrapper of
// the system call that a test can make fail (the fault seam), retrying where
// a signal interrupted it. Only the POSIX platform files include this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform::posix {

int sysOpen(const char* path, int flags);
ssize_t sysRead(int fd, char* p, std::size_t n);
ssize_t sysWrite(int fd, const char* p, std::size_t n);
ssize_t sysWriteAt(int fd, const char* p, std::size_t n, std::uint64_t offset);
int sysFsync(int fd);
int sysClose(int fd);
int sysDup(int fd);
int sysRenameAt(int folder, const char* from, const char* to);
int sysUnlinkAt(int folder, const char* name);
int sysStat(const char* path, struct stat& st);
int sysLstat(const char* path, struct stat& st);
int sysFstat(int fd, struct stat& st);
ssize_t sysReadlink(const char* path, char* buffer, std::size_t size);
// The access mode that descriptor `fd` was opened with (O_RDONLY, O_WRONLY, O_RDWR).
int sysAccessMode(int fd);
DIR* sysOpendir(const char* path);
// The next entry, or null at the end (errno 0) or on a failure (errno set).
const dirent* sysReaddir(DIR* dir);
int sysFchmod(int fd, mode_t mode);
int sysFchown(int fd, uid_t owner, gid_t group);
#ifdef O_TMPFILE
// A new file in `folder` that has no name yet: until it is linked, nothing of
// it is left when the process ends, however it ends.
int sysOpenUnnamed(int folder);
// The name under which the process reaches descriptor `fd` as a file.
std::string DescriptorPath(int fd);
// Gives the unnamed file open as `fd` the name `name` in `folder`.
int sysLink(int fd, int folder, const char* name);
#endif
// Creates a new file in `folder` under a temporary name made from `base` and
// returns its descriptor; `name` becomes its name. Never opens a file that is
// already there, nor follows a link.
int sysCreateTemporary(int folder, const std::string& base, std::string& name);
// The relation file open as `fd` mapped read-only, or MAP_FAILED.
void* sysMap(int fd, std::size_t size);

// Six letters or digits for a temporary name, different at every call.
std::string TemporarySuffix();
// Tries `make(name)` on names "." + `base` + "." + six letters until one is
// not taken (make fails with EEXIST while they are); `name` becomes the name
// it succeeded with. Returns what make returned last.
template <class Make>
int UnderTemporaryName(const std::string& base, std::string& name, Make make) {
  // Names tried before giving up.
  constexpr int kAttempts = 100;
  int result = -1;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = "." + base + "." + TemporarySuffix();
    result = make(candidate.c_str());
    if (result >= 0) name = std::move(candidate);
    if (result >= 0 || errno != EEXIST) return result;
  }
  return result;
}

}  // namespace platform::posix
