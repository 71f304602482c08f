// The progress line in-process, on a file of the test's own and with a clock
// the test moves: nothing in the first two seconds of a run, then the line;
// a shorter line blanks what is left of a longer one; the line erased at the
// end. (progress_test runs the binary on a pseudo-terminal.)
#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
