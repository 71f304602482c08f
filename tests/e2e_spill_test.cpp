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

#include "support.h"

namespace {

namespace fs = std::filesystem;

ProgramRun Reljoin(const fs::path& in, const fs::path& out) {
  ProgramRun r = RunProgram({RELJOIN_EXE, Utf8(in), Utf8(out)});
  if (!r.started) ADD_FAILURE() << "could not start " << RELJOIN_EXE;
  return r;
}

void Add(std::string& s, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) s += p;
}
std::string N(int i) { return std::to_string(i); }

// Keys that repeat on both sides, left rows that join nothing, values with
// blanks around them; `end` ends every line.
std::string Probing(std::string_view end) {
  std::string s;
  Add(s, {"L(k, a, b)", end});
  for (int i = 0; i < 20000; ++i) Add(s, {"k", N(i * 7919 % 12000), ",  a", N(i), " , b", N(i % 7), end});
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
                    BudgetCase{"rows of other widths: joined in memory, warned of once",
                               "A(k, a)\nk1, a1\nk2\nk1, a3, x\n\nB(k, b)\nk1, b1\nk2, b2\n\njoin(A, B)\n"},
                    BudgetCase{"three relations: joined in memory",
                               "A(k, a)\nk1, a1\nk2, a2\n\nB(k, b)\nk1, b1\nk2, b2\n\nC(b, c)\nb2, c2\n\n"
                               "join(A, B, C)\n"},
                    BudgetCase{"nothing joins: the empty result explained",
                               "A(k, a)\nk1, a1\n\nB(k, b)\nk2, b2\n\njoin(A, B)\n"}),
    [](const auto& p) { return "case_" + std::to_string(p.index); });

}  // namespace
