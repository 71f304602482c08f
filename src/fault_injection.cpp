// Counts the file-system calls of the platform files and fails the one a
// test chose.
#include "fault_injection.h"

namespace platform {
namespace {

long g_calls = 0;
long g_failAt = 0;
bool g_lasting = false;

}  // namespace

void InjectFault(long n, bool lasting) {
  g_calls = 0;
  g_failAt = n;
  g_lasting = lasting;
}

long CallCount() { return g_calls; }

bool FaultDue() {
  ++g_calls;
  if (g_failAt == 0) return false;
  return g_calls == g_failAt || (g_lasting && g_calls > g_failAt);
}

}  // namespace platform
