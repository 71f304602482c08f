// Counts the file-system calls of the platform files and fails the one a
// test chose.
#include "platform/fault_injection.h"

#include <array>
#include <mutex>

namespace platform {
namespace {

long g_calls = 0;
std::array<long, kFileCallKinds> g_callsOf{};
// Any call: the nth, and every later one when lasting.
long g_failAt = 0;
bool g_lasting = false;
// One kind: its nth call.
bool g_byKind = false;
FileCall g_kind = FileCall::kOpen;
long g_kindFailAt = 0;
int g_error = 0;
bool g_nothingDone = false;
// The last call made to fail.
bool g_failed = false;
FileCall g_failedCall = FileCall::kOpen;
long g_failedNth = 0;
// Every call of one kind refused.
bool g_refusing = false;
FileCall g_refused = FileCall::kOpen;
int g_refusal = 0;
// What the call that is due reports, to the thread that made it.
thread_local int g_dueError = 0;
thread_local bool g_dueNothing = false;
// Threads that write chunks of the output at once count their calls too.
std::mutex g_mutex;

std::size_t Index(FileCall call) { return static_cast<std::size_t>(call); }

void Reset() {
  g_calls = 0;
  g_callsOf.fill(0);
  g_failAt = 0;
  g_lasting = false;
  g_byKind = false;
  g_kindFailAt = 0;
  g_error = 0;
  g_nothingDone = false;
  g_failed = false;
}

}  // namespace

void InjectFault(long n, bool lasting) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  Reset();
  g_failAt = n;
  g_lasting = lasting;
}

void InjectFaultAt(FileCall call, long nth, int error, bool nothingDone) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  Reset();
  g_byKind = nth > 0;
  g_kind = call;
  g_kindFailAt = nth;
  g_error = error;
  g_nothingDone = nothingDone;
}

void InjectRefusal(FileCall call, int error) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_refusing = error != 0;
  g_refused = call;
  g_refusal = error;
}

long CallCount() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}
long CallCount(FileCall call) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_callsOf[Index(call)];
}
bool Failed() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_failed;
}
FileCall FailedCall() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_failedCall;
}
long FailedNth() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_failedNth;
}

bool FaultDue(FileCall call) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  const long nth = ++g_callsOf[Index(call)];
  const bool due = g_byKind ? call == g_kind && nth == g_kindFailAt
                            : g_failAt != 0 && (g_calls == g_failAt || (g_lasting && g_calls > g_failAt));
  if (due) {
    g_failed = true;
    g_failedCall = call;
    g_failedNth = nth;
    g_dueError = g_error;
    g_dueNothing = g_nothingDone;
    return true;
  }
  g_dueError = g_refusal;
  g_dueNothing = false;
  return g_refusing && call == g_refused;
}

int InjectedError() { return g_dueError; }
bool NothingDone() { return g_dueNothing; }

}  // namespace platform
