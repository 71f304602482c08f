// The real binary on every folder under tests/cases: `input` (the relation
// file), `expected` (the output file), optionally `stdout` (absent: empty),
// `stderr` (absent: empty) and `status` (absent: 0). The run takes place in a
// folder of its own as `reljoin input output`, so that warnings name the
// file "input". Expected bytes are kept with "\n" line ends and turned into
// the platform's line ends by PlatformLineEnds().
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

struct Case {
  std::string name;
  fs::path dir;
};

std::vector<Case> FindCases() {
  std::vector<Case> cases;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(RELJOIN_CASES, ec)) {
    if (e.is_directory()) cases.push_back({e.path().filename().string(), e.path()});
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.name < b.name; });
  return cases;
}

// Shown in test names and failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CaseFolder : public testing::TestWithParam<Case> {};

TEST_P(CaseFolder, WritesExpectedFile) {
  const Case& c = GetParam();
  ASSERT_TRUE(Exists(c.dir / "input")) << c.dir << " has no input";

  const std::string input = ReadBytes(c.dir / "input");
  std::string expectedStdout, expectedStderr;
  if (Exists(c.dir / "stdout")) expectedStdout = PlatformLineEnds(ReadBytes(c.dir / "stdout"));
  if (Exists(c.dir / "stderr")) expectedStderr = PlatformLineEnds(ReadBytes(c.dir / "stderr"));
  int expectedStatus = 0;
  if (Exists(c.dir / "status")) expectedStatus = std::stoi(ReadBytes(c.dir / "status"));
  std::optional<std::string> expectedOutput;
  if (Exists(c.dir / "expected")) expectedOutput = PlatformLineEnds(ReadBytes(c.dir / "expected"));

  TempDir t;
  WriteBytes(t / "input", input);

  ProgramRun r = Reljoin({"input", "output"}, {.cwd = t.path()});

  EXPECT_EQ(r.signal, 0) << "ended by a signal";
  EXPECT_EQ(FirstDifference(expectedStdout, r.out), "");
  EXPECT_EQ(FirstDifference(expectedStderr, r.err), "") << "standard error";
  EXPECT_EQ(r.status, expectedStatus);
  if (expectedOutput) {
    ASSERT_TRUE(Exists(t / "output")) << "no output file";
    EXPECT_EQ(FirstDifference(*expectedOutput, ReadBytes(t / "output")), "");
  } else {
    EXPECT_FALSE(Exists(t / "output")) << "an output file was written";
  }
  // The relation file is only read, and nothing else is left behind.
  EXPECT_EQ(FirstDifference(input, ReadBytes(t / "input")), "");
  std::set<std::string> want{"input"};
  if (expectedOutput) want.insert("output");
  EXPECT_EQ(t.Names(), want);
}

INSTANTIATE_TEST_SUITE_P(e2e, CaseFolder, testing::ValuesIn(FindCases()));

}  // namespace
