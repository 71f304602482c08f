// The real binary at every RELJOIN_THREADS setting, the same bytes out;
// RELJOIN_STRICT; parts written in pieces.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

// A chain over enough left rows for many parts, with groups of matches,
// left rows that match nothing, and a row that joins many.
std::string ManyParts() {
  std::string s = "L(k, l)\n";
  const auto add = [&s](int a, const char* middle, int b, const char* end) {
    s += std::to_string(a);
    s += middle;
    s += std::to_string(b);
    s += end;
  };
  for (int i = 0; i < 30000; ++i) add(i % 997, ", l", i, "\n");
  s += "\nM(k, m)\n";
  for (int j = 0; j < 3000; ++j) add(j % 500, ", m", j, "\n");
  s += "\nN(m, n)\n";
  for (int j = 0; j < 3000; j += 2) {
    s += 'm';
    s += std::to_string(j);
    s += ", n\n";
  }
  return s + "\njoin(L, M, N)\n";
}

// The processors the tests (and the runs they start) may run on: the CPU
// affinity, where the system tells.
unsigned ProcessorsOfThisProcess() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string DefaultThreadsWarning(const std::string& setting, unsigned threads) {
  return PlatformLineEnds("reljoin: warning: RELJOIN_THREADS is \"" + setting +
                          "\": not a number from 1 to 256, so the run uses " + std::to_string(threads) +
                          (threads == 1 ? " thread" : " threads") + ", one for each processor it may run on\n");
}

// The file written is the same, byte for byte, whatever the number of
// threads; a setting that is no number from 1 to 256 leaves the default and
// is warned about; an empty one is as none.
TEST(e2eThreads, EveryThreadCountWritesTheSameBytes) {
  TempDir t;
  WriteBytes(t / "in.txt", ManyParts());
  std::string first;
  const unsigned hardware = std::clamp(ProcessorsOfThisProcess(), 1u, 256u);
  const std::vector<std::pair<std::string, bool>> settings{{"1", false},     {"2", false}, {"3", false}, {"8", false},
                                                           {"15", false},    {"", false},  {"0", true},  {"many", true},
                                                           {"100000", true}, {" 2", true}};
  for (const auto& [threads, warned] : settings) {
    const EnvironmentVariable setting("RELJOIN_THREADS", threads);
    const ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");
    ASSERT_EQ(r.status, 0) << threads;
    EXPECT_EQ(r.out, "") << threads;
    // The rows are counted: no empty result explained.
    EXPECT_EQ(r.err, !warned ? "" : DefaultThreadsWarning(threads, hardware)) << threads;
    const std::string written = ReadBytes(t / "out.txt");
    if (first.empty()) first = written;
    EXPECT_TRUE(written == first) << "RELJOIN_THREADS=" << threads << ": " << FirstDifference(first, written);
  }
  EXPECT_GT(first.size(), ManyParts().size() + 500000);  // tens of thousands of joined rows
}

#if defined(__linux__)
// A run limited to some of the machine's processors (taskset, a container's
// cpuset) starts a thread for each of those only: more would take turns on
// them.
TEST(e2eThreads, FollowTheProcessorsTheRunMayUse) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  const EnvironmentVariable setting("RELJOIN_THREADS", "many");
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, DefaultThreadsWarning("many", 1));
}
#endif

// A RELJOIN_MEMORY that is no size is warned about and leaves the system's
// limits; the output is the same.
TEST(e2eMemory, SettingThatIsNoSizeIsWarnedAbout) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  Reljoin(t / "in.txt", t / "plain.txt");
  const std::string plain = ReadBytes(t / "plain.txt");
  for (const auto& [memory, warned] : std::vector<std::pair<std::string, bool>>{
           {"512M", false}, {"", false}, {"abc", true}, {"0", true}, {"12X", true}, {"-1G", true}}) {
    const EnvironmentVariable setting("RELJOIN_MEMORY", memory);
    const ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");
    EXPECT_EQ(r.status, 0) << memory;
    EXPECT_EQ(r.out, "") << memory;
    EXPECT_EQ(r.err, !warned ? ""
                             : PlatformLineEnds("reljoin: warning: RELJOIN_MEMORY is \"" + memory +
                                                "\": not a size (bytes as digits, or with K, M or G after them), "
                                                "so the run uses the system's limits\n"))
        << memory;
    EXPECT_EQ(FirstDifference(plain, ReadBytes(t / "out.txt")), "") << memory;
  }
}

// RELJOIN_STRICT: a relation file that gives any warning is refused as an
// unreadable one (the output keeps what it held); a file without warnings,
// and every file without the setting, runs as always.
struct StrictRow {
  std::string name;
  const char* setting;  // null: not set
  std::string input;
  bool refused;
  std::string warnings;
};
void PrintTo(const StrictRow& r, std::ostream* os) { *os << r.name; }

class StrictMode : public testing::TestWithParam<StrictRow> {};

TEST_P(StrictMode, RefusesAFileWithWarnings) {
  const StrictRow& row = GetParam();
  TempDir t;
  WriteBytes(t / "input", row.input);
  WriteBytes(t / "output", kOldContent);
  std::optional<EnvironmentVariable> setting;
  if (row.setting != nullptr) setting.emplace("RELJOIN_STRICT", row.setting);
  const ProgramRun r = Reljoin({"input", "output"}, {.cwd = t.path()});
  if (row.refused) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kInputError);
    EXPECT_EQ(FirstDifference(PlatformLineEnds(row.warnings), r.err), "");
    EXPECT_EQ(ReadBytes(t / "output"), kOldContent);
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FirstDifference(PlatformLineEnds(row.warnings), r.err), "");
    EXPECT_NE(ReadBytes(t / "output"), kOldContent);
  }
  EXPECT_EQ(t.Names(), (std::set<std::string>{"input", "output"}));
}

const std::string kMisspelt = "R(a)\n1\n\nS(a)\n1\n\njoin(R, s)\n";
const std::string kMisspeltWarning =
    "reljoin: input:7: warning: join name \"s\" matches no relation and is passed over; did you mean \"S\"?\n";
const std::string kStrictYes =
    "reljoin: warning: RELJOIN_STRICT is \"yes\": neither 1 nor 0, so strict mode is on, as for any value but empty "
    "or 0\n";
const std::string kProductWarnings =
    "reljoin: input:1: warning: column \"\\tx\" begins with a tab; only blanks (spaces) are trimmed, so it does not "
    "equal \"x\"\n"
    "reljoin: input:7: warning: joining \"S\" pairs every row with every row (1 x 1 = 1 row): it has no column name in "
    "common with the relations before it (\"S\": \"x\"; before it: \"\\tx\"); \"x\" and \"\\tx\" differ in blanks "
    "only\n";

INSTANTIATE_TEST_SUITE_P(
    e2e, StrictMode,
    testing::Values(
        StrictRow{"refuses_a_file_with_one_warning", "1", kMisspelt, true,
                  kMisspeltWarning + "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its warning\n"},
        StrictRow{
            "refuses_a_file_with_two_warnings", "1", "R(\tx)\n1\n\nS(x)\n1\n\njoin(R, S)\n", true,
            kProductWarnings + "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its 2 warnings\n"},
        StrictRow{"runs_a_file_without_warnings", "1", kRelations, false, ""},
        StrictRow{"runs_a_product_that_a_later_relation_filters", "1",
                  "S(s)\n1\n\nC(c)\n2\n\nE(s, c)\n1,2\n\njoin(S, C, E)\n", false, ""},
        StrictRow{"refuses_a_product_that_stays", "1", "S(s)\n1\n\nC(c)\n2\n\nE(s)\n1\n\njoin(S, C, E)\n", true,
                  "reljoin: input:10: warning: joining \"C\" pairs every row with every row (1 x 1 = 1 row): "
                  "it has no column name in common with the relations before it (\"C\": \"c\"; before it: "
                  "\"s\")\n"
                  "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its warning\n"},
        StrictRow{"zero_is_off", "0", kMisspelt, false, kMisspeltWarning},
        StrictRow{"empty_is_off", "", kMisspelt, false, kMisspeltWarning},
        // Any other value is on, and said; that warning is no reason to refuse.
        StrictRow{"another_value_is_on_and_warned_about", "yes", kMisspelt, true,
                  kStrictYes + kMisspeltWarning +
                      "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its warning\n"},
        StrictRow{"another_value_runs_a_file_without_warnings", "true", kRelations, false,
                  "reljoin: warning: RELJOIN_STRICT is \"true\": neither 1 nor 0, so strict mode is on, as for any "
                  "value but empty or 0\n"},
        StrictRow{"unset_is_off", nullptr, kMisspelt, false, kMisspeltWarning}),
    [](const auto& p) { return p.param.name; });

// Left rows that each join 100 right rows: a first part of many left rows
// yields more than a part holds before it is written out early, and the
// later parts, sized by what it yielded, are many.
std::string LargeParts(int parts) {
  std::string s = "L(k, l)\n";
  for (int i = 0; i < 4096 * parts; ++i) {
    s += std::to_string(i % 50);
    s += ", l";
    s += std::to_string(i);
    s += '\n';
  }
  s += "\nR(k, r)\n";
  for (int j = 0; j < 5000; ++j) {
    s += std::to_string(j % 50);
    s += ", r";
    s += std::to_string(j);
    s += '\n';
  }
  return s + "\njoin(L, R)\n";
}

// The output file that RELJOIN_THREADS=`threads` writes.
std::string WrittenWithThreads(const fs::path& in, const fs::path& out, const char* threads) {
  const EnvironmentVariable setting("RELJOIN_THREADS", threads);
  const ProgramRun r = Reljoin(in, out);
  EXPECT_EQ(r.status, 0) << threads;
  EXPECT_EQ(r.out, "") << threads;
  return ReadBytes(out);
}

// Left rows of which every tenth joins 100,000 right rows (about 1.5 MB)
// and the others one. Parts are sized by what the parts before them
// yielded, so a part that meets a heavy row writes out early, while the
// part before it, on another thread, may still be unwritten.
std::string HeavyRowsAmongLight() {
  std::string s = "L(k, l)\n";
  for (int i = 0; i < 200; ++i) s += std::to_string(i % 10 == 0 ? 0 : i) + ", l" + std::to_string(i) + "\n";
  s += "\nR(k, r)\n";
  for (int j = 0; j < 100000; ++j) s += "0, r" + std::to_string(j) + "\n";
  for (int i = 1; i < 200; ++i) s += std::to_string(i) + ", s" + std::to_string(i) + "\n";
  return s + "\njoin(L, R)\n";
}

// Parts written out in pieces still leave in order, each piece where one
// thread would have put it: the whole file, byte for byte.
TEST(e2eThreads, PartsWrittenInPiecesKeepTheOrderOfOneThread) {
  for (const std::string& input : {LargeParts(5), HeavyRowsAmongLight()}) {
    TempDir t;
    WriteBytes(t / "in.txt", input);
    const std::string one = WrittenWithThreads(t / "in.txt", t / "one.txt", "1");
    ASSERT_GT(one.size(), std::size_t{20} << 20);  // many pieces of a MiB or more
    for (const char* threads : {"2", "3"}) {
      const std::string written = WrittenWithThreads(t / "in.txt", t / "out.txt", threads);
      EXPECT_TRUE(written == one) << "RELJOIN_THREADS=" << threads << ": " << FirstDifference(one, written);
    }
  }
}

}  // namespace
