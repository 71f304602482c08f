// Signals that end a run, and bus errors on a mapped relation file.
#include "platform/posix_signals.h"

#include "platform/platform.h"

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

namespace platform::posix {
namespace {

// What a signal that ends the run has to do about the output. Until the
// temporary file is renamed into place it is removed first, so that the
// output path keeps what it held and nothing is left beside it (an unnamed
// temporary file goes by itself). Once it is in place the run has succeeded:
// the signal is let go and the run ends as it would have.
enum OutputState : int { kNothingToRemove, kTemporaryToRemove, kInPlace };
// Shared with handlers that may run on any thread: lock-free atomics are
// both safe in a handler and free of data races between threads.
std::atomic<int> g_output{kNothingToRemove};
std::atomic<int> g_folder{-1};  // the folder of the temporary file
std::atomic<char> g_temporaryName[NAME_MAX + 1];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free);

// Removes the temporary file, if there is one to remove. A name read while a
// new one is noted may come out torn; it then names nothing, and nothing goes.
void RemoveTemporary() {
  if (g_output.load(std::memory_order_acquire) != kTemporaryToRemove) return;
  char name[sizeof g_temporaryName];
  for (std::size_t i = 0; i < sizeof name; ++i)
    if ((name[i] = g_temporaryName[i].load(std::memory_order_relaxed)) == '\0') break;
  name[sizeof name - 1] = '\0';
  ::unlinkat(g_folder.load(std::memory_order_relaxed), name, 0);
}

// The signals that end a process by default and that a user, a parent or a
// limit sends (SIGKILL cannot be caught).
constexpr int kInterrupting[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2};
void OnInterrupt(int sig) {
  // Only async-signal-safe calls here.
  if (g_output.load() == kInPlace) return;
  RemoveTemporary();
  struct sigaction base {};
  base.sa_handler = SIG_DFL;
  sigemptyset(&base.sa_mask);
  ::sigaction(sig, &base, nullptr);
  // Delivered with the default action as soon as this handler returns.
  ::raise(sig);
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

// Set by the first thread that takes a bus error on a mapped relation file:
// every thread that reads the cut-short bytes takes one, and only the first
// tells it and ends the run.
std::atomic<bool> g_busErrorTaken{false};

// Only async-signal-safe calls here. A mapped relation file that shrank has
// lost the bytes the run was reading: the run ends as for a file that cannot
// be read, and the output keeps what it held. Once the output is in place
// the run has succeeded, and what was read afterwards (to explain an empty
// result) is only told on standard error.
void OnBusError(int sig, siginfo_t* info, void* context) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (const MappedFile& m : g_mapped) {
    const char* path = m.path.load();
    if (path == nullptr || at < m.start.load() || at >= m.end.load()) continue;
    if (g_busErrorTaken.exchange(true)) {
      for (;;) ::pause();  // the thread that took it first ends the process
    }
    const bool inPlace = g_output.load() == kInPlace;
    RemoveTemporary();
    if (!inPlace) WriteAll(1, "Input error!\n");
    WriteAll(2, "reljoin: ");
    WriteAll(2, path);
    WriteAll(2, ": the file was cut short while it was being read\n");
    ::_exit(inPlace ? 0 : 1);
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
    // The message to a standard output nobody reads fails instead of ending
    // the run by SIGPIPE before its status is given.
    sigaddset(&handler.sa_mask, SIGPIPE);
    ::sigaction(SIGBUS, &handler, &g_busErrorBefore);
  });
}

}  // namespace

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
  g_output.store(kNothingToRemove);
  for (std::size_t i = 0; i <= name.size(); ++i) g_temporaryName[i].store(name.c_str()[i], std::memory_order_relaxed);
  g_folder.store(folder, std::memory_order_relaxed);
  g_output.store(kTemporaryToRemove, std::memory_order_release);
}

void NoteNothingToRemove() { g_output.store(kNothingToRemove); }
void NoteInPlace() { g_output.store(kInPlace); }

SignalsHeldBack::SignalsHeldBack() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : kInterrupting) sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, &old_);
}

SignalsHeldBack::~SignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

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

}  // namespace platform::posix

namespace platform {

void WithInterruptsBlocked(void (*start)(void*), void* context) {
  const posix::SignalsHeldBack hold;
  start(context);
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

}  // namespace platform
