#include "diagnostics/progress.h"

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
  // writes the output handles them.
  platform::WithInterruptsBlocked(
      [](void* context) {
        auto* progress = static_cast<Progress*>(context);
        try {
          progress->ticker_ = std::thread([progress] { progress->Tick(); });
        } catch (const std::exception&) {
          // Progress is a courtesy: without a thread for it the run goes on unseen.
        }
      },
      this);
}

Progress::~Progress() { Finish(); }

void Progress::Stage(const char* what) {
  const std::lock_guard<std::mutex> lock(mutex_);
  stage_ = what;
  stageStart_ = std::chrono::steady_clock::now();
  bytesAtStageStart_ = bytes_.load(std::memory_order_relaxed);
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
  while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; })) {
    if (std::chrono::steady_clock::now() - start_ >= kQuietFor) Draw();
  }
}

// Draws the line over the one shown, without allocating: the ticker must
// not fail when memory runs out.
void Progress::Draw() {
  const auto now = std::chrono::steady_clock::now();
  const double inStage = std::chrono::duration<double>(now - stageStart_).count();
  const double inRun = std::chrono::duration<double>(now - start_).count();
  const std::uint64_t rows = rows_.load(std::memory_order_relaxed), bytes = bytes_.load(std::memory_order_relaxed);
  char line[192];
  if (rows == 0 && bytes == 0) {
    std::snprintf(line, sizeof line, "reljoin: %s, %.0f s", stage_, inRun);
  } else {
    char written[32], rate[32];
    PutSize(written, sizeof written, static_cast<double>(bytes));
    PutSize(rate, sizeof rate, inStage > 0 ? static_cast<double>(bytes - bytesAtStageStart_) / inStage : 0);
    std::snprintf(line, sizeof line, "reljoin: %s: %llu rows, %s written, %s/s, %.0f s", stage_,
                  static_cast<unsigned long long>(rows), written, rate, inRun);
  }
  const std::size_t length = std::strlen(line);
  std::fputc('\r', errors_);
  std::fwrite(line, 1, length, errors_);
  // Blanks over what is left of a longer line before it.
  for (std::size_t i = length; i < shown_; ++i) std::fputc(' ', errors_);
  std::fflush(errors_);
  shown_ = length;
}

void Progress::Erase() {
  if (shown_ == 0) return;
  std::fputc('\r', errors_);
  for (std::size_t i = 0; i < shown_; ++i) std::fputc(' ', errors_);
  std::fputc('\r', errors_);
  std::fflush(errors_);
  shown_ = 0;
}
