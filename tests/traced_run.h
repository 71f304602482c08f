// A program run traced, system call by system call, until a call of the
// test's choosing has returned; the test then does what it wants to do at
// that moment (send a signal, cut a file short) and the program runs on,
// untraced. Linux only.
#pragma once

#ifdef __linux__
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

struct TracedRun {
  bool traced = false;   // false: the system does not let us trace the program
  bool stopped = false;  // the chosen call returned, and `then` ran
  int status = 0;        // wait status at the end
};

// Runs `argv` traced (`inChild` runs in the child first, to send its output
// somewhere). At each return from a system call, `returned(entry, exit)`
// tells whether it is the chosen one; then `then(pid)` runs, and the program
// is let go.
inline TracedRun RunTracedUntil(
    const std::vector<std::string>& argv,
    const std::function<bool(const __ptrace_syscall_info& entry, const __ptrace_syscall_info& exit)>& returned,
    const std::function<void(pid_t)>& then, const std::function<void()>& inChild = {}) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  TracedRun run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (inChild) inChild();
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execv(args[0], args.data());  // stops at the exec, for us
    ::_exit(127);
  }
  if (pid < 0 || ::waitpid(pid, &run.status, 0) != pid || !WIFSTOPPED(run.status)) return run;
  run.traced = true;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  __ptrace_syscall_info entry{};  // the last entry stop
  int pass = 0;                   // a signal for the program, passed on
  while (!run.stopped) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
    pass = 0;
    if (::waitpid(pid, &run.status, 0) != pid || !WIFSTOPPED(run.status)) return run;
    if (WSTOPSIG(run.status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(run.status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entry = info;
    run.stopped = info.op == PTRACE_SYSCALL_INFO_EXIT && returned(entry, info);
  }
  if (run.stopped) then(pid);
  ::ptrace(PTRACE_DETACH, pid, nullptr, 0);
  ::waitpid(pid, &run.status, 0);
  return run;
}
#endif
