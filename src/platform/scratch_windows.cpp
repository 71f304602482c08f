// The memory a run may use, on Windows; no scratch files there yet, so a run
// keeps its rows in memory whatever the limit.
#include "platform/scratch.h"

#include <windows.h>

namespace platform {

std::uint64_t MemoryLimit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? static_cast<std::uint64_t>(status.ullTotalPhys) : 0;
}

ScratchFile::~ScratchFile() = default;
bool ScratchFile::Open(const std::string&) { return false; }
bool ScratchFile::Append(const char*, std::size_t, std::uint64_t&) { return false; }
bool ScratchFile::ReadAt(std::uint64_t, char*, std::size_t) const { return false; }
void ScratchFile::WillRead(std::uint64_t, std::size_t) const {}

}  // namespace platform
