// The kinds of file-system call of the platform layer, as the test seam
// (fault_injection.h) counts them.
#pragma once

#include <cstddef>

namespace platform {

// The kinds of file-system call, so that a test can make one call of a kind
// fail. Named after the POSIX calls; on Windows each Win32 call counts as the
// kind that does the same job.
enum class FileCall {
  kOpen,         // a file or folder opened by path
  kOpenUnnamed,  // the unnamed temporary file created in the output's folder (O_TMPFILE)
  kCreateNamed,  // a named temporary file created new
  kRead,         //
  kWrite,        //
  kFsync,        // a file, or the folder after the rename, flushed to disk
  kClose,        //
  kDup,          // a held descriptor duplicated to write the output through
  kLink,         // the unnamed file given a name (linkat)
  kRename,       // the temporary file put in the output's place
  kUnlink,       // a temporary file removed after a failure
  kStat,         // a path's file, through links
  kLstat,        // a path itself, a link not followed
  kFstat,        // an open descriptor's file
  kReadlink,     //
  kFcntl,        // a descriptor's access mode
  kOpendir,      // the list of open descriptors
  kReaddir,      //
  kFchmod,       // the permission bits given to the new file
  kFchown,       // the owner and group given to the new file
  kDisposition,  // Windows: a file marked, or no longer marked, to go when closed
  kMap,          // the relation file mapped into memory
  kKinds,        // not a call: how many kinds there are
};
inline constexpr std::size_t kFileCallKinds = static_cast<std::size_t>(FileCall::kKinds);

}  // namespace platform
