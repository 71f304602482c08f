#include "platform.h"

#include "fault_injection.h"
#include "huge_pages.h"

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
namespace {

// Links followed before a chain of them counts as a loop, as the system's own limit.
constexpr int kMaxLinks = 40;
// A pipe's data is read into a buffer of this size first; a regular file's
// size sizes the buffer instead.
constexpr std::size_t kPipeBuffer = std::size_t{1} << 16;
// The most that one read() asks for.
constexpr std::size_t kReadChunk = std::size_t{1} << 30;
// The output's name in the temporary name is cut to this many bytes, so that
// the temporary name (a dot, the name, a dot and six letters) stays within a
// name's 255 bytes.
constexpr std::size_t kTemporaryBaseBytes = 200;
// Names tried for a temporary file before giving up.
constexpr int kTemporaryNameAttempts = 100;
// How the output's folder is opened: only as a place to make and rename
// files in, so that a folder we may write but not list works too.
#if defined(O_PATH)
constexpr int kFolderAccess = O_PATH;
#elif defined(O_SEARCH)
constexpr int kFolderAccess = O_SEARCH;
#else
constexpr int kFolderAccess = O_RDONLY;
#endif

// Every file-system call of this file goes through one of the sys* functions
// below, which count it first; the one chosen by a test fails as the
// operating system would report it. Left out, each for its reason: the
// signal handlers' unlinkat (only async-signal-safe work there), the close
// inside a failing sysClose (it releases the descriptor all the same), the
// close of a relation file once it is mapped (the mapping holds the file),
// munmap (memory, not the file), sync_file_range (a hint to start writing,
// which the final fsync makes good),
// closedir (its descriptor is released whatever it returns), dirfd (reads the
// DIR, asks the system nothing) and umask (process state, not a file).
bool InjectedFailure(FileCall call) {
  if (!FaultDue(call)) return false;
  errno = InjectedError() != 0 ? InjectedError() : EIO;
  return true;
}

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
  if (InjectedFailure(FileCall::kWrite)) return NothingDone() ? 0 : -1;
  return ::write(fd, p, n);
}

ssize_t sysWriteAt(int fd, const char* p, std::size_t n, std::uint64_t offset) {
  if (InjectedFailure(FileCall::kWrite)) return NothingDone() ? 0 : -1;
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

// Tries `make(name)` on names "." + `base` + "." + six letters until one is
// not taken (make fails with EEXIST while they are); `name` becomes the name
// it succeeded with. Returns what make returned last.
template <class Make>
int UnderTemporaryName(const std::string& base, std::string& name, Make make) {
  int result = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string candidate = "." + base + "." + TemporarySuffix();
    result = make(candidate.c_str());
    if (result >= 0) name = std::move(candidate);
    if (result >= 0 || errno != EEXIST) return result;
  }
  return result;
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

// What a signal that ends the run has to do about the output. Until the
// temporary file is renamed into place it is removed first, so that the
// output path keeps what it held and nothing is left beside it (an unnamed
// temporary file goes by itself). Once it is in place the run has succeeded:
// the signal is let go and the run ends as it would have.
enum OutputState : int { kNothingToRemove, kTemporaryToRemove, kInPlace };
volatile std::sig_atomic_t g_output = kNothingToRemove;
volatile std::sig_atomic_t g_folder = -1;  // the folder of the temporary file
char g_temporaryName[NAME_MAX + 1];
// The signals that end a process by default and that a user, a parent or a
// limit sends (SIGKILL cannot be caught).
constexpr int kInterrupting[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
void OnInterrupt(int sig) {
  // Only async-signal-safe calls here.
  if (g_output == kInPlace) return;
  if (g_output == kTemporaryToRemove) ::unlinkat(g_folder, g_temporaryName, 0);
  struct sigaction base {};
  base.sa_handler = SIG_DFL;
  sigemptyset(&base.sa_mask);
  ::sigaction(sig, &base, nullptr);
  // Delivered with the default action as soon as this handler returns.
  ::raise(sig);
}

void InstallSignalHandlers() {
  static bool done = false;
  if (done) return;
  done = true;
  // A write past the file size limit fails with EFBIG, like a full disk,
  // instead of ending the process with the temporary file left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
  struct sigaction handler {};
  handler.sa_handler = OnInterrupt;
  // A signal let go after the output is in place resumes what it interrupted.
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (int sig : kInterrupting) {
    struct sigaction old {};
    // A signal that is ignored stays ignored (nohup), and one that the
    // hosting process handles itself (a fuzzer's timer) stays its own.
    if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    ::sigaction(sig, &handler, nullptr);
  }
}

void NoteTemporary(int folder, const std::string& name) {
  if (name.size() >= sizeof g_temporaryName) return;
  std::memcpy(g_temporaryName, name.c_str(), name.size() + 1);
  g_folder = folder;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_output = kTemporaryToRemove;
}

void NoteNothingToRemove() { g_output = kNothingToRemove; }
void NoteInPlace() { g_output = kInPlace; }

// Holds the interrupting signals back from this thread while it lives (also
// when left by an exception). Only the thread that writes the output holds
// them, and it holds them only while no other thread of ours is running.
class SignalsHeldBack {
 public:
  SignalsHeldBack() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : kInterrupting) sigaddset(&signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &signals, &old_);
  }
  ~SignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

void WithInterruptsBlocked(void (*start)(void*), void* context) {
  const SignalsHeldBack hold;
  start(context);
}

namespace {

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

// Notes in `failure`, when given, that `path` failed with the last call's error.
void NoteFailure(Failure* failure, const char* path) {
  if (failure == nullptr) return;
  std::string reason = LastErrorText();  // before anything else can change errno
  *failure = {path, std::move(reason)};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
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

// The descriptor that a path names by its number: /dev/stdout, /dev/stderr,
// /dev/stdin, /dev/fd/N, /proc/self/fd/N and /proc/<our pid>/fd/N; -1 for any
// other path.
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

// A descriptor of ours that is open for writing on `file`, the one that
// `path` names if it names one; -1 when there is none.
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

// The replacing file takes the permission bits of the file it replaces, then
// its owner and group as far as we may give them: when the owner cannot be
// kept, the group still can be if we belong to it (as sed -i does), so that
// the group keeps its access. Setting them drops the setuid bit, and the
// setgid bit of a file its group may run: new content does not inherit the
// right to run as someone else. A new file gets 0666 less the umask. False
// when the permission bits could not be given.
bool TakeOver(int fd, const struct stat* old) {
  if (old == nullptr) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return sysFchmod(fd, 0666 & ~mask) == 0;
  }
  if (sysFchmod(fd, old->st_mode & 07777) != 0) return false;
  if (sysFchown(fd, old->st_uid, old->st_gid) != 0 && sysFchown(fd, static_cast<uid_t>(-1), old->st_gid) != 0) {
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

}  // namespace

std::string LastErrorText() { return std::strerror(errno); }

namespace {
// Reads the rest of the open file `fd` into `out` and closes it.
bool ReadAndClose(int fd, const char* path, std::string& out, Failure* failure);
}  // namespace

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool OutputFile::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

bool ReadWholeFile(const char* path, std::string& out, Failure* failure) {
  out.clear();
  int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) {
    NoteFailure(failure, path);
    return false;
  }
  return ReadAndClose(fd, path, out, failure);
}

namespace {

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

// Mapped relation files, so that a bus error on their bytes (the file was cut
// short under us) can be told from any other. A few at a time: tests map
// several; the program maps one.
constexpr int kMappedFiles = 8;
struct MappedFile {
  std::atomic<const char*> start{nullptr};
  std::atomic<const char*> end{nullptr};
  std::atomic<const char*> path{nullptr};
};
MappedFile g_mapped[kMappedFiles];
struct sigaction g_busErrorBefore;

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t w = ::write(fd, s.data(), s.size());
    if (w <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(w));
  }
}

// Only async-signal-safe calls here. A mapped relation file that shrank has
// lost the bytes the run was reading: the run ends as for a file that cannot
// be read, and the output keeps what it held.
void OnBusError(int sig, siginfo_t* info, void* context) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (const MappedFile& m : g_mapped) {
    const char* path = m.path.load();
    if (path == nullptr || at < m.start.load() || at >= m.end.load()) continue;
    if (g_output == kTemporaryToRemove) ::unlinkat(g_folder, g_temporaryName, 0);
    WriteAll(1, "Input error!\n");
    WriteAll(2, "reljoin: ");
    WriteAll(2, path);
    WriteAll(2, ": the file was cut short while it was being read\n");
    ::_exit(1);
  }
  // Not a file of ours: whoever handled bus errors before us does, or the
  // fault repeats with the default action once this returns.
  if ((g_busErrorBefore.sa_flags & SA_SIGINFO) != 0 && g_busErrorBefore.sa_sigaction != nullptr) {
    g_busErrorBefore.sa_sigaction(sig, info, context);
    return;
  }
  struct sigaction base {};
  base.sa_handler = g_busErrorBefore.sa_handler == SIG_IGN ? SIG_DFL : g_busErrorBefore.sa_handler;
  sigemptyset(&base.sa_mask);
  ::sigaction(SIGBUS, &base, nullptr);
}

void WatchBusErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction handler {};
    handler.sa_sigaction = OnBusError;
    handler.sa_flags = SA_SIGINFO;
    sigemptyset(&handler.sa_mask);
    ::sigaction(SIGBUS, &handler, &g_busErrorBefore);
  });
}

// Notes a mapping as ours; false when every place is taken, and then a bus
// error on it ends the process as it would without us.
void NoteMapped(const char* start, std::size_t size, const char* path) {
  WatchBusErrors();
  for (MappedFile& m : g_mapped) {
    const char* none = nullptr;
    if (!m.path.compare_exchange_strong(none, "")) continue;
    m.start = start;
    m.end = start + size;
    m.path = path;
    return;
  }
}

void ForgetMapped(const char* start) {
  for (MappedFile& m : g_mapped)
    if (m.start.load() == start && m.path.load() != nullptr) {
      m.end = start;
      m.path = nullptr;
      return;
    }
}

void* sysMap(int fd, std::size_t size) {
  if (InjectedFailure(FileCall::kMap)) return MAP_FAILED;
  return ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
}

}  // namespace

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

BrokenPipeTolerated::BrokenPipeTolerated() {
  sigset_t brokenPipe, pending;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &old_);
}

BrokenPipeTolerated::~BrokenPipeTolerated() {
  // A SIGPIPE that our writes raised meanwhile is taken, so that it is not
  // delivered when it is let through again.
  sigset_t brokenPipe, pending;
  sigemptyset(&brokenPipe);
  sigaddset(&brokenPipe, SIGPIPE);
  if (!wasPending_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    const int error = errno;
    while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
    errno = error;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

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

bool OutputFile::Open(const char* path) {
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
    if (const int held = HeldForWriting(path, st); held >= 0) return (fd_ = sysDup(held)) >= 0 || Fail();
    // A pipe or a device cannot be replaced: it gets the bytes directly.
    if (!S_ISREG(st.st_mode)) return (fd_ = sysOpen(path, O_WRONLY | O_TRUNC)) >= 0 || Fail();
    if (!MayWrite(path)) return Fail();
  }
  // The file that a link points to is the one replaced; the link stays. The
  // links must lead to the file found above, not to a name made up for a
  // descriptor's file (/proc/self/fd/N of a deleted file reads "... (deleted)").
  std::string target = path;
  if (!ResolveLinks(target)) return Fail();
  struct stat resolved;
  if (exists && sysStat(target.c_str(), resolved) != 0) return Fail();
  if (exists && !SameFile(resolved, st)) {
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
  if (!TakeOver(fd_, exists ? &st : nullptr)) return Fail("cannot give the new file the permissions it must have");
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

namespace {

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
