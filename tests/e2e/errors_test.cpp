// The real binary on what a case folder cannot hold: wrong argument counts,
// relation files that cannot be read, outputs that cannot be written, and
// standard error that nobody reads.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

// The same relation file and output file in every row, so that only the
// command line differs.
struct ArgRow {
  std::string name;
  std::vector<std::string> args;
};
void PrintTo(const ArgRow& r, std::ostream* os) { *os << r.name; }

class ArgumentCount : public testing::TestWithParam<ArgRow> {};

TEST_P(ArgumentCount, RefusedWithoutOpeningOrCreatingFiles) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  std::vector<std::string> args;
  for (const auto& a : GetParam().args) args.push_back(Expand(a, t));

  ProgramRun r = Reljoin(args);

  EXPECT_EQ(FirstDifference(kArgCount, r.out), "");
  EXPECT_EQ(FirstDifference(kUsage, r.err), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t.Names(), std::set<std::string>{"in.txt"});
  EXPECT_EQ(FirstDifference(kRelations, ReadBytes(t / "in.txt")), "");
}

INSTANTIATE_TEST_SUITE_P(e2e, ArgumentCount,
                         testing::Values(ArgRow{"no_arguments", {}}, ArgRow{"only_the_relation_file", {"DIR/in.txt"}},
                                         ArgRow{"three_arguments", {"DIR/in.txt", "DIR/out.txt", "DIR/more.txt"}},
                                         ArgRow{"three_with_the_output_first",
                                                {"DIR/out.txt", "DIR/in.txt", "DIR/in.txt"}},
                                         ArgRow{"four_arguments", {"DIR/in.txt", "DIR/out.txt", "DIR/a", "DIR/b"}}));

// A relation file that cannot be opened or read: nothing is written, and an
// existing output file keeps its content.
struct InputRow {
  std::string name;
  std::string input;  // path, with DIR
  bool outputExists;  // out.txt exists before the run
  int error;          // errno on POSIX
};
void PrintTo(const InputRow& r, std::ostream* os) { *os << r.name; }

class UnreadableInput : public testing::TestWithParam<InputRow> {};

TEST_P(UnreadableInput, ReportsInputErrorAndLeavesOutputAlone) {
  const InputRow& row = GetParam();
  TempDir t;
  fs::create_directory(t / "folder");
  if (row.outputExists) WriteBytes(t / "out.txt", kOldContent);
  const auto before = t.Names();

  ProgramRun r = Reljoin({Expand(row.input, t), Utf8(t / "out.txt")});

  EXPECT_EQ(FirstDifference(kInputError, r.out), "");
  ExpectReason(r.err, Expand(row.input, t), "", row.error);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t.Names(), before);
  if (row.outputExists) {
    EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "out.txt")), "");
  }
}

INSTANTIATE_TEST_SUITE_P(e2e, UnreadableInput,
                         testing::Values(InputRow{"missing_file", "DIR/none.txt", false, ENOENT},
                                         InputRow{"missing_file_existing_output", "DIR/none.txt", true, ENOENT},
                                         InputRow{"folder_as_relation_file", "DIR/folder", false, EISDIR},
                                         InputRow{"folder_existing_output", "DIR/folder", true, EISDIR},
                                         InputRow{"empty_path", "", true, ENOENT}));

// An output that cannot be created or completely written: the message, status
// 1, and the output folder exactly as it was (old content kept, no temporary
// file left).
struct OutputRow {
  std::string name;
  std::string output;  // path, with DIR
  std::string failed;  // the path that standard error names, with DIR
  std::string doing;   // what failed, before the system's reason
  int error;           // errno on POSIX
};
void PrintTo(const OutputRow& r, std::ostream* os) { *os << r.name; }

class UnwritableOutput : public testing::TestWithParam<OutputRow> {};

TEST_P(UnwritableOutput, ReportsCreateErrorAndChangesNothing) {
  const OutputRow& row = GetParam();
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  WriteBytes(t / "old.txt", kOldContent);
  fs::create_directory(t / "folder");
  WriteBytes(t / "folder" / "inside.txt", kOldContent);
  const auto before = t.Names();

  ProgramRun r = Reljoin({Utf8(t / "in.txt"), Expand(row.output, t)});

  EXPECT_EQ(FirstDifference(kCreateError, r.out), "");
  ExpectReason(r.err, Expand(row.failed, t), row.doing, row.error);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t.Names(), before);
  EXPECT_EQ(Listing(t / "folder"), std::set<std::string>{"inside.txt"});
  EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "folder" / "inside.txt")), "");
  EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "old.txt")), "");
  EXPECT_EQ(FirstDifference(kRelations, ReadBytes(t / "in.txt")), "");
}

const char kNoTemporary[] = "cannot create a temporary file in this folder: ";
const OutputRow kOutputRows[] = {
#ifdef _WIN32
    // Windows tells a missing folder when the output is opened.
    OutputRow{"folder_missing", "DIR/none/out.txt", "DIR/none/out.txt", "", ENOENT},
#else
    OutputRow{"folder_missing", "DIR/none/out.txt", "DIR/none", kNoTemporary, ENOENT},
#endif
    OutputRow{"path_is_a_folder", "DIR/folder", "DIR/folder", "", EISDIR},
    OutputRow{"path_is_a_folder_with_slash", "DIR/folder/", "DIR/folder/", "", EISDIR},
    // A path ending in "/" names a folder, whether or not it is there.
    OutputRow{"folder_missing_given_with_slash", "DIR/none/", "DIR/none/", "", EISDIR},
    OutputRow{"existing_file_named_as_folder", "DIR/old.txt/", "DIR/old.txt/", "", ENOTDIR},
    OutputRow{"below_an_existing_file", "DIR/old.txt/out.txt", "DIR/old.txt/out.txt", "", ENOTDIR},
#ifndef _WIN32
    OutputRow{"device_that_is_full", "/dev/full", "/dev/full", "writing failed: ", ENOSPC},
#endif
};

INSTANTIATE_TEST_SUITE_P(e2e, UnwritableOutput, testing::ValuesIn(kOutputRows));

// Standard error that nobody reads (a pipe whose reading end is closed)
// takes nothing from a run: the message on standard output, the exit status
// and the output file are what they are when it is read.
struct UnreadRow {
  std::string name;
  std::vector<std::string> args;  // with DIR
  std::string message;
  int status;
};
void PrintTo(const UnreadRow& r, std::ostream* os) { *os << r.name; }

class UnreadStandardError : public testing::TestWithParam<UnreadRow> {};

TEST_P(UnreadStandardError, ChangesNothingElse) {
  const UnreadRow& row = GetParam();
  TempDir t;
  const std::string relations = kRelations + "join(Missing)\n";  // and a warning
  WriteBytes(t / "in.txt", relations);
  std::vector<std::string> args;
  for (const auto& a : row.args) args.push_back(Expand(a, t));

  const ProgramRun r = Reljoin(args, {.errorsUnread = true});

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(FirstDifference(row.message, r.out), "");
  EXPECT_EQ(r.status, row.status);
  if (row.status == 0) {
    EXPECT_EQ(FirstDifference(OutputFor(relations), ReadBytes(t / "out.txt")), "");
  }
  const std::set<std::string> written{"in.txt", "out.txt"}, notWritten{"in.txt"};
  EXPECT_EQ(t.Names(), row.status == 0 ? written : notWritten);
}

INSTANTIATE_TEST_SUITE_P(
    e2e, UnreadStandardError,
    testing::Values(UnreadRow{"usage_after_a_wrong_argument_count", {"DIR/in.txt"}, kArgCount, 1},
                    UnreadRow{"reason_of_a_missing_relation_file", {"DIR/none.txt", "DIR/out.txt"}, kInputError, 1},
                    UnreadRow{"reason_of_a_missing_output_folder", {"DIR/in.txt", "DIR/none/out.txt"}, kCreateError, 1},
                    UnreadRow{"warnings_of_a_run_that_succeeds", {"DIR/in.txt", "DIR/out.txt"}, "", 0}));

}  // namespace
