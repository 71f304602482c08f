// The memory a run may use, and its unnamed scratch files.
#include "platform/scratch.h"

#include "platform/posix_calls.h"
#include "platform/posix_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/statfs.h>
#endif
#include <unistd.h>

namespace platform {
using namespace posix;
namespace {

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
// Written bytes are handed to the disk in stretches of this size, and a
// stretch's pages dropped once the next one has been handed on.
constexpr std::uint64_t kHandOnBytes = std::uint64_t{4} << 20;

// Not through the seam: hints, whose failure changes nothing but speed.
void StartWriting(int fd, std::uint64_t from, std::uint64_t n) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)n;
#endif
}
void DropWritten(int fd, std::uint64_t from, std::uint64_t n) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(n),
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
#endif
  ::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

// A limit file's number; "max" or anything unreadable is no limit.
std::uint64_t LimitIn(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t n = 0;
  if (!(in >> n)) return kNoLimit;
  return n;
}

// The least limit of `file` from the cgroup at `group` up to the root of
// the hierarchy mounted at `mount`: a parent's limit holds its children too.
std::uint64_t CgroupLimit(const std::string& mount, std::string group, const char* file) {
  std::uint64_t least = kNoLimit;
  for (;;) {
    least = std::min(least, LimitIn(mount + group + "/" + file));
    if (group.empty() || group == "/") return least;
    const std::size_t slash = group.rfind('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
}

// The memory cgroup of this process, v2 or v1, from /proc/self/cgroup.
std::uint64_t OwnCgroupLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::uint64_t least = kNoLimit;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {
      least = std::min({least, CgroupLimit("/sys/fs/cgroup", group, "memory.max"),
                        CgroupLimit("/sys/fs/cgroup/unified", group, "memory.max")});
    } else if (controllers == "memory" || controllers.find("memory,") == 0 ||
               controllers.find(",memory") != std::string_view::npos) {
      least = std::min(least, CgroupLimit("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes"));
    }
  }
  return least;
}

}  // namespace

std::uint64_t MemoryLimit() {
  std::uint64_t least = OwnCgroupLimit();
  rlimit as{};
  // An address-space limit counts the mapped file, the index and what each
  // thread reserves whole, none of which the system can take back as it
  // takes back a cached page: half of it is what the rows may have.
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
    least = std::min<std::uint64_t>(least, as.rlim_cur / 2);
  const long pages = sysconf(_SC_PHYS_PAGES), pageBytes = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageBytes > 0)
    least = std::min(least, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageBytes));
  return least == kNoLimit ? 0 : least;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) sysClose(fd_);
}

namespace {

// Whether the file's pages can leave the memory only by being written to
// a disk: not those of a file system in memory (tmpfs, devtmpfs, ramfs),
// which a memory limit holds as the rows set aside pile up.
bool OnADisk(int fd) {
#if defined(__linux__)
  constexpr decltype(statfs::f_type) kTmpfs = 0x01021994, kRamfs = static_cast<decltype(statfs::f_type)>(0x858458f6);
  struct statfs fs;
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == kTmpfs || fs.f_type == kRamfs)) return false;
#else
  (void)fd;
#endif
  return true;
}

// An unnamed file in `folder`, -1 when it takes none or, unless `anywhere`,
// when it is held in memory.
int UnnamedFileIn(const std::string& folder, bool anywhere) {
#ifdef O_TMPFILE
  int fd;
  do fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0 && !anywhere && !OnADisk(fd)) {
    sysClose(fd);
    return -1;
  }
  return fd;
#else
  (void)folder, (void)anywhere;
  return -1;
#endif
}

}  // namespace

bool ScratchFile::Open(const std::string& besidePath) {
  // An output sent to a device (/dev/stdout) has its folder in memory: a
  // folder on a disk is looked for first, the others taken only after.
  std::string folders[4] = {FolderOf(besidePath), "", "/tmp", "/var/tmp"};
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr) folders[1] = tmp;
  for (const bool anywhere : {false, true}) {
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;
      const int fd = UnnamedFileIn(folder, anywhere);
      if (fd < 0) continue;
      // Its records are read a chunk at a time, at offsets the reader asks
      // for ahead (WillRead): what the system would read around them on
      // its own crowds the memory out.
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
      fd_ = fd;
      return true;
    }
  }
  return false;
}

bool ScratchFile::Append(const char* p, std::size_t n, std::uint64_t& at) {
  if (fd_ < 0) return false;
  const std::lock_guard<std::mutex> one(appending_);
  at = size_;
  while (n > 0) {
    const ssize_t w = sysWriteAt(fd_, p, n, size_);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
  if (size_ - handedOn_ >= kHandOnBytes) {
    if (handedOn_ > dropped_) DropWritten(fd_, dropped_, handedOn_ - dropped_);
    dropped_ = handedOn_;
    StartWriting(fd_, handedOn_, size_ - handedOn_);
    handedOn_ = size_;
  }
  return true;
}

void ScratchFile::WillRead(std::uint64_t offset, std::size_t n) const {
  if (fd_ >= 0) ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

bool ScratchFile::ReadAt(std::uint64_t offset, char* p, std::size_t n) const {
  if (fd_ < 0) return false;
  const std::uint64_t start = offset;
  while (n > 0) {
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  ::posix_fadvise(fd_, static_cast<off_t>(start), static_cast<off_t>(offset - start), POSIX_FADV_DONTNEED);
  return true;
}

}  // namespace platform
