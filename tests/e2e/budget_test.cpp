// End to end under a memory budget (RELJOIN_MEMORY): the relations set aside
// in partitions give the output file, standard output, standard error and
// exit status of the run in memory, byte for byte, at every budget and
// thread count, and leave nothing beside the output.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

void Add(std::string& s, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) s += p;
}
std::string N(int i) { return std::to_string(i); }

// Keys that repeat on both sides, left rows that join nothing, values with
// blanks around them; `end` ends every line.
std::string Probing(std::string_view end, int leftRows = 20000) {
  std::string s;
  Add(s, {"L(k, a, b)", end});
  for (int i = 0; i < leftRows; ++i) Add(s, {"k", N(i % 12000 * 7919 % 12000), ",  a", N(i), " , b", N(i % 7), end});
  Add(s, {end, "R(k, c)", end});
  for (int j = 0; j < 11000; ++j) Add(s, {"k", N(j % 10000), ", c", N(j), end});
  Add(s, {end, "join(L, R)", end});
  return s;
}

struct BudgetCase {
  const char* what;
  std::string input;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.what; }

class UnderABudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(UnderABudget, WritesWhatTheRunInMemoryWrites) {
  TempDir t;
  WriteBytes(t / "in.txt", GetParam().input);
  const ProgramRun free = Reljoin(t / "in.txt", t / "free.txt");
  ASSERT_EQ(free.status, 0) << free.err;
  const std::string expected = ReadBytes(t / "free.txt");
  fs::remove(t / "free.txt");
  for (const char* budget : {"1", "64K", "1M"}) {
    for (const char* threads : {"1", "2", "7"}) {
      const EnvironmentVariable memory("RELJOIN_MEMORY", budget);
      const EnvironmentVariable setting("RELJOIN_THREADS", threads);
      const ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");
      const std::string at = std::string("RELJOIN_MEMORY=") + budget + " RELJOIN_THREADS=" + threads;
      EXPECT_EQ(r.status, free.status) << at;
      EXPECT_EQ(r.out, free.out) << at;
      EXPECT_EQ(r.err, free.err) << at;
      const std::string written = ReadBytes(t / "out.txt");
      EXPECT_TRUE(written == expected) << at << ": " << FirstDifference(expected, written);
      EXPECT_EQ(Listing(t / ""), (std::set<std::string>{"in.txt", "out.txt"})) << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnderABudget,
    testing::Values(BudgetCase{"two relations joined by a key", Probing("\n")},
                    BudgetCase{"CR LF line ends", Probing("\r\n")},
                    BudgetCase{"a file of megabytes, its pages let go behind the load", Probing("\n", 300000)},
                    BudgetCase{"rows of other widths: joined in memory, warned of once",
                               "A(k, a)\nk1, a1\nk2\nk1, a3, x\n\nB(k, b)\nk1, b1\nk2, b2\n\njoin(A, B)\n"},
                    BudgetCase{"three relations: joined in memory",
                               "A(k, a)\nk1, a1\nk2, a2\n\nB(k, b)\nk1, b1\nk2, b2\n\nC(b, c)\nb2, c2\n\n"
                               "join(A, B, C)\n"},
                    BudgetCase{"a right relation without rows", "A(k, a)\nk1, a1\n\nB(b, k)\n\njoin(A, B)\n"},
                    BudgetCase{"nothing joins: the empty result explained",
                               "A(k, a)\nk1, a1\n\nB(k, b)\nk2, b2\n\njoin(A, B)\n"}),
    [](const auto& p) { return "case_" + std::to_string(p.index); });

#ifndef _WIN32

// A self join of two million distinct rows, whose index alone needs more than
// the 40 MB address space the run gets, completes there in partitions, with
// the bytes of the run without a limit.
TEST(e2eBudget, AnAddressSpaceLimitIsABudget) {
#ifdef RELJOIN_SANITIZED
  GTEST_SKIP() << "an address space limit keeps the sanitizer from starting";
#endif
  TempDir t;
  std::string big = "R(a)\n";
  big.reserve(17000000);
  for (int i = 0; i < 2000000; ++i) Add(big, {N(i), "\n"});
  big += "\njoin(R, R)\n";
  WriteBytes(t / "big.txt", big);
  ASSERT_EQ(Reljoin(t / "big.txt", t / "free.txt").status, 0);
  const ProgramRun r = Reljoin(t / "big.txt", t / "out.txt", RunOptions{.addressSpaceLimit = 40000 * 1024});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string expected = ReadBytes(t / "free.txt"), written = ReadBytes(t / "out.txt");
  EXPECT_TRUE(written == expected) << FirstDifference(expected, written);
}

#endif

}  // namespace
