// A result whose size is certain before it is written (a join that pairs
// every row with every row) and that cannot fit in the output's file system
// fails at once with "File creating error!", the old output untouched and
// nothing left beside it, instead of filling the disk; a result that fits is
// written as always. On a file system of 1 MiB mounted for the test (Linux,
// as root; skipped where mounting is refused).
#ifdef __linux__

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace e2e {
namespace {

// Two relations of `rows` rows each that share no column name.
std::string Product(int rows) {
  std::string s = "A(a)\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "\n";
  s += "\nB(b)\n";
  for (int i = 0; i < rows; ++i) s += std::to_string(i) + "\n";
  return s + "\njoin(A, B)\n";
}

// A folder with a small file system of its own, unmounted at the end.
class SmallFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(t_ / "small");
    if (::geteuid() != 0 || ::mount("tmpfs", Utf8(t_ / "small").c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a small file system here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount(Utf8(t_ / "small").c_str());
  }
  fs::path Small() const { return t_ / "small"; }
  TempDir t_;
  bool mounted_ = false;
};

struct ProductSize {
  int rows;
  const char* needed;  // the bytes the output needs at least
};

class ResultThatCannotFit : public SmallFileSystem, public testing::WithParamInterface<ProductSize> {};

TEST_P(ResultThatCannotFit, FailsAtOnceAndKeepsTheOldOutput) {
  WriteBytes(t_ / "in.txt", Product(GetParam().rows));
  WriteBytes(Small() / "out.txt", kOldContent);
  // Should the run write after all, it stops at 4 MiB instead of a disk's worth.
  const ProgramRun r =
      Reljoin(t_ / "in.txt", Small() / "out.txt", {.fileSizeLimit = 4 << 20, .ignoreFileSizeSignal = true});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kCreateError);
  const std::string reason = "reljoin: " + Utf8(Small() / "out.txt") + ": the output needs at least " +
                             GetParam().needed +
                             " bytes \\([0-9.]+ [kMGT]?B\\), but its file system has [0-9]+ bytes free "
                             "\\([0-9.]+ [kMG]?B\\); nothing was written\n$";
  EXPECT_TRUE(std::regex_search(r.err, std::regex(reason))) << r.err;
  EXPECT_EQ(ReadBytes(Small() / "out.txt"), kOldContent);
  EXPECT_EQ(Listing(Small()), (std::set<std::string>{"out.txt"}));
}

// The copy of the file, then a comma and a line end a row: 1,000 x 1,000
// rows; and a million by a million, which would take 2 TB.
INSTANTIATE_TEST_SUITE_P(Products, ResultThatCannotFit,
                         testing::Values(ProductSize{1000, "2007804"}, ProductSize{1000000, "2000013777804"}),
                         [](const auto& p) { return "rows_" + std::to_string(p.param.rows); });

TEST_F(SmallFileSystem, ResultThatFitsIsWritten) {
  const std::string input = Product(100);
  WriteBytes(t_ / "in.txt", input);
  WriteBytes(Small() / "out.txt", kOldContent);
  const ProgramRun r = Reljoin(t_ / "in.txt", Small() / "out.txt");

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string result = "result(a, b)\n";
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 100; ++j) result += std::to_string(i) + "," + std::to_string(j) + "\n";
  EXPECT_EQ(FirstDifference(input + "\n" + result, ReadBytes(Small() / "out.txt")), "");
}

}  // namespace
}  // namespace e2e

#endif
