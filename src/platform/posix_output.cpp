// The output file: written under no name or a temporary one, then put in place.
#include "platform/platform.h"

#include "platform/posix_calls.h"
#include "platform/posix_paths.h"
#include "platform/posix_signals.h"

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

// The output's name in the temporary name is cut to this many bytes, so that
// the temporary name (a dot, the name, a dot and six letters) stays within a
// name's 255 bytes.
constexpr std::size_t kTemporaryBaseBytes = 200;
// How the output's folder is opened: only as a place to make and rename
// files in, so that a folder we may write but not list works too.
#if defined(O_PATH)
constexpr int kFolderAccess = O_PATH;
#elif defined(O_SEARCH)
constexpr int kFolderAccess = O_SEARCH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

// The umask as the process started, for where /proc cannot tell it: read
// while the process has one thread, since reading it means setting it.
const mode_t kUmaskAtStart = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

// The umask now, read without changing it: threads may be creating files.
// Not through the seam: process state, not a file.
mode_t CurrentUmask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kUmaskAtStart;
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return kUmaskAtStart;
  text[got] = '\0';
  const char* at = std::strstr(text, "\nUmask:");
  if (at == nullptr) return kUmaskAtStart;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(at + 7, &end, 8);
  return end == at + 7 || mask > 0777 ? kUmaskAtStart : static_cast<mode_t>(mask);
}

// Whether a failed fchmod of the file just made means that its file system
// keeps no permission bits (FAT, some FUSE file systems): the call is not
// there, or the owner, who may give their own file any bits, was refused.
bool HoldsNoModes(int fd, int error) {
  if (error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP) return true;
  struct stat st;
  return error == EPERM && sysFstat(fd, st) == 0 && st.st_uid == ::geteuid();
}

// The replacing file takes the permission bits of the file it replaces, then
// its owner and group as far as we may give them: when the owner cannot be
// kept, the group still can be if we belong to it (as sed -i does), so that
// the group keeps its access. Setting them drops the setuid bit, and the
// setgid bit of a file its group may run: new content does not inherit the
// right to run as someone else. A new file gets 0666 less the umask. On a
// file system that keeps no bits the file gets what it gives. False when the
// permission bits could not be given.
bool TakeOver(int fd, const struct stat* old) {
  const mode_t mode = old == nullptr ? 0666 & ~CurrentUmask() : old->st_mode & 07777;
  if (sysFchmod(fd, mode) != 0) {
    const int error = errno;
    if (!HoldsNoModes(fd, error)) {
      errno = error;
      return false;
    }
  }
  if (old != nullptr && sysFchown(fd, old->st_uid, old->st_gid) != 0 &&
      sysFchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
    // Neither is ours to give: the file stays ours, in our group.
  }
  return true;
}

// Opens the output's folder for reading, so that it can be flushed to disk
// after the rename; `readable` tells whether it could be. A folder that we
// may write but not read is opened only as a place to make and rename files
// in, where that can be had.
int OpenFolder(const std::string& folder, bool& readable) {
  int fd = sysOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES && kFolderAccess != O_RDONLY) fd = sysOpen(folder.c_str(), O_DIRECTORY | kFolderAccess);
  return fd;
}

// Whether a failed open of an unnamed file means that this system or file
// system makes none (then a named temporary file takes its place) rather
// than that the folder refused it.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Whether a failed flush of a folder means only that its file system does
// not flush folders.
bool FoldersNotFlushed(int error) { return error == EINVAL || error == ENOTSUP || error == ENOSYS; }

// Every this many bytes written, the disk is asked to start taking them, so
// that it writes while the run goes on and the final flush has little left
// to wait for; clean pages are also what the system can reclaim first.
constexpr std::uint64_t kStartWritebackBytes = std::uint64_t{8} << 20;

void StartWriteback(int fd) {
#if defined(__linux__) && defined(SYNC_FILE_RANGE_WRITE)
  // Not through the seam: a hint, whose failure changes nothing; the flush
  // at the end is what the run depends on.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

}  // namespace

bool OutputFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Fail(std::string_view what, std::string_view path) {
  // Threads that write chunks of the output at once may fail together.
  const std::lock_guard<std::mutex> lock(failing_);
  const std::string reason = LastErrorText();  // before anything else can change errno
  if (!path.empty()) failure_.path = path;
  failure_.reason = what.empty() ? reason : std::string(what) + ": " + reason;
  return false;
}

void OutputFile::Discard() {
  if (fd_ >= 0) sysClose(fd_);
  fd_ = -1;
  positioned_ = false;
  if (!committed_ && !temporary_.empty()) {
    sysUnlinkAt(folder_, temporary_.c_str());
    NoteNothingToRemove();
  }
  temporary_.clear();
  if (folder_ >= 0) sysClose(folder_);
  folder_ = -1;
}

bool OutputFile::Open(const char* path, Opening opening) {
  Discard();
  committed_ = false;
  mode_ = Mode::kDirect;
  warning_ = {};
  NoteNothingToRemove();
  failure_ = {path, {}};
  if (path[0] == '\0') {
    errno = ENOENT;
    return Fail();
  }
  InstallSignalHandlers();
  // A name of a descriptor that is closed (standard output closed with
  // "1>&-") leads to no file: that is the reason, not what the system makes
  // of the name.
  if (const int named = DescriptorNamed(path); named >= 0 && !DescriptorOpen(named)) {
    errno = EBADF;
    return Fail("it names descriptor " + std::to_string(named) + ", which is closed");
  }

  struct stat st;
  const bool exists = sysStat(path, st) == 0;  // through any links
  if (!exists && errno != ENOENT) return Fail();
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return Fail();
    }
    // A file that we hold open for writing (/dev/stdout, /dev/fd/3, the file
    // standard output was sent to) gets the bytes through that descriptor,
    // where it stands: replacing it would cut off what its holder writes
    // before and after us.
    const int held = HeldForWriting(path, st);
    if ((held >= 0 || !S_ISREG(st.st_mode)) && opening == Opening::kReplacingOnly) return false;
    if (held >= 0) return (fd_ = sysDup(held)) >= 0 || Fail();
    // A pipe or a device cannot be replaced: it gets the bytes directly.
    if (!S_ISREG(st.st_mode)) return (fd_ = sysOpen(path, O_WRONLY | O_TRUNC)) >= 0 || Fail();
    if (!MayWrite(path)) return Fail();
  }
  return OpenReplacing(path, exists ? &st : nullptr);
}

bool OutputFile::OpenReplacing(const char* path, const struct stat* existing) {
  const bool exists = existing != nullptr;
  // The file that a link points to is the one replaced; the link stays. The
  // links must lead to the file found above, not to a name made up for a
  // descriptor's file (/proc/self/fd/N of a deleted file reads "... (deleted)").
  std::string target = path;
  if (!ResolveLinks(target)) return Fail();
  struct stat resolved;
  if (exists && sysStat(target.c_str(), resolved) != 0) return Fail();
  if (exists && !SameFile(resolved, *existing)) {
    errno = ENOENT;  // the name leads to no file of its own
    return Fail();
  }
  std::string name = BaseName(target);
  if (name.empty()) {
    errno = EISDIR;
    return Fail();
  }
  if (!OpenTemporary(FolderOf(target), name)) return false;
  positioned_ = true;
  targetExisted_ = exists;
  target_ = std::move(name);
  if (!TakeOver(fd_, existing)) return Fail("cannot give the new file the permissions it must have");
  return true;
}

// The temporary file is made (and later renamed) relative to the folder, so
// that the output path may be as long as the system takes one. An unnamed
// file leaves nothing behind however the process ends; where the system or
// the file system makes none, a named one takes its place, and a signal that
// ends the run removes it.
bool OutputFile::OpenTemporary(const std::string& folder, const std::string& name) {
  constexpr std::string_view kNoTemporary = "cannot create a temporary file in this folder";
  folder_ = OpenFolder(folder, folderReadable_);
  if (folder_ < 0) return Fail(kNoTemporary, folder);
#ifdef O_TMPFILE
  fd_ = sysOpenUnnamed(folder_);
  struct stat linkable;
  // It is given its name through /proc, which must be there.
  if (fd_ >= 0 && sysStat(DescriptorPath(fd_).c_str(), linkable) == 0) {
    mode_ = Mode::kUnnamed;
    return true;
  }
  if (fd_ < 0 && !NoUnnamedFiles(errno)) return Fail(kNoTemporary, folder);
  if (fd_ >= 0) sysClose(fd_);
  fd_ = -1;
#endif
  {
    // No interruption between creating the temporary file and noting it.
    SignalsHeldBack hold;
    fd_ = sysCreateTemporary(folder_, name.substr(0, kTemporaryBaseBytes), temporary_);
    if (fd_ >= 0) NoteTemporary(folder_, temporary_);
  }
  if (fd_ < 0) return Fail(kNoTemporary, folder);
  mode_ = Mode::kNamed;
  return true;
}

bool OutputFile::Write(const char* p, std::size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    ssize_t w = sysWrite(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w == 0) errno = EIO;  // nothing written, and no reason given: it would never end
    if (w <= 0) return Fail("writing failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool OutputFile::WriteAt(std::uint64_t offset, const char* p, std::size_t n) {
  if (fd_ < 0 || !positioned_) return false;
  if (unflushed_.fetch_add(n) + n >= kStartWritebackBytes) {
    unflushed_ = 0;
    StartWriteback(fd_);
  }
  while (n > 0) {
    const ssize_t w = sysWriteAt(fd_, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;  // a write that takes nothing would never end
      return Fail("writing failed");
    }
    p += w;
    offset += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool OutputFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = mode_ == Mode::kDirect || sysFsync(fd_) == 0 || Fail("writing failed");
  if (ok) {
    // The run has succeeded the moment its output is complete and in place;
    // a signal that arrives from then on finds it so.
    SignalsHeldBack hold;
    ok = mode_ == Mode::kUnnamed ? PlaceUnnamed() : CloseAndRename();
    if (ok) NoteInPlace();
  }
  if (!ok) {
    Discard();
    return false;
  }
  committed_ = true;
  if (mode_ != Mode::kDirect) FlushFolder();
  Discard();  // closes the folder; the temporary name is the output's now
  return true;
}

// The named temporary file (or the output written directly) closed, and
// put in the output's place.
bool OutputFile::CloseAndRename() {
  const int fd = fd_;
  fd_ = -1;
  if (sysClose(fd) != 0) return Fail("writing failed");
  if (mode_ == Mode::kNamed && sysRenameAt(folder_, temporary_.c_str(), target_.c_str()) != 0)
    return Fail("cannot put the new file in its place");
  return true;
}

// The unnamed file given a name and put in the output's place. Where no file
// is there to replace, it is linked under the output's name at once, so that
// no moment leaves a file beside it; otherwise under a temporary name first,
// which the rename then puts in the old file's place.
bool OutputFile::PlaceUnnamed() {
#ifdef O_TMPFILE
  constexpr std::string_view kNotPlaced = "cannot put the new file in its place";
  if (!targetExisted_) {
    if (sysLink(fd_, folder_, target_.c_str()) == 0) {
      const int fd = fd_;
      fd_ = -1;
      if (sysClose(fd) == 0) return true;
      const bool failed = Fail("writing failed");
      sysUnlinkAt(folder_, target_.c_str());
      return failed;
    }
    if (errno != EEXIST) return Fail(kNotPlaced);
  }
  const std::string base = target_.substr(0, kTemporaryBaseBytes);
  if (UnderTemporaryName(base, temporary_, [&](const char* name) { return sysLink(fd_, folder_, name); }) != 0)
    return Fail(kNotPlaced);
  NoteTemporary(folder_, temporary_);
  mode_ = Mode::kNamed;
  return CloseAndRename();
#else
  errno = ENOTSUP;
  return Fail("cannot put the new file in its place");
#endif
}

// Flushes the folder to disk, so that the rename survives a crash. The
// output is in place by then; a failure is told, not a failed run.
void OutputFile::FlushFolder() {
  if (!folderReadable_ || sysFsync(folder_) == 0 || FoldersNotFlushed(errno)) return;
  warning_ = {failure_.path,
              "the new file is in place, but its folder could not be flushed to disk: " + LastErrorText()};
}

}  // namespace platform
