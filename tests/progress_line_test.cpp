// The progress line in-process, on a file of the test's own and with a clock
// the test moves: nothing in the first two seconds of a run, then the line;
// a shorter line blanks what is left of a longer one; the line erased at the
// end. (progress_test runs the binary on a pseudo-terminal.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "diagnostics/progress.h"

namespace {

using std::chrono::milliseconds;

std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point Now() { return g_now; }

// Everything written to `f` so far.
std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fseek(f, 0, SEEK_END);
  return s;
}

class ProgressLine : public testing::Test {
 protected:
  void SetUp() override {
    g_now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    start_ = g_now;
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  std::FILE* file_ = std::tmpfile();
  std::chrono::steady_clock::time_point start_;
};

TEST_F(ProgressLine, SilentInTheFirstTwoSeconds) {
  Progress progress(file_, Now);
  progress.Stage("joining");
  for (const auto at : {milliseconds(0), milliseconds(250), milliseconds(1999)}) {
    g_now = start_ + at;
    progress.Redraw();
    EXPECT_EQ(Contents(file_), "") << at.count() << " ms";
  }
  g_now = start_ + Progress::kQuietFor;
  progress.Redraw();
  EXPECT_EQ(Contents(file_), "\rreljoin: joining, 2 s");
}

TEST_F(ProgressLine, AShorterLineBlanksALongerOne) {
  Progress progress(file_, Now);
  progress.Stage("looking for why the result is empty");
  g_now = start_ + std::chrono::seconds(3);
  progress.Redraw();
  const std::string longer = "reljoin: looking for why the result is empty, 3 s";
  ASSERT_EQ(Contents(file_), "\r" + longer);
  progress.Stage("joining");
  progress.Redraw();
  const std::string shorter = "reljoin: joining, 3 s";
  EXPECT_EQ(Contents(file_), "\r" + longer + "\r" + shorter + std::string(longer.size() - shorter.size(), ' '));
  // The end erases the line it shows.
  progress.Finish();
  EXPECT_EQ(Contents(file_), "\r" + longer + "\r" + shorter + std::string(longer.size() - shorter.size(), ' ') + "\r" +
                                 std::string(shorter.size(), ' ') + "\r");
}

// The last line drawn, without the blanks after it.
std::string LastLine(const std::string& written) {
  std::string line = written.substr(written.rfind('\r') + 1);
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

// A walk of 1,000 units that goes 40 a second: the share from the start, the
// time left once two windows of its pace agree; when it stops, the time left
// goes with the next window.
TEST_F(ProgressLine, TimeLeftOnlyAtASteadyPace) {
  Progress progress(file_, Now);
  progress.Stage("joining");
  progress.Units(1000);
  progress.Add(1, 100);
  std::string at3, at12, at16;
  for (int second = 1; second <= 16; ++second) {
    g_now = start_ + std::chrono::seconds(second);
    progress.Walked(static_cast<std::uint64_t>(std::min(second, 12) * 40));
    progress.Redraw();
    if (second == 3) at3 = LastLine(Contents(file_));
    if (second == 12) at12 = LastLine(Contents(file_));
    if (second == 16) at16 = LastLine(Contents(file_));
  }
  EXPECT_EQ(at3, "reljoin: joining: 12%, 1 rows, 100 B written, 33 B/s, 3 s");
  EXPECT_EQ(at12, "reljoin: joining: 48%, 1 rows, 100 B written, 8 B/s, 12 s, about 13 s left");
  EXPECT_EQ(at16, "reljoin: joining: 48%, 1 rows, 100 B written, 6 B/s, 16 s");
}

}  // namespace
