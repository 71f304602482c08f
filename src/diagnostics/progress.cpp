#include "diagnostics/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "platform/platform.h"

void PutSize(char* out, std::size_t size, double bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  std::snprintf(out, size,
                unit == 0     ? "%.0f %s"
                : bytes < 10  ? "%.2f %s"
                : bytes < 100 ? "%.1f %s"
                              : "%.0f %s",
                bytes, kUnits[unit]);
}

Progress::Progress(std::FILE* errors) : errors_(errors) {
  if (!platform::IsTerminal(errors)) return;
  // The ticker never takes the signals that end a run: the thread that
  // writes the output handles them. Progress is a courtesy: without a
  // thread for it the run goes on unseen.
  platform::StartThread(ticker_, [this] { Tick(); });
}

Progress::Progress(std::FILE* errors, Clock now) : errors_(errors), now_(now) {}

Progress::~Progress() { Finish(); }

void Progress::Stage(const char* what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stage_ = what;
  stageStart_ = now_();
  bytesAtStageStart_ = bytes_.load(std::memory_order_relaxed);
}

void Progress::Units(std::uint64_t units) {
  const std::lock_guard<std::mutex> lock(mutex_);
  units_ = units;
  walked_.store(0, std::memory_order_relaxed);
  walkStart_ = markAt_ = now_();
  markShare_ = 0;
  recentRate_ = -1;
}

std::unique_lock<std::mutex> Progress::Quiet() {
  std::unique_lock<std::mutex> lock(mutex_);
  Erase();
  return lock;
}

void Progress::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  Erase();
}

void Progress::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; })) DrawWhenDue();
}

void Progress::Redraw() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!stop_) DrawWhenDue();
}

void Progress::DrawWhenDue() {
  if (now_() - start_ >= kQuietFor) Draw();
}

// Draws the line over the one shown, without allocating: the ticker must
// not fail when memory runs out.
void Progress::Draw() {
  const auto now = now_();
  const double inStage = std::chrono::duration<double>(now - stageStart_).count();
  const double inRun = std::chrono::duration<double>(now - start_).count();
  const std::uint64_t rows = rows_.load(std::memory_order_relaxed), bytes = bytes_.load(std::memory_order_relaxed);
  char line[320], share[24], left[48];
  PutShare(share, sizeof share, left, sizeof left, now);
  if (rows == 0 && bytes == 0) {
    std::snprintf(line, sizeof line, "reljoin: %s, %.0f s", stage_, inRun);
  } else {
    char written[32], rate[32];
    PutSize(written, sizeof written, static_cast<double>(bytes));
    PutSize(rate, sizeof rate, inStage > 0 ? static_cast<double>(bytes - bytesAtStageStart_) / inStage : 0);
    std::snprintf(line, sizeof line, "reljoin: %s: %s%llu rows, %s written, %s/s, %.0f s%s", stage_, share,
                  static_cast<unsigned long long>(rows), written, rate, inRun, left);
  }
  const std::size_t length = std::strlen(line);
  std::fputc('\r', errors_);
  std::fwrite(line, 1, length, errors_);
  // Blanks over what is left of a longer line before it.
  for (std::size_t i = length; i < shown_; ++i) std::fputc(' ', errors_);
  std::fflush(errors_);
  shown_ = length;
}

std::optional<double> SecondsLeft(double done, double walking, double recent) {
  // Only while the walk goes at a steady pace: rows that join many more rows
  // than others make the share a poor clock.
  const double rate = walking > 0 ? done / walking : 0;
  if (done < Progress::kShareForTimeLeft || done >= 1 || recent <= 0 || rate <= 0 ||
      std::abs(recent - rate) > Progress::kSteadiness * rate)
    return std::nullopt;
  return (1 - done) / rate;
}

void Progress::PutShare(char* share, std::size_t shareSize, char* left, std::size_t leftSize,
                        std::chrono::steady_clock::time_point now) {
  share[0] = left[0] = '\0';
  if (units_ == 0) return;
  const double done =
      std::min(1.0, static_cast<double>(walked_.load(std::memory_order_relaxed)) / static_cast<double>(units_));
  std::snprintf(share, shareSize, done < 0.1 ? "%.1f%%, " : "%.0f%%, ", 100 * done);
  // The rate over the last window, from the second window on, so that it
  // can be set against the rate over the whole walk.
  const double sinceMark = std::chrono::duration<double>(now - markAt_).count();
  if (sinceMark >= kRateWindow.count()) {
    if (markAt_ > walkStart_) recentRate_ = (done - markShare_) / sinceMark;
    markAt_ = now;
    markShare_ = done;
  }
  const std::optional<double> secondsLeft =
      SecondsLeft(done, std::chrono::duration<double>(now - walkStart_).count(), recentRate_);
  if (!secondsLeft) return;
  const double seconds = *secondsLeft;
  if (seconds < 60)
    std::snprintf(left, leftSize, ", about %.0f s left", seconds);
  else if (seconds < 3600)
    std::snprintf(left, leftSize, ", about %.0f min left", seconds / 60);
  else
    std::snprintf(left, leftSize, ", about %.0f h %.0f min left", std::floor(seconds / 3600),
                  std::floor(std::fmod(seconds, 3600) / 60));
}

void Progress::Erase() {
  if (shown_ == 0) return;
  std::fputc('\r', errors_);
  for (std::size_t i = 0; i < shown_; ++i) std::fputc(' ', errors_);
  std::fputc('\r', errors_);
  std::fflush(errors_);
  shown_ = 0;
}
