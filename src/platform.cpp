#include "platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Every file-system call below counts itself first; the one chosen by a
// test fails as the operating system would report it.
bool Hibazik() {
  if (!HibaJon()) return false;
  errno = EIO;
  return true;
}

int sysOpen(const char* path, int flags) {
  if (Hibazik()) return -1;
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sysRead(int fd, char* p, std::size_t n) {
  if (Hibazik()) return -1;
  return ::read(fd, p, n);
}

ssize_t sysWrite(int fd, const char* p, std::size_t n) {
  if (Hibazik()) return -1;
  return ::write(fd, p, n);
}

int sysFsync(int fd) {
  if (Hibazik()) return -1;
  return ::fsync(fd);
}

int sysClose(int fd) {
  // A failed close still releases the descriptor.
  if (Hibazik()) {
    ::close(fd);
    errno = EIO;
    return -1;
  }
  return ::close(fd);
}

int sysRename(const char* from, const char* to) {
  if (Hibazik()) return -1;
  return ::rename(from, to);
}

int sysUnlink(const char* path) {
  if (Hibazik()) return -1;
  return ::unlink(path);
}

int sysMkstemp(std::string& pattern) {
  if (Hibazik()) return -1;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) pattern.assign(buf.data());
  return fd;
}

// The temporary file being written, for the signal handler to remove: a run
// that is interrupted leaves the output path as it was and nothing beside it.
char g_ideigUt[PATH_MAX + 1];
volatile std::sig_atomic_t g_ideigVan = 0;
constexpr int kMegszakitok[] = {SIGINT, SIGTERM, SIGHUP};

void Megszakitva(int jel) {
  // Only async-signal-safe calls here.
  if (g_ideigVan) ::unlink(g_ideigUt);
  struct sigaction alap {};
  alap.sa_handler = SIG_DFL;
  sigemptyset(&alap.sa_mask);
  ::sigaction(jel, &alap, nullptr);
  // Delivered with the default action as soon as this handler returns.
  ::raise(jel);
}

void JelekBeallit() {
  static bool kesz = false;
  if (kesz) return;
  kesz = true;
  // A write past the file size limit fails with EFBIG, like a full disk,
  // instead of ending the process with the temporary file left behind.
  struct sigaction nem {};
  nem.sa_handler = SIG_IGN;
  sigemptyset(&nem.sa_mask);
  ::sigaction(SIGXFSZ, &nem, nullptr);
  struct sigaction uj {};
  uj.sa_handler = Megszakitva;
  sigemptyset(&uj.sa_mask);
  for (int jel : kMegszakitok) {
    struct sigaction regi {};
    // A signal that the caller ignores stays ignored.
    if (::sigaction(jel, nullptr, &regi) != 0 || regi.sa_handler == SIG_IGN) continue;
    ::sigaction(jel, &uj, nullptr);
  }
}

void IdeigJegyez(const std::string& ut) {
  if (ut.size() >= sizeof g_ideigUt) return;
  std::memcpy(g_ideigUt, ut.c_str(), ut.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_ideigVan = 1;
}

void IdeigFelejt() { g_ideigVan = 0; }

// Holds the interrupting signals back while it lives (also when left by an
// exception).
class JelekVisszatartva {
 public:
  JelekVisszatartva() {
    sigset_t jelek;
    sigemptyset(&jelek);
    for (int jel : kMegszakitok) sigaddset(&jelek, jel);
    ::sigprocmask(SIG_BLOCK, &jelek, &regi_);
  }
  ~JelekVisszatartva() { ::sigprocmask(SIG_SETMASK, &regi_, nullptr); }
  JelekVisszatartva(const JelekVisszatartva&) = delete;
  JelekVisszatartva& operator=(const JelekVisszatartva&) = delete;

 private:
  sigset_t regi_;
};

std::string Mappa(const std::string& path) {
  auto per = path.find_last_of('/');
  if (per == std::string::npos) return ".";
  if (per == 0) return "/";
  return path.substr(0, per);
}

std::string Alapnev(const std::string& path) {
  auto per = path.find_last_of('/');
  return per == std::string::npos ? path : path.substr(per + 1);
}

// Follows symbolic links so that the file they point to is replaced and the
// links stay. A dangling link resolves to the missing file it names.
bool Feloldas(std::string& path) {
  for (int lepes = 0; lepes < 40; ++lepes) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return false;
    std::string cel(buf.data(), static_cast<std::size_t>(n));
    if (cel.empty()) return false;
    if (cel.front() != '/') cel = Mappa(path) + "/" + cel;
    path = std::move(cel);
  }
  return false;  // a loop of links
}

}  // namespace


bool Beolvas(const char* path, std::string& out) {
  out.clear();
  int fd = sysOpen(path, O_RDONLY);
  if (fd < 0) return false;
  // A regular file's size only sizes the buffer; reading goes on to the end
  // of the data whatever the size said. One spare byte lets the last read
  // see the end without growing the buffer.
  std::size_t meret = 1 << 16;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) meret = static_cast<std::size_t>(st.st_size) + 1;
  std::size_t van = 0;
  bool jo = true;
  try {
    out.reserve(meret);
    NagyLapok(out.data(), out.capacity());
    out.resize(meret);
    for (;;) {
      if (van == out.size()) out.resize(out.size() * 2);
      std::size_t kerek = out.size() - van;
      if (kerek > (std::size_t{1} << 30)) kerek = std::size_t{1} << 30;
      ssize_t r = sysRead(fd, out.data() + van, kerek);
      if (r < 0) {
        if (errno == EINTR) continue;
        jo = false;
        break;
      }
      if (r == 0) break;
      van += static_cast<std::size_t>(r);
    }
  } catch (...) {
    sysClose(fd);
    throw;
  }
  if (sysClose(fd) != 0) jo = false;
  out.resize(jo ? van : 0);
  return jo;
}

Kimenet::~Kimenet() { Eldob(); }

void Kimenet::Eldob() {
  if (fd_ >= 0) sysClose(fd_);
  fd_ = -1;
  if (!kesz_ && !ideig_.empty()) {
    sysUnlink(ideig_.c_str());
    IdeigFelejt();
  }
  ideig_.clear();
}

bool Kimenet::Nyit(const char* path) {
  Eldob();
  kesz_ = false;
  if (path[0] == '\0') return false;

  mode_t mod;
  struct stat st;
  const bool letezik = ::stat(path, &st) == 0;  // through any links
  if (letezik) {
    if (S_ISDIR(st.st_mode)) return false;
    if (!S_ISREG(st.st_mode)) {
      // A pipe or a device (also /dev/stdout) cannot be replaced: it gets the
      // bytes directly, opened by the name the user gave.
      fd_ = sysOpen(path, O_WRONLY | O_TRUNC);
      return fd_ >= 0;
    }
    // The rename below would bypass the file's own protection, so the file
    // must be writable as it stands.
    int proba = sysOpen(path, O_WRONLY);
    if (proba < 0) return false;
    sysClose(proba);
    mod = st.st_mode & 07777;
  } else {
    if (errno != ENOENT) return false;
    mode_t maszk = ::umask(0);
    ::umask(maszk);
    mod = 0666 & ~maszk;
  }
  // The file that a link points to is the one replaced; the link stays.
  cel_ = path;
  if (!Feloldas(cel_)) return false;

  // The temporary name must stay within the file system's name length.
  std::string alap = Alapnev(cel_).substr(0, 200);
  std::string minta = Mappa(cel_) + "/." + alap + ".XXXXXX";
  JelekBeallit();
  {
    // No interruption between creating the temporary file and noting it.
    JelekVisszatartva tart;
    fd_ = sysMkstemp(minta);
    if (fd_ >= 0) IdeigJegyez(minta);
  }
  if (fd_ < 0) return false;
  ideig_ = std::move(minta);
  ::fchmod(fd_, mod);
  if (letezik && ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
    // Not the owner's to give away; the file keeps ours.
  }
  return true;
}

bool Kimenet::Ir(const char* p, std::size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    ssize_t w = sysWrite(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool Kimenet::Lezar() {
  if (fd_ < 0) return false;
  bool jo = true;
  if (!ideig_.empty() && sysFsync(fd_) != 0) jo = false;
  if (sysClose(fd_) != 0) jo = false;
  fd_ = -1;
  if (jo && !ideig_.empty() && sysRename(ideig_.c_str(), cel_.c_str()) != 0) jo = false;
  if (!jo) {
    Eldob();
    return false;
  }
  // Forgotten only after the rename: until then the name is the temporary file.
  if (!ideig_.empty()) IdeigFelejt();
  kesz_ = true;
  ideig_.clear();
  return true;
}

}  // namespace platform
