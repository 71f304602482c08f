// The fault-injection seam of the platform layer: each file-system call counts
// itself, and the one a test chooses fails as the operating system would
// report it. Off unless a test turns it on. Only the build of the library
// that the tests link has it (RELJOIN_TEST_SEAM); the program's own calls go
// straight to the system (call_seam.h).
#pragma once

#include <cstddef>

#include "platform/file_call.h"

namespace platform {

// From now on the nth file-system call (counting from 1) fails: only that one,
// or, when `lasting`, every call from then on. n = 0 turns faults off.
void InjectFault(long n, bool lasting);
// From now on the nth call (from 1) of kind `call` fails, only that one, with
// `error` (errno on POSIX, a system error code on Windows; 0: an I/O error).
// With `nothingDone`, a write that is due reports no bytes written instead of
// an error.
void InjectFaultAt(FileCall call, long nth, int error = 0, bool nothingDone = false);
// Until called again, every call of kind `call` fails with `error` (as
// above), besides the fault chosen by the calls above and without counting
// as it; `error` 0 ends the refusal.
void InjectRefusal(FileCall call, int error);
// File-system calls made since the last InjectFault() or InjectFaultAt(): all,
// or of one kind.
long CallCount();
long CallCount(FileCall call);
// Whether a call was made to fail (refusals aside) since then; the kind of
// the last one, and which call of its kind it was (from 1).
bool Failed();
FileCall FailedCall();
long FailedNth();

// For the platform files: counts one call of kind `call`; true when it is
// the one to fail. Then InjectedError() is the error to report (0: the
// platform's I/O error) and NothingDone() says whether a write should report
// no bytes written instead.
bool FaultDue(FileCall call);
int InjectedError();
bool NothingDone();

}  // namespace platform
