// The fault-injection seam of the platform layer: each file-system call counts
// itself, and the one a test chooses fails as the operating system would
// report it. Off unless a test turns it on.
#pragma once

namespace platform {

// From now on the nth file-system call (counting from 1) fails: only that one,
// or, when `lasting`, every call from then on. n = 0 turns faults off.
void InjectFault(long n, bool lasting);
// File-system calls made since the last InjectFault().
long CallCount();
// For the platform files: counts one call; true when it is the one to fail.
bool FaultDue();

}  // namespace platform
