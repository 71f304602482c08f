// The POSIX platform layer's look at an output path: its folder and name,
// the links it passes through, and the descriptors of ours that it names or
// that are open on its file. Only the POSIX platform files include this.
#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>

namespace platform::posix {

std::string FolderOf(const std::string& path);
std::string BaseName(const std::string& path);
// Follows symbolic links so that the file they point to is replaced and the
// links stay. A dangling link resolves to the missing file it names.
bool ResolveLinks(std::string& path);
bool SameFile(const struct stat& a, const struct stat& b);
// The descriptor that a path names by its number: /dev/stdout, /dev/stderr,
// /dev/stdin, /dev/fd/N, /proc/self/fd/N and /proc/<our pid>/fd/N; -1 for any
// other path.
int DescriptorNamed(std::string_view path);
// False when descriptor `fd` is surely not open.
bool DescriptorOpen(int fd);
// A descriptor of ours that is open for writing on `file`, the one that
// `path` names if it names one; -1 when there is none.
int HeldForWriting(const char* path, const struct stat& file);
// True when the process may write the existing file at `path` as it stands.
// The rename of a replacement would bypass the file's own protection.
bool MayWrite(const char* path);

}  // namespace platform::posix
