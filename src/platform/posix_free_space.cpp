// How much the file system of the output's temporary file can still take,
// for a result whose size is known before it is written. The two queries
// are not in the fault seam: one that fails only leaves the check out.
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/statvfs.h>
#endif

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/platform.h"

namespace platform {

#ifdef __linux__
namespace {

// File systems that store every byte of a file in blocks of their own: a
// file of n bytes takes at least n bytes of their free space.
bool StoresEveryByte(const struct statfs& fs) {
  constexpr long kExt = 0xEF53, kXfs = 0x58465342, kTmpfs = 0x01021994;
  const auto type = static_cast<long>(fs.f_type);
  return type == kExt || type == kXfs || type == kTmpfs;
}

}  // namespace

std::optional<std::uint64_t> OutputFile::FreeBytes() const {
  if (!positioned_ || fd_ < 0) return std::nullopt;
  struct statfs fs;
  struct statvfs space;
  if (::fstatfs(fd_, &fs) != 0 || !StoresEveryByte(fs) || ::fstatvfs(fd_, &space) != 0) return std::nullopt;
  const std::uint64_t blocks = space.f_bfree, size = space.f_frsize;
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
  return blocks * size;
}
#else
// Elsewhere the kind of file system is not told alike: nothing certain.
std::optional<std::uint64_t> OutputFile::FreeBytes() const { return std::nullopt; }
#endif

}  // namespace platform
