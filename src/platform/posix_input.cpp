// The relation file: mapped read-only where it can be, read whole otherwise.
#include "platform/platform.h"

#include "common/huge_pages.h"
#include "platform/posix_calls.h"
#include "platform/posix_signals.h"
#include "platform/scratch.h"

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
  if (mapping_ == nullptr) return;
  ForgetMapped(data_);
  ::munmap(mapping_, size_);
}

std::shared_ptr<const InputBytes> InputBytes::Open(const char* path, Failure* failure) {
  const int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) {
    NoteFailure(failure, path);
    return nullptr;
  }
  struct stat st;
  // A regular file with bytes is mapped; an empty one may still give bytes
  // when read (the files of /proc), and a pipe or device is only read.
  if (sysFstat(fd, st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= SIZE_MAX) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* mapped = sysMap(fd, size);
    if (mapped != MAP_FAILED) {
      // Not through the seam: the mapping holds the file, so whether
      // closing the descriptor works changes nothing.
      ::close(fd);
      // A file too big to stay in memory is read in passes from start to
      // end: its pages may go once read, and are read well ahead.
      const std::uint64_t limit = MemoryLimit();
      if (limit != 0 && size > limit / 2) ::madvise(mapped, size, MADV_SEQUENTIAL);
      std::shared_ptr<InputBytes> bytes(new InputBytes);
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
  if (!ReadAndClose(fd, path, read, failure)) return nullptr;
  return std::make_shared<const InputBytes>(std::move(read));
}

}  // namespace platform
