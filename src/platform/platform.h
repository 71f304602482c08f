// The program's only contact with the operating system: reading the relation
// file whole, writing the output file so that it is replaced atomically, and
// the text-mode line end. Everything above this layer is the same on every
// platform.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

namespace platform {

// Line end of a written text line: a line feed, which Windows stores as CR LF.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// Paths are UTF-8 everywhere above this layer. On Windows the layer turns them
// into UTF-16 for the file system's wide calls, and the command line's UTF-16
// arguments into UTF-8 with Utf8().
#ifdef _WIN32
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8(std::wstring_view s);
// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Utf16(std::string_view s, std::wstring& out);
#endif

// Why a file could not be read or written: the file (UTF-8) and the
// system's reason, after what was being done when the file alone does not
// tell ("cannot create a temporary file here: Permission denied").
struct Failure {
  std::string path;
  std::string reason;
  bool ofInput = false;  // the relation file failed the run, not the output
};

// The system's text for the error of the last failed call (errno, or
// GetLastError on Windows), in UTF-8 and without a final period.
std::string LastErrorText();

// Whether the stream is a terminal (on Windows: a console), where a line
// may overwrite itself.
bool IsTerminal(std::FILE* stream);

// While it lives, a write by this thread to a pipe whose reader has gone
// fails (EPIPE) instead of ending the process with SIGPIPE: what goes to
// standard error is dropped when nobody reads it, and the run goes on.
// Nothing on Windows, which has no such signal.
class BrokenPipeTolerated {
 public:
  BrokenPipeTolerated();
  ~BrokenPipeTolerated();
  BrokenPipeTolerated(const BrokenPipeTolerated&) = delete;
  BrokenPipeTolerated& operator=(const BrokenPipeTolerated&) = delete;

#ifndef _WIN32
 private:
  sigset_t old_;     // the thread's signal mask before
  bool wasPending_;  // SIGPIPE was pending already, and is not ours to take
#endif
};

// Reads the whole file at `path` into `out`, in binary, once from start to
// end: pipes and devices work too, since nothing asks for the size first or
// seeks. False when the file cannot be opened or cannot be read to its end;
// then `failure`, when given, says why.
bool ReadWholeFile(const char* path, std::string& out, Failure* failure = nullptr);

// The bytes of the relation file, as long as this lives. A regular file is
// mapped read-only, so that its bytes are not copied and the system may drop
// and re-read its pages under memory pressure; anything else (a pipe, a
// device) is read into memory. Should a mapped file be cut short while it is
// read, the process ends with "Input error!" and the reason, removing the
// output's temporary file: the bytes it was promised no longer exist. A
// mapped file that changes without a fault (cut by less than a page, which
// then reads as NUL bytes; written over in place; grown) is caught by
// Unchanged().
class InputBytes {
 public:
  // Bytes held in memory, such as a file read whole.
  explicit InputBytes(std::string bytes);
  InputBytes(const InputBytes&) = delete;
  InputBytes& operator=(const InputBytes&) = delete;
  ~InputBytes();

  std::string_view view() const { return {data_, size_}; }
  // Copies the n bytes of view() at `offset` to p. A mapped file's are read
  // through its descriptor: where its pages have left the memory, a read
  // costs less than faulting them back into the mapping. What the read does
  // not give comes from the mapping, as any other byte of it does.
  void CopyOut(std::uint64_t offset, char* p, std::size_t n) const;
  // Lets the pages of the n bytes at `offset` of a mapped file go: out of
  // this process's mapping (a later byte of them is read again from the
  // file) and out of the memory. A pass from start to end under a memory
  // limit is done with them, and the system would otherwise unmap them one
  // by one, each time stopping every thread, to make room.
  void LetGo(std::uint64_t offset, std::size_t n) const;
  // Asks the system to start reading the n bytes at `offset` of a mapped
  // file, which a CopyOut() will soon want: a hint, which changes nothing
  // but speed.
  void WillRead(std::uint64_t offset, std::size_t n) const;
  // Whether every byte read so far was the file's as it was when opened: a
  // mapped file has kept its size, modification and change times. Asked
  // after the last byte was read, it tells whether the run saw one version
  // of the file. False with `failure`, when given, saying why.
  bool Unchanged(Failure* failure = nullptr) const;
  // Whether the file is seen to have changed since it was opened; false
  // also when it cannot be asked.
  bool SeenChanged() const;
  // Gives a mapped file's pages back before the bytes go, for a run that
  // reads them no more: unmapping a large file takes milliseconds that can
  // pass while the output is flushed to disk. The view must not be read
  // after. Bytes held in memory stay.
  void Release() const;

  // The file at `path`, mapped or read; null when it cannot be opened or
  // read, and then `failure`, when given, says why.
  static std::shared_ptr<const InputBytes> Open(const char* path, Failure* failure = nullptr);

 private:
  InputBytes() = default;
  std::string held_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  mutable void* mapping_ = nullptr;  // the mapped view, when the bytes are mapped and not Release()d
  std::string path_;                 // the mapped file's path, for the message of a bus error
#ifndef _WIN32
  // What the mapped file was when it was opened, kept open to be asked again.
  struct Seen {
    std::uint64_t size = 0;
    std::int64_t modified = 0, changed = 0;  // nanoseconds since the epoch
  };
  bool Same(const struct stat& now) const;
  int fd_ = -1;
  Seen seen_;
#endif
};
// Lets the pages of a file read from start to end go behind the reading
// (InputBytes::LetGo), a few megabytes at a time: each letting go stops
// every processor a moment. Nothing without a file.
class LetGoBehind {
 public:
  LetGoBehind(const InputBytes* file, std::uint64_t from) : file_(file), from_(from) {}
  // The reading has passed every byte before `pos`; with `last`, nothing
  // after it is read, and what is left goes too.
  void At(std::uint64_t pos, bool last = false) {
    if (file_ == nullptr || pos <= from_ || (pos - from_ < kBytes && !last)) return;
    file_->LetGo(from_, static_cast<std::size_t>(pos - from_));
    from_ = pos;
  }

 private:
  static constexpr std::uint64_t kBytes = std::uint64_t{4} << 20;
  const InputBytes* file_;
  std::uint64_t from_;  // the pages before this are let go
};

// Runs start(context) with the signals that end a run blocked on the calling
// thread, so that the threads it starts inherit them blocked: those signals
// then reach only the thread that writes the output, which can hold them
// back while it puts the output in place. (On Windows it only calls start.)
void WithInterruptsBlocked(void (*start)(void*), void* context);

// Starts `thread` running run() with those signals blocked; false, and
// `thread` left as it was, when the system gives no thread (no memory, a
// limit on threads): the caller then does the thread's work itself.
template <class Run>
bool StartThread(std::thread& thread, Run run) {
  struct Start {
    std::thread& thread;
    Run& run;
    bool started;
  } start{thread, run, false};
  WithInterruptsBlocked(
      [](void* context) {
        auto& s = *static_cast<Start*>(context);
        try {
          s.thread = std::thread(std::move(s.run));
          s.started = true;
        } catch (...) {
        }
      },
      &start);
  return start.started;
}

// How many of `wanted` threads to start besides the calling one; called
// before they start. Where the address space is limited (ulimit -v), a run
// that fits on one thread must not fail because more threads were started:
// the threads share the allocator's memory, and their stacks take a small
// share of the limit. All of them elsewhere, and on Windows.
unsigned FitThreadsToAddressSpace(unsigned wanted);

// Gives the memory that the run's threads freed back to the system: each
// thread allocates from a heap of its own, which keeps what it frees, and
// under a memory limit what one stage freed on its threads is still
// charged while the next allocates on others. (Nothing on Windows.)
void ReturnFreedMemory();

// The processors this process may run on: those of its CPU affinity (taskset,
// a container's cpuset) where the system tells, else the machine's hardware
// threads; at least 1.
unsigned ProcessorsToRunOn();

// An output file that becomes visible only when it is complete. Regular files
// (also through a symbolic link) are written to a temporary file in the same
// folder and renamed over the target by Commit(); anything else that already
// exists there (a pipe, a device; NUL or CON on Windows) is written directly.
// On POSIX, a file that the process holds open for writing (/dev/stdout,
// /dev/fd/N, the file standard output was sent to) is written directly too,
// through that descriptor from where it stands. An OutputFile destroyed
// before Commit() succeeded removes its temporary file, so the target keeps
// what it held before. The temporary file has no name until it is complete
// where the system allows (Linux: O_TMPFILE; Windows: marked to go when
// closed), so that even a process killed outright leaves nothing beside the
// target.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // How an output may be opened: any way, or only as a temporary file of
  // ours that replaces the path when committed (for writing ahead of the
  // rows), never directly into what the path names.
  enum class Opening { kAny, kReplacingOnly };
  // False when the output cannot be created: the folder is missing, the path
  // is a folder, or an existing file may not be written; with
  // kReplacingOnly, also (having opened nothing) when the path names a pipe,
  // a device or a file held open for writing.
  bool Open(const char* path, Opening opening = Opening::kAny);
  // Writes all n bytes; false on any failure (disk full, I/O error).
  bool Write(const char* p, std::size_t n);
  // True when the bytes may go in any order, each at its offset: the output
  // is a temporary file of ours, not a pipe, a device or a held descriptor.
  bool Positioned() const { return positioned_; }
  // Writes all n bytes at `offset` of a Positioned() output. Several threads
  // may write at once, each its own bytes.
  bool WriteAt(std::uint64_t offset, const char* p, std::size_t n);
  // Flushes to disk, closes and puts the file in place, then flushes the
  // folder so that the rename lasts. On POSIX, once the file is in place an
  // interrupting signal no longer ends the process: the run has succeeded,
  // and ends as it would have.
  bool Commit();
  // Why the last call that returned false failed.
  const Failure& failure() const { return failure_; }
  // After a Commit() that succeeded: what could not be done once the file
  // was in place (its folder not flushed to disk); an empty reason when
  // nothing.
  const Failure& warning() const { return warning_; }
  // Whether the output is written to a terminal (/dev/tty, a console).
  bool IsTerminal() const;
  // The bytes that the file system of a Positioned() output can still take:
  // all its free blocks, reserved ones too, so that it never says too little.
  // None for other outputs, and on file systems that may store a file in
  // fewer bytes than it holds (compression) or whose free space says nothing
  // certain (network, overlay).
  std::optional<std::uint64_t> FreeBytes() const;

 private:
  void Discard();
  // Notes why the output failed: what was being done, the system's reason
  // for the last call, and the file when it is not the output path; returns
  // false.
  bool Fail(std::string_view what = {}, std::string_view path = {});

#ifdef _WIN32
  void* h_ = nullptr;            // the HANDLE written to; null when none is open
  std::wstring target_;          // the file that is replaced
  std::wstring temporary_;       // the temporary file; empty when writing directly
  bool goesWhenClosed_ = false;  // the temporary file is marked to go when its handle closes
#else
  // How the bytes reach the output: directly, or through a temporary file
  // that has no name yet or one that has.
  enum class Mode { kDirect, kUnnamed, kNamed };
  // Opens a temporary file that replaces the file at `path` (`existing`,
  // null when there is none) when committed.
  bool OpenReplacing(const char* path, const struct stat* existing);
  bool OpenTemporary(const std::string& folder, const std::string& name);
  bool PlaceUnnamed();
  bool CloseAndRename();
  void FlushFolder();

  int fd_ = -1;
  int folder_ = -1;              // the output's folder, when replacing
  bool folderReadable_ = false;  // opened for reading, so that it can be flushed
  Mode mode_ = Mode::kDirect;
  bool targetExisted_ = false;  // a file was at the output path when it was opened
  std::string target_;          // the name in that folder of the file that is replaced
  std::string temporary_;       // the temporary file's name there, once it has one
#endif
  bool committed_ = false;
  bool positioned_ = false;
  std::atomic<std::uint64_t> unflushed_{0};  // bytes written since the disk was last asked to take them
  std::mutex failing_;
  Failure failure_;
  Failure warning_;
};

}  // namespace platform
