// RunProgram on POSIX: fork and exec, with limits, as another user,
// standard output and standard error caught, unread, into a file or closed.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "program_run.h"

extern char** environ;

namespace support_detail {

// AddressSanitizer and ThreadSanitizer both reserve terabytes of address
// space: under either, an address space limit is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A descriptor that closes itself on exec and is not 0, 1 or 2, so that
// putting the child's standard input and output in place cannot overwrite it
// (the test may run with standard input closed).
inline int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

inline bool ClosingPipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  const int error = errno;
  if (fds[0] >= 0) ::close(fds[0]);
  if (fds[1] >= 0) ::close(fds[1]);
  errno = error;
  return false;
}

// Everything the child needs, made before the fork: after it, the child of a
// test that runs threads may only make async-signal-safe calls until exec.
struct ChildPlan {
  char* const* argv;
  const char* cwd;  // null: stay
  int nullInput;
  int output;  // -1: standard output closed
  int errors;
  int report;  // the child writes its errno here when it cannot exec
  rlimit fileSize;
  bool limitFileSize;
  bool ignoreFileSizeSignal;
  int ignoredSignal;
  rlimit addressSpace;
  bool limitAddressSpace;
  bool switchUser;
  uid_t userId;
  gid_t groupId;
  const gid_t* otherGroups;
  std::size_t otherGroupCount;
};

[[noreturn]] inline void FailChild(int report) {
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The program starts as from a shell: every signal at its default action
// (only ignored ones would survive exec) and none blocked, whatever the test
// process has set; then SIGXFSZ, or another signal, ignored on request.
[[noreturn]] inline void ExecChild(const ChildPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action {};
  ::sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &action, nullptr);
  action.sa_handler = SIG_IGN;
  if (plan.ignoreFileSizeSignal) ::sigaction(SIGXFSZ, &action, nullptr);
  if (plan.ignoredSignal != 0) ::sigaction(plan.ignoredSignal, &action, nullptr);
  if (::dup2(plan.nullInput, 0) < 0 ||
      (plan.output >= 0 ? ::dup2(plan.output, 1) < 0 : ::close(1) != 0 && errno != EBADF) || ::dup2(plan.errors, 2) < 0)
    FailChild(plan.report);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) FailChild(plan.report);
  if (plan.limitFileSize && ::setrlimit(RLIMIT_FSIZE, &plan.fileSize) != 0) FailChild(plan.report);
  if (plan.limitAddressSpace && ::setrlimit(RLIMIT_AS, &plan.addressSpace) != 0) FailChild(plan.report);
  // Groups first: once the user is no longer root it may not change them.
  if (plan.switchUser && (::setgroups(plan.otherGroupCount, plan.otherGroups) != 0 || ::setgid(plan.groupId) != 0 ||
                          ::setuid(plan.userId) != 0))
    FailChild(plan.report);
  ::execve(plan.argv[0], plan.argv, environ);
  FailChild(plan.report);
}

inline ssize_t ReadRetrying(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads the two pipes to their ends, each as it has data, so that neither
// fills up and stops the program while the other is read. A descriptor of -1
// is not read.
inline void ReadBoth(int first, std::string& firstText, int second, std::string& secondText) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  std::string* texts[2] = {&firstText, &secondText};
  int open = (first >= 0) + (second >= 0);
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ReadRetrying(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

inline int WaitRetrying(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace support_detail

// Starts argv[0] (a path: no search of PATH) with argv (argv[0] included),
// standard input from /dev/null and standard output and standard error into
// pipes that are read to their ends, then waits for the program.
inline ProgramRun RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  using namespace support_detail;
  ProgramRun run;
  if (argv.empty()) {
    run.startError = EINVAL;
    return run;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string cwd = options.cwd.native();

  int output[2], errors[2] = {-1, -1}, report[2];
  if (!ClosingPipe(output)) {
    run.startError = errno;
    return run;
  }
  const bool errorsCaught = options.errorsTo.empty() && !options.errorsUnread;
  if (errorsCaught || options.errorsUnread
          ? !ClosingPipe(errors)
          : (errors[1] = AboveStandard(::open(options.errorsTo.c_str(), O_WRONLY | O_CLOEXEC))) < 0) {
    run.startError = errno;
    ::close(output[0]);
    ::close(output[1]);
    return run;
  }
  if (!ClosingPipe(report)) {
    run.startError = errno;
    for (int fd : {output[0], output[1], errors[0], errors[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }
  const int nullInput = AboveStandard(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullInput < 0) {
    run.startError = errno;
    for (int fd : {output[0], output[1], errors[0], errors[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return run;
  }

  if (options.errorsUnread) {
    // Nobody will read what the program writes to standard error.
    ::close(errors[0]);
    errors[0] = -1;
  }
  ChildPlan plan{};
  plan.argv = args.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.nullInput = nullInput;
  plan.output = options.outputClosed ? -1 : output[1];
  plan.errors = errors[1];
  plan.report = report[1];
  plan.limitFileSize = options.fileSizeLimit > 0;
  plan.fileSize.rlim_cur = plan.fileSize.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
  plan.ignoreFileSizeSignal = options.ignoreFileSizeSignal;
  plan.ignoredSignal = options.ignoredSignal;
  // AddressSanitizer reserves terabytes of address space up front: under a
  // limit the program would not even start.
  plan.limitAddressSpace = options.addressSpaceLimit > 0 && !kAddressSanitizer;
  plan.addressSpace.rlim_cur = plan.addressSpace.rlim_max = static_cast<rlim_t>(options.addressSpaceLimit);
  const std::vector<gid_t> otherGroups(options.otherGroups.begin(), options.otherGroups.end());
  plan.switchUser = options.userId >= 0;
  plan.userId = static_cast<uid_t>(options.userId);
  plan.groupId = static_cast<gid_t>(options.groupId);
  plan.otherGroups = otherGroups.data();
  plan.otherGroupCount = otherGroups.size();

  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(plan);
  const int forkError = errno;
  ::close(nullInput);
  ::close(output[1]);
  ::close(errors[1]);
  ::close(report[1]);
  if (pid < 0) {
    run.startError = forkError;
    ::close(output[0]);
    if (errors[0] >= 0) ::close(errors[0]);
    ::close(report[0]);
    return run;
  }

  // The report pipe closes on a successful exec; an errno on it means none.
  int childError = 0;
  const ssize_t reported = ReadRetrying(report[0], &childError, sizeof childError);
  ::close(report[0]);
  if (reported == static_cast<ssize_t>(sizeof childError)) {
    ::close(output[0]);
    if (errors[0] >= 0) ::close(errors[0]);
    WaitRetrying(pid);
    run.startError = childError;
    return run;
  }
  run.started = true;

  const auto finish = [&] {
    ReadBoth(output[0], run.out, errors[0], run.err);
    const int status = WaitRetrying(pid);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  };
  if (options.whileRunning) {
    try {
      options.whileRunning(static_cast<long>(pid));
    } catch (...) {
      ::kill(pid, SIGKILL);
      finish();
      throw;
    }
  }
  finish();
  return run;
}
