// The output file opened, and the copy of the relation file on its way to
// it, before the joined rows are known: a thread of its own writes the copy
// while the relations are loaded and indexed, so that the disk is busy from
// the start and the rows find less of the output still to write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "diagnostics/progress.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "write/copy_of_input.h"

class StartedOutput {
 public:
  // The copy of `relationFile`, written with up to `threads` buffers.
  StartedOutput(std::string_view relationFile, unsigned threads, Progress* progress);
  // Stops the copy's thread; an output not committed goes with its OutputFile.
  ~StartedOutput();
  StartedOutput(const StartedOutput&) = delete;
  StartedOutput& operator=(const StartedOutput&) = delete;

  // Opens the output at `path`; false, with Out().failure(), when it cannot
  // be created.
  bool Open(const char* path);
  // Opens the output and starts the copy's thread, where the output is a
  // file of ours that can take the bytes in any order and has room for the
  // copy. A pipe, a device or a file standard output is sent to is left
  // alone (Tried() is false): those are opened only when the rows are
  // ready, as without this. An output that cannot be created stays
  // Tried() and not Opened(): the run fails with its reason once the rows
  // are ready, as it would have. The threads of `workers` look for CR LF
  // line ends first.
  void OpenAhead(const char* path, Workers& workers);
  bool Tried() const { return tried_; }
  bool Opened() const { return opened_; }
  bool Ahead() const { return ahead_.joinable(); }

  platform::OutputFile& Out() { return out_; }
  // The copy, made here (with the threads of `workers`, when given, and
  // CopyOfInput's `crLf` and `readFrom`) unless the copy's thread makes it;
  // throws what that thread could not do.
  const CopyOfInput& Copy(Workers* workers, std::optional<bool> crLf = std::nullopt,
                          const platform::InputBytes* readFrom = nullptr);
  CopyWriter& Writer() { return *writer_; }

  // Waits until the copy's thread has written every chunk no other thread
  // took, then writes any chunk left; throws what that thread could not do.
  void FinishAhead();
  // Has the copy's thread take no further chunk, and waits for it.
  void StopAhead();

 private:
  void WriteAhead();
  void Made(std::exception_ptr error);

  const std::string_view file_;
  const unsigned threads_;
  Progress* const progress_;
  platform::OutputFile out_;
  bool tried_ = false;
  bool opened_ = false;
  bool asIs_ = false;  // for the copy's thread: the file's bytes go as they are
  std::optional<CopyOfInput> copy_;
  std::optional<CopyWriter> writer_;
  std::mutex mutex_;
  std::condition_variable made_;
  bool ready_ = false;  // the copy's thread has made the copy, or failed to
  std::exception_ptr error_;
  std::thread ahead_;
};
