// The output opened before the relations are loaded, with the copy of the
// relation file written on a thread of its own: the same bytes as an output
// opened when the rows are ready; outputs that are not files of ours left
// alone until then; a failure to open kept for then; nothing left behind by
// a run that ends before its rows.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "parallel/workers.h"
#include "platform/platform.h"
#include "relation_builders.h"
#include "rows_in_parts.h"
#include "support.h"
#include "write/started_output.h"
#include "write/write.h"

namespace fs = std::filesystem;

namespace {

// Windows opens nothing ahead of the rows: telling a device or a pipe from
// a file there takes opening it.
#ifdef _WIN32
#define SKIP_WITHOUT_OPENING_AHEAD() GTEST_SKIP() << "no output is opened ahead on Windows"
#else
#define SKIP_WITHOUT_OPENING_AHEAD() static_cast<void>(0)
#endif

// A relation file of `lines` lines, its lines ending in `lineEnd`.
std::string Source(int lines, const std::string& lineEnd) {
  std::string source = "R(a)" + lineEnd;
  for (int i = 0; i < lines; ++i) source += "value " + std::to_string(i) + lineEnd;
  return source;
}

struct AheadCase {
  const char* what;
  int lines;
  std::string lineEnd;
  unsigned threads;
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.what; }

class CopyAhead : public testing::TestWithParam<AheadCase> {};

TEST_P(CopyAhead, WritesWhatAnOutputOpenedLaterWrites) {
  SKIP_WITHOUT_OPENING_AHEAD();
  const AheadCase& c = GetParam();
  TempDir dir;
  const std::string source = Source(c.lines, c.lineEnd);
  const egyrel rows = MakeRelation("", {"a", "b"}, Table(5000, {"x", "y"}));
  Workers workers(c.threads);
  ASSERT_TRUE(WriteInParts(source, dir / "plain.txt", rows, workers, c.threads, nullptr));
  StartedOutput started(source, c.threads, nullptr);
  started.OpenAhead(Utf8(dir / "ahead.txt").c_str(), workers);
  ASSERT_TRUE(started.Opened());
  ASSERT_TRUE(WriteInParts(source, dir / "ahead.txt", rows, workers, c.threads, &started));
  EXPECT_EQ(FirstDifference(ReadBytes(dir / "plain.txt"), ReadBytes(dir / "ahead.txt")), "");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"plain.txt", "ahead.txt"}));
}

// Chunks of the copy are 256 KiB: files of one and of many.
INSTANTIATE_TEST_SUITE_P(Table, CopyAhead,
                         testing::Values(AheadCase{"small_lf_file", 10, "\n", 3},
                                         AheadCase{"large_lf_file", 200000, "\n", 3},
                                         AheadCase{"large_crlf_file", 200000, "\r\n", 3},
                                         AheadCase{"rows_on_one_thread", 200000, "\n", 1}));

TEST(StartedOutput, AFailureToOpenIsKeptForWhenTheRowsAreReady) {
  SKIP_WITHOUT_OPENING_AHEAD();
  TempDir dir;
  const std::string path = Utf8(dir / "missing" / "out.txt");
  Workers workers(2);
  StartedOutput started("R(a)\n", 2, nullptr);
  started.OpenAhead(path.c_str(), workers);
  EXPECT_TRUE(started.Tried());
  EXPECT_FALSE(started.Opened());
  platform::Failure failure;
  const egyrel rows = MakeRelation("", {"a"}, Table(3, {"x"}));
  const auto produce = [](std::uint64_t, std::uint64_t, unsigned, EmitRow) {};
  const RowParts parts{{rows.rows.size(), 1, 3}, 2, &workers, produce};
  EXPECT_FALSE(Fileba("R(a)\n", path.c_str(), rows.columns, parts, &failure, &started));
  EXPECT_EQ(failure.reason, started.Out().failure().reason);
  EXPECT_FALSE(failure.reason.empty());
}

TEST(StartedOutput, ARunThatEndsBeforeItsRowsLeavesTheOldOutput) {
  SKIP_WITHOUT_OPENING_AHEAD();
  TempDir dir;
  WriteBytes(dir / "out.txt", "old output");
  const std::string source = Source(200000, "\n");
  {
    Workers workers(3);
    StartedOutput started(source, 3, nullptr);
    started.OpenAhead(Utf8(dir / "out.txt").c_str(), workers);
    EXPECT_TRUE(started.Ahead());
  }
  EXPECT_EQ(ReadBytes(dir / "out.txt"), "old output");
  EXPECT_EQ(dir.Names(), std::set<std::string>{"out.txt"});
}

#ifndef _WIN32
// A pipe is opened only when the rows are ready: opening one for writing
// waits for its reader, and a run that fails before its rows must not have
// opened it at all.
TEST(StartedOutput, APipeIsLeftAloneUntilTheRows) {
  TempDir dir;
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Workers workers(2);
  StartedOutput started("R(a)\n", 2, nullptr);
  started.OpenAhead(pipe.c_str(), workers);
  EXPECT_FALSE(started.Tried());
  EXPECT_FALSE(started.Opened());
}
#endif

}  // namespace
