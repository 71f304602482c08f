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
#include <optional>
#include <thread>

// Bytes as a person reads them ("812 B", "4.2 MB", "1.38 GB"), into `out`
// of `size` chars, without allocating.
void PutSize(char* out, std::size_t size, double bytes);

// The seconds left of a walk that has done the share `done` in `walking`
// seconds, and a share of `recent` a second over its last few seconds (0 or
// below: not known): none unless both paces agree.
std::optional<double> SecondsLeft(double done, double walking, double recent);

class Progress {
 public:
  // How long a run goes before its progress is shown, and how often the line
  // is redrawn.
  static constexpr std::chrono::milliseconds kQuietFor{2000}, kRedrawEvery{250};
  // The time left is told once the walk has gone this share, and only while
  // its pace over the last window is within this fraction of its pace over
  // the whole walk.
  static constexpr std::chrono::duration<double> kRateWindow{5.0};
  static constexpr double kShareForTimeLeft = 0.02, kSteadiness = 0.25;

  // Where the time comes from: the steady clock, or a test's own.
  using Clock = std::chrono::steady_clock::time_point (*)();
  static std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }

  // Shows progress on `errors` when it is a terminal.
  explicit Progress(std::FILE* errors);
  // For tests: shows progress on `errors`, whatever it is, with the time
  // from `now`, and draws only when Redraw() is called: no thread.
  Progress(std::FILE* errors, Clock now);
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
  // The walk from now on covers `units` (the first relation's rows, as bytes
  // of their lines or as rows); the line shows the share walked.
  void Units(std::uint64_t units);
  // The walk has reached unit `upTo`: every row before it is written. Called
  // in the walk's order.
  void Walked(std::uint64_t upTo) { walked_.store(upTo, std::memory_order_relaxed); }
  // The rows added so far: after the writer is done, the rows of the result.
  std::uint64_t Rows() const { return rows_.load(std::memory_order_relaxed); }

  // Erases the line and keeps it away while the returned lock is held, so
  // that other lines can be printed on standard error.
  std::unique_lock<std::mutex> Quiet();
  // Erases the line and shows no more; the output is going to the same
  // terminal, or the run is over.
  void Finish();
  // What the ticker does at each tick: draws the line once the run has gone
  // on for kQuietFor.
  void Redraw();

 private:
  void Tick();
  // Draws the line once the run has gone on for kQuietFor; the mutex is held.
  void DrawWhenDue();
  void Draw();
  void Erase();
  // The share of the walk done ("42%, ") and, when it grows steadily, the
  // time left (", about 3 min left"); each empty when not known.
  void PutShare(char* share, std::size_t shareSize, char* left, std::size_t leftSize,
                std::chrono::steady_clock::time_point now);

  std::FILE* errors_;
  const Clock now_ = SteadyNow;
  const std::chrono::steady_clock::time_point start_ = now_();
  std::atomic<std::uint64_t> rows_{0}, bytes_{0}, walked_{0};

  std::mutex mutex_;  // over what is below, and over drawing on errors_
  std::condition_variable wake_;
  bool stop_ = false;
  const char* stage_ = "";
  std::chrono::steady_clock::time_point stageStart_ = start_;
  std::uint64_t bytesAtStageStart_ = 0;
  std::size_t shown_ = 0;  // the length of the line on the terminal; 0: none
  // The walk: its units, when it began, and the share walked at the last
  // mark with the rate since the mark before (below 0: none yet).
  std::uint64_t units_ = 0;
  std::chrono::steady_clock::time_point walkStart_ = start_, markAt_ = start_;
  double markShare_ = 0, recentRate_ = -1;
  std::thread ticker_;
};
