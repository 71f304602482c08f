// The fault-injection seam of the platform layer, the same on every platform:
// each file-system call counts itself, and the chosen one fails.
#include "platform.h"

namespace platform {
namespace {

long g_hivasok = 0;
long g_hibaNal = 0;
bool g_tartos = false;

}  // namespace

void HibaBeallit(long n, bool tartos) {
  g_hivasok = 0;
  g_hibaNal = n;
  g_tartos = tartos;
}

long HivasokSzama() { return g_hivasok; }

bool HibaJon() {
  ++g_hivasok;
  if (g_hibaNal == 0) return false;
  return g_hivasok == g_hibaNal || (g_tartos && g_hivasok > g_hibaNal);
}

}  // namespace platform
