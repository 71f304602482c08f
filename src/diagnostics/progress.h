// Progress of a long run, for a user who watches a terminal: once a run has
// taken about two seconds, one line on standard error that overwrites itself
// (what the run does, rows joined, bytes written, the rate), as dd
// status=progress shows it, and that is erased before anything else is
// printed and at the end. When standard error is no terminal nothing is shown
// and no thread is started. The threads that write the output add rows and
// bytes a part or a buffer at a time, never a row at a time, so that counting
// costs nothing the join would notice.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

// Bytes as a person reads them ("812 B", "4.2 MB", "1.38 GB"), into `out`
// of `size` chars, without allocating.
void PutSize(char* out, std::size_t size, double bytes);

class Progress {
 public:
  // How long a run goes before its progress is shown, and how often the line
  // is redrawn.
  static constexpr std::chrono::milliseconds kQuietFor{2000}, kRedrawEvery{250};

  // Shows progress on `errors` when it is a terminal.
  explicit Progress(std::FILE* errors);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the run does from now on, in a few words ("joining"); a string
  // that lives as long as the program.
  void Stage(const char* what);

  // Rows and bytes of the output written since the last call; the threads
  // that write parts of the output may call it at once.
  void Add(std::uint64_t rows, std::uint64_t bytes) {
    rows_.fetch_add(rows, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // The rows added so far: after the writer is done, the rows of the result.
  std::uint64_t Rows() const { return rows_.load(std::memory_order_relaxed); }

  // Erases the line and keeps it away while the returned lock is held, so
  // that other lines can be printed on standard error.
  std::unique_lock<std::mutex> Quiet();
  // Erases the line and shows no more; the output is going to the same
  // terminal, or the run is over.
  void Finish();

 private:
  void Tick();
  void Draw();
  void Erase();

  std::FILE* errors_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> rows_{0}, bytes_{0};

  std::mutex mutex_;  // over what is below, and over drawing on errors_
  std::condition_variable wake_;
  bool stop_ = false;
  const char* stage_ = "";
  std::chrono::steady_clock::time_point stageStart_ = start_;
  std::uint64_t bytesAtStageStart_ = 0;
  std::size_t shown_ = 0;  // the length of the line on the terminal; 0: none
  std::thread ticker_;
};
