// Where the platform files ask whether a file-system call is to fail. In the
// program, never: the calls go straight to the system and the answers below
// are constants. In the build of the library that the tests link
// (RELJOIN_TEST_SEAM), through the fault seam of fault_injection.h.
#pragma once

#include "platform/file_call.h"

#ifdef RELJOIN_TEST_SEAM
#include "platform/fault_injection.h"
#endif

namespace platform::seam {

#ifdef RELJOIN_TEST_SEAM
// Counts one call of kind `call`; true when it is to fail.
inline bool Due(FileCall call) { return FaultDue(call); }
// The error that a call that is due reports (0: the platform's I/O error).
inline int Error() { return InjectedError(); }
// Whether a write that is due reports no bytes written instead of an error.
inline bool NothingWritten() { return NothingDone(); }
#else
constexpr bool Due(FileCall) { return false; }
constexpr int Error() { return 0; }
constexpr bool NothingWritten() { return false; }
#endif

}  // namespace platform::seam
