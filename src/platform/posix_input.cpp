// The relation file: mapped read-only where it can be, read whole otherwise.
#include "platform/platform.h"

#include "common/huge_pages.h"
#include "platform/posix_calls.h"
#include "platform/posix_signals.h"
#include "platform/scratch.h"

#include <algorithm>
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

namespace platform {
using namespace posix;
namespace {

// A pipe's data is read into a buffer of this size first; a regular file's
// size sizes the buffer instead.
constexpr std::size_t kPipeBuffer = std::size_t{1} << 16;
// The most that one read() asks for.
constexpr std::size_t kReadChunk = std::size_t{1} << 30;

// Notes in `failure`, when given, that `path` failed with the last call's error.
void NoteFailure(Failure* failure, const char* path) {
  if (failure == nullptr) return;
  std::string reason = LastErrorText();  // before anything else can change errno
  *failure = {path, std::move(reason)};
}

bool ReadAndClose(int fd, const char* path, std::string& out, Failure* failure) {
  // A regular file's size only sizes the buffer; reading goes on to the end
  // of the data whatever the size said. One spare byte lets the last read
  // see the end without growing the buffer.
  std::size_t bufferSize = kPipeBuffer;
  struct stat st;
  if (sysFstat(fd, st) == 0 && S_ISREG(st.st_mode)) bufferSize = static_cast<std::size_t>(st.st_size) + 1;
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

}  // namespace

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool ReadWholeFile(const char* path, std::string& out, Failure* failure) {
  out.clear();
  int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) {
    NoteFailure(failure, path);
    return false;
  }
  return ReadAndClose(fd, path, out, failure);
}

InputBytes::InputBytes(std::string bytes) : held_(std::move(bytes)), data_(held_.data()), size_(held_.size()) {}

InputBytes::~InputBytes() {
  if (fd_ >= 0) ::close(fd_);
  Release();
}

void InputBytes::Release() const {
  if (mapping_ == nullptr) return;
  ForgetMapped(data_);
  ::munmap(mapping_, size_);
  mapping_ = nullptr;
}

namespace {

std::int64_t Nanoseconds(const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace

void InputBytes::CopyOut(std::uint64_t offset, char* p, std::size_t n) const {
  // Not through the seam: a failed read changes nothing but speed.
  while (fd_ >= 0 && n > 0) {
    const ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  if (n > 0) std::memcpy(p, data_ + offset, n);
}

void InputBytes::LetGo(std::uint64_t offset, std::size_t n) const {
  if (mapping_ == nullptr) return;
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t from = (offset + page - 1) / page * page;
  const std::uint64_t to = std::min<std::uint64_t>(offset + n, size_) / page * page;
  if (to <= from) return;
  // Not through the seam: hints, whose failure changes nothing but speed.
  ::madvise(static_cast<char*>(mapping_) + from, to - from, MADV_DONTNEED);
  ::posix_fadvise(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

void InputBytes::WillRead(std::uint64_t offset, std::size_t n) const {
  if (fd_ < 0 || offset >= size_) return;
  // Not through the seam: a hint.
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(std::min<std::uint64_t>(n, size_ - offset)),
                  POSIX_FADV_WILLNEED);
}

bool InputBytes::Unchanged(Failure* failure) const {
  if (fd_ < 0) return true;  // bytes of our own: nothing can change them
  struct stat st;
  if (sysFstat(fd_, st) != 0) {
    NoteFailure(failure, path_.c_str());
    return false;
  }
  if (Same(st)) return true;
  if (failure != nullptr) *failure = {path_, "the file was changed while it was being read"};
  return false;
}

bool InputBytes::SeenChanged() const {
  struct stat st;
  return fd_ >= 0 && sysFstat(fd_, st) == 0 && !Same(st);
}

// A write stamps the file with times it never had, even one that puts back
// the same bytes: that is a change too, as we cannot tell.
bool InputBytes::Same(const struct stat& now) const {
  return static_cast<std::uint64_t>(now.st_size) == seen_.size && Nanoseconds(now.st_mtim) == seen_.modified &&
         Nanoseconds(now.st_ctim) == seen_.changed;
}

// The descriptor of a mapped file, kept for the whole run, moved off the
// standard ones: with standard output closed it would otherwise be number 1,
// and /dev/stdout would name the relation file. -1 when it cannot be moved.
// Not through the seam: the file is then read instead, as it is when mapping
// fails.
int KeptDescriptor(int fd) {
  constexpr int kFirstOfOurs = 3;
  if (fd >= kFirstOfOurs) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstOfOurs);
}

std::shared_ptr<const InputBytes> InputBytes::Open(const char* path, Failure* failure) {
  const int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) {
    NoteFailure(failure, path);
    return nullptr;
  }
  struct stat st;
  int kept = -1;
  // A regular file with bytes is mapped; an empty one may still give bytes
  // when read (the files of /proc), and a pipe or device is only read.
  if (sysFstat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= SIZE_MAX && (kept = KeptDescriptor(fd)) >= 0) {
    if (kept != fd) ::close(fd);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = sysMap(kept, size);
    if (mapped != MAP_FAILED) {
      // The descriptor stays open, to ask the file later whether it changed.
      // A file too big to stay in memory is read in passes from start to
      // end: its pages may go once read, and are read well ahead.
      const std::uint64_t limit = MemoryLimit();
      if (limit != 0 && size > limit / 2) ::madvise(mapped, size, MADV_SEQUENTIAL);
      std::shared_ptr<InputBytes> bytes(new InputBytes);
      bytes->fd_ = kept;
      bytes->seen_ = {size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
      bytes->mapping_ = mapped;
      bytes->data_ = static_cast<const char*>(mapped);
      bytes->size_ = size;
      bytes->path_ = path;
      NoteMapped(bytes->data_, size, bytes->path_.c_str());
      return bytes;
    }
  }
  // Reading is the way for everything that cannot be mapped; a pipe is
  // read from the one opening, as its writer may be gone after it.
  std::string read;
  if (!ReadAndClose(kept >= 0 ? kept : fd, path, read, failure)) return nullptr;
  return std::make_shared<const InputBytes>(std::move(read));
}

}  // namespace platform
