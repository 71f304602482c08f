// End-to-end tests: the real reljoin binary on real files. Compares the
// output file's bytes, standard output and the exit status.
//
// Part one runs every folder under tests/cases: `input` (the relation file),
// `expected` (the output file), optionally `stdout` (absent: empty), `stderr`
// (absent: empty) and `status` (absent: 0). The run takes place in a folder
// of its own as `reljoin input output`, so that warnings name the file
// "input". Expected bytes are kept with "\n" line ends and turned into the
// platform's line ends by PlatformLineEnds().
//
// Part two sets up what a folder cannot hold: argument counts, missing and
// unreadable inputs, output paths that cannot be written, the same file as
// input and output, links, pipes and devices.
//
// On Windows the same tests run, except those on what Windows does not have
// in this form (symbolic links, named pipes of the file system, permission
// bits, /dev/stdout and /dev/full, resource limits); the null device is NUL
// there.

#include "support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- helpers

// The name exists (a link counts itself, not what it points to).
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

#ifdef _WIN32
const std::string kNullDevice = "NUL";
#else
const std::string kNullDevice = "/dev/null";
#endif

// reljoin with these arguments (the program's name is added in front); a
// program that cannot be started fails the test.
ProgramRun Reljoin(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::vector<std::string> argv{RELJOIN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun r = RunProgram(argv, options);
  if (!r.started) ADD_FAILURE() << "could not start " << argv[0] << " (error " << r.startError << ")";
  return r;
}

ProgramRun Reljoin(const fs::path& in, const fs::path& out, const RunOptions& options = {}) {
  return Reljoin({Utf8(in), Utf8(out)}, options);
}

// Messages, in the platform's line ends.
const std::string kArgCount = PlatformLineEnds("Hibas parameterszam!\n");
const std::string kInputError = PlatformLineEnds("Input error!\n");
const std::string kCreateError = PlatformLineEnds("File creating error!\n");
const std::string kNoMemory = PlatformLineEnds("Not enough memory!\n");

// After a wrong argument count, on standard error: how to call the program,
// what it does, its version.
const std::string kUsage = PlatformLineEnds(
    "usage: reljoin IN OUT\n"
    "Joins the relations that the join lines of IN list, from left to right, and writes OUT: a copy of IN, an "
    "empty line and the joined relation under the name result.\n"
    "reljoin " RELJOIN_VERSION "\n");

// The line on standard error that names the file that failed, what was being
// done and the system's reason: on POSIX exactly strerror's text of
// `posixError`; on Windows the system's own message, which only has to be
// there, on one line.
void ExpectReason(const std::string& err, const std::string& path, const std::string& doing, int posixError) {
  const std::string start = "reljoin: " + path + ": " + doing;
#ifdef _WIN32
  (void)posixError;
  EXPECT_TRUE(err.starts_with(start) && err.size() > start.size() + 3 && err.ends_with("\r\n") &&
              err.find('\n') == err.size() - 1)
      << err;
#else
  EXPECT_EQ(err, start + std::strerror(posixError) + "\n");
#endif
}

// A small relation file and its output file, used by most scenarios.
const std::string kRelations = "R(a, b)\n1, x\n2, y\n\nS(b, c)\nx, p\ny, q\n\njoin(R, S)\n";
const std::string kJoined = "result(a, b, c)\n1,x,p\n2,y,q\n";
std::string OutputFor(const std::string& relations) { return PlatformLineEnds(relations + "\n" + kJoined); }
const std::string kOldContent = "old content, longer than nothing\nsecond old line\n";

// --------------------------------------------------- case-folder runner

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

// ------------------------------------------------------------ scenarios

// Paths in a scenario are written with DIR for the test's folder and DIRNAME
// for that folder's own name.
std::string Expand(const std::string& s, const TempDir& t) {
  std::string r;
  for (std::size_t at = 0; at < s.size();) {
    if (s.compare(at, 7, "DIRNAME") == 0) {
      r += Utf8(t.path().filename());
      at += 7;
    } else if (s.compare(at, 3, "DIR") == 0) {
      r += Utf8(t.path());
      at += 3;
    } else {
      r += s[at++];
    }
  }
  return r;
}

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

#ifndef _WIN32  // a file size limit is POSIX
TEST(e2eOutputFile, WriteFailureKeepsOldContentAndLeavesNoTemporaryFile) {
  // The file size limit makes a write to a regular file fail part-way.
  TempDir t;
  std::string relations = "R(a, b)\n";
  for (int i = 0; i < 300; ++i) relations += std::to_string(i) + ", value number " + std::to_string(i) + "\n";
  relations += "\njoin(R)\n";
  WriteBytes(t / "in.txt", relations);
  WriteBytes(t / "out.txt", kOldContent);

  ProgramRun r = Reljoin(t / "in.txt", t / "out.txt", {.fileSizeLimit = 1024, .ignoreFileSizeSignal = true});

  EXPECT_EQ(FirstDifference(kCreateError, r.out), "");
  ExpectReason(r.err, Utf8(t / "out.txt"), "writing failed: ", EFBIG);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}
#endif

// On Windows, taking the write permissions sets the read-only attribute.
TEST(e2eOutputFile, ExistingFileThatMayNotBeWrittenIsKept) {
#ifndef _WIN32
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
#endif
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  WriteBytes(t / "out.txt", kOldContent);
  fs::permissions(t / "out.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");

  EXPECT_EQ(FirstDifference(kCreateError, r.out), "");
  ExpectReason(r.err, Utf8(t / "out.txt"), "", EACCES);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

TEST(e2eOutputFile, NewFileIsCreatedAndNothingElseIsLeft) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);

  ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

TEST(e2eOutputFile, RelativePathsInTheWorkingFolder) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);

  ProgramRun r = Reljoin({"in.txt", "out.txt"}, {.cwd = t.path()});

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

TEST(e2eOutputFile, LongestFileNameIsWritten) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
#ifdef _WIN32
  const long longest = 255;  // NTFS: UTF-16 units of one name
#else
  const long longest = ::pathconf(t.path().c_str(), _PC_NAME_MAX);
#endif
  ASSERT_GT(longest, 8);
  const std::string name(static_cast<std::size_t>(longest), 'o');

  ProgramRun r = Reljoin(t / "in.txt", t / name);

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / name)), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", name}));
}

#ifdef _WIN32
// A process ended outright (TerminateProcess; on POSIX, SIGKILL in
// hostile_test) at 0.3, 0.6 and 0.9 of the time a whole run takes leaves the
// folder holding the relation file and the output only: the old output, or
// the complete new one once it is in place.
TEST(e2eOutputFile, EndedOutrightLeavesNothingBeside) {
  TempDir t;
  std::string relations = "R(k, a)\n";
  for (int i = 0; i < 1500; ++i) relations += "1, a" + std::to_string(i) + "\n";
  relations += "\nS(k, b)\n";
  for (int i = 0; i < 1500; ++i) relations += "1, b" + std::to_string(i) + "\n";
  relations += "\njoin(R, S)\n";
  WriteBytes(t / "in.txt", relations);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Reljoin(t / "in.txt", t / "out.txt").status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  const std::string fresh = ReadBytes(t / "out.txt");
  for (double at : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(testing::Message() << "ended at " << at << " of " << std::chrono::duration<double>(whole).count()
                                    << " s");
    WriteBytes(t / "out.txt", kOldContent);
    Reljoin(t / "in.txt", t / "out.txt", {.whileRunning = [&](long pid) {
              std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(whole * at));
              if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
                ::TerminateProcess(process, 9);
                ::CloseHandle(process);
              }
            }});
    const std::string now = ReadBytes(t / "out.txt");
    EXPECT_TRUE(now == kOldContent || now == fresh) << FirstDifference(fresh, now);
    EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
  }
}
#endif

TEST(e2eOutputFile, LongerExistingFileIsReplacedWithoutTrace) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  std::string old;
  for (int i = 0; i < 200; ++i) old += "an old line that must not survive\n";
  WriteBytes(t / "out.txt", old);

  ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

#ifndef _WIN32  // permission bits and symbolic links are POSIX
struct Mode {
  mode_t bits;
};
void PrintTo(const Mode& m, std::ostream* os) {
  std::ostringstream o;
  o << '0' << std::oct << m.bits;
  *os << o.str();
}

class ReplacedOutputMode : public testing::TestWithParam<Mode> {};

TEST_P(ReplacedOutputMode, KeepsPermissionBits) {
  const mode_t mode = GetParam().bits;
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  WriteBytes(t / "out.txt", kOldContent);
  ASSERT_EQ(::chmod((t / "out.txt").c_str(), mode), 0);

  ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  struct stat st;
  ASSERT_EQ(::stat((t / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
}

INSTANTIATE_TEST_SUITE_P(e2e, ReplacedOutputMode, testing::Values(Mode{0600}, Mode{0604}, Mode{0755}));

// Output through symbolic links: every link stays as it was, the file at the
// end of the chain gets the output.
struct LinkRow {
  std::string name;
  std::vector<std::pair<std::string, std::string>> links;  // link (in DIR) -> what it holds, with DIR
};
void PrintTo(const LinkRow& r, std::ostream* os) { *os << r.name; }

class OutputThroughLink : public testing::TestWithParam<LinkRow> {};

TEST_P(OutputThroughLink, LinksStayAndTargetIsReplaced) {
  // The target is DIR/elsewhere/target.txt; the output path is DIR/link.txt.
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  fs::create_directory(t / "elsewhere");
  WriteBytes(t / "elsewhere" / "target.txt", kOldContent);
  for (const auto& [link, to] : GetParam().links) fs::create_symlink(Expand(to, t), t / link);
  const auto before = t.Names();

  // Started in another folder, so that relative links cannot be read against
  // the working folder by mistake.
  ProgramRun r = Reljoin(t / "in.txt", t / "link.txt", {.cwd = "/"});

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "elsewhere" / "target.txt")), "");
  for (const auto& [link, to] : GetParam().links) {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t / link))) << link;
    EXPECT_EQ(fs::read_symlink(t / link), fs::path(Expand(to, t))) << link;
  }
  EXPECT_EQ(t.Names(), before);
  EXPECT_EQ(Listing(t / "elsewhere"), std::set<std::string>{"target.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    e2e, OutputThroughLink,
    testing::Values(LinkRow{"absolute_target", {{"link.txt", "DIR/elsewhere/target.txt"}}},
                    LinkRow{"relative_target", {{"link.txt", "elsewhere/target.txt"}}},
                    LinkRow{"relative_target_through_parent",
                            {{"link.txt", "../" + std::string("DIRNAME") + "/elsewhere/target.txt"}}},
                    LinkRow{"chain_of_two_links",
                            {{"second.txt", "elsewhere/target.txt"}, {"link.txt", "second.txt"}}}));

TEST(e2eOutputFile, LinkToAFolderIsRefused) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  fs::create_directory(t / "folder");
  fs::create_symlink("folder", t / "link");
  const auto before = t.Names();

  ProgramRun r = Reljoin(t / "in.txt", t / "link");

  EXPECT_EQ(FirstDifference(kCreateError, r.out), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(t.Names(), before);
  EXPECT_TRUE(Listing(t / "folder").empty());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t / "link")));
}
#endif

// The relation file named again as the output, in several spellings: the
// output holds the copy of the original file, the empty line and the result.
struct SameFileRow {
  std::string name;
  std::string output;  // path, with DIR; the relation file is DIR/x/in.txt
  std::string link;    // made before the run: "hard" or "symbolic" link DIR/x/other.txt; empty: none
};
void PrintTo(const SameFileRow& r, std::ostream* os) { *os << r.name; }

class SameFile : public testing::TestWithParam<SameFileRow> {};

TEST_P(SameFile, OutputHoldsTheOriginalRelationFile) {
  const SameFileRow& row = GetParam();
  TempDir t;
  fs::create_directory(t / "x");
  WriteBytes(t / "x" / "in.txt", kRelations);
  if (row.link == "hard") fs::create_hard_link(t / "x" / "in.txt", t / "x" / "other.txt");
  if (row.link == "symbolic") fs::create_symlink("in.txt", t / "x" / "other.txt");
  const auto before = Listing(t / "x");

  ProgramRun r = Reljoin({Utf8(t / "x" / "in.txt"), Expand(row.output, t)});

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(PathFromUtf8(Expand(row.output, t)))), "");
  EXPECT_EQ(Listing(t / "x"), before);
  if (row.link == "symbolic") {
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(t / "x" / "other.txt")));
    EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "x" / "in.txt")), "");
  }
}

const SameFileRow kSameFileRows[] = {
    SameFileRow{"same_path", "DIR/x/in.txt", ""},
    SameFileRow{"with_dot", "DIR/x/./in.txt", ""},
    SameFileRow{"through_parent", "DIR/x/../x/in.txt", ""},
    SameFileRow{"doubled_slash", "DIR/x//in.txt", ""},
    SameFileRow{"hard_link", "DIR/x/other.txt", "hard"},
#ifdef _WIN32
    SameFileRow{"backslashes", "DIR\\x\\in.txt", ""},
    SameFileRow{"backslashes_and_parent", "DIR\\x\\..\\x\\in.txt", ""},
#else
    SameFileRow{"symbolic_link", "DIR/x/other.txt", "symbolic"},
#endif
};

INSTANTIATE_TEST_SUITE_P(e2e, SameFile, testing::ValuesIn(kSameFileRows));

#ifndef _WIN32  // descriptors named as files, owners and groups, PATH_MAX are POSIX
// An output path that names a file the program holds open for writing gets
// the bytes through that descriptor where it stands, as a redirection in the
// shell expects: what the shell writes before and after stays, an appending
// descriptor appends, and nothing is replaced or created beside it. Each row
// is a shell command line run in the test's folder, with "$1" for reljoin,
// and what f.txt, or standard output, holds afterwards, with OUT for the
// program's output file.
struct HeldRow {
  std::string name;
  std::string before;   // f.txt before the run; none when empty
  std::string command;  // run after "set -e"
  std::string expected;
  bool onStandardOutput = false;  // `expected` is standard output, and f.txt is gone
  int status = 0;
};
void PrintTo(const HeldRow& r, std::ostream* os) { *os << r.name; }

class HeldOutput : public testing::TestWithParam<HeldRow> {};

TEST_P(HeldOutput, IsWrittenThroughTheDescriptor) {
  const HeldRow& row = GetParam();
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  if (!row.before.empty()) WriteBytes(t / "f.txt", row.before);
  std::string expected = row.expected;
  if (const auto at = expected.find("OUT"); at != std::string::npos) expected.replace(at, 3, OutputFor(kRelations));

  const ProgramRun r = RunProgram({"/bin/sh", "-c", "set -e; " + row.command, "sh", RELJOIN_EXE}, {.cwd = t.path()});

  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.status, row.status);
  if (row.onStandardOutput) {
    EXPECT_EQ(FirstDifference(expected, r.out), "");
    EXPECT_EQ(t.Names(), std::set<std::string>{"in.txt"});
  } else {
    EXPECT_EQ(FirstDifference("", r.out), "");
    EXPECT_EQ(FirstDifference(expected, ReadBytes(t / "f.txt")), "");
    EXPECT_EQ(t.Names(), (std::set<std::string>{"f.txt", "in.txt"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, HeldOutput,
    testing::Values(
        HeldRow{"standard_output_between_other_lines", "",
                R"({ echo header; "$1" in.txt /dev/stdout; echo footer; } > f.txt)", "header\nOUTfooter\n"},
        HeldRow{"standard_output_appended", "old log\n", R"("$1" in.txt /dev/stdout >> f.txt)", "old log\nOUT"},
        HeldRow{"standard_error", "", R"({ echo header >&2; "$1" in.txt /dev/stderr; echo footer >&2; } 2> f.txt)",
                "header\nOUTfooter\n"},
        HeldRow{"proc_self_fd", "", R"({ echo header; "$1" in.txt /proc/self/fd/1; echo footer; } > f.txt)",
                "header\nOUTfooter\n"},
        HeldRow{"dev_fd_appending", "old\n", R"(exec 3>> f.txt; "$1" in.txt /dev/fd/3; echo footer >&3)",
                "old\nOUTfooter\n"},
        HeldRow{"the_file_standard_output_was_sent_to", "",
                R"({ echo header; "$1" in.txt f.txt; echo footer; } > f.txt)", "header\nOUTfooter\n"},
        HeldRow{"deleted_file", "", R"(exec 3<> f.txt; rm f.txt; "$1" in.txt /dev/fd/3; cat /dev/fd/3)", "OUT", true},
        // Held only for reading, a deleted file has no name to write to.
        HeldRow{"deleted_file_held_for_reading", "old\n", R"(exec 3< f.txt; rm f.txt; "$1" in.txt /dev/fd/3)",
                "File creating error!\n", true, 1}));

// Who owns the file that replaces an existing output: its owner and group
// stay when the program may give them (as root); otherwise the file is the
// user's, but in the old file's group when the user belongs to it, so that
// the group keeps its access. The permission bits stay, less the setuid bit.
struct OwnerRow {
  std::string name;
  bool asRoot;  // else as kNobody, in group kShared when `inGroup`
  bool inGroup;
  mode_t mode;  // of the old output, owned by kOwner:kShared
  uid_t owner;  // of the new output
  gid_t group;
  mode_t newMode;
};
void PrintTo(const OwnerRow& r, std::ostream* os) { *os << r.name; }

constexpr uid_t kOwner = 4242;
constexpr gid_t kShared = 4343;
constexpr uid_t kNobody = 65534;  // and its group of the same number

class ReplacedOutputOwner : public testing::TestWithParam<OwnerRow> {};

TEST_P(ReplacedOutputOwner, KeepsWhatTheProgramMayGive) {
  const OwnerRow& row = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files away and to run as another user";
  TempDir t;
  // Everyone may use the folder, and run the program copied there.
  fs::permissions(t.path(), fs::perms::all);
  WriteBytes(t / "in.txt", kRelations);
  WriteBytes(t / "out.txt", kOldContent);
  fs::copy_file(RELJOIN_EXE, t / "reljoin");
  fs::permissions(t / "reljoin", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  ASSERT_EQ(::chown((t / "out.txt").c_str(), kOwner, kShared), 0);
  ASSERT_EQ(::chmod((t / "out.txt").c_str(), row.mode), 0);
  RunOptions options;
  if (!row.asRoot) {
    options.userId = kNobody;
    options.groupId = kNobody;
    if (row.inGroup) options.otherGroups = {kShared};
  }

  const ProgramRun r = RunProgram({Utf8(t / "reljoin"), Utf8(t / "in.txt"), Utf8(t / "out.txt")}, options);

  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  struct stat st;
  ASSERT_EQ(::stat((t / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, row.owner);
  EXPECT_EQ(st.st_gid, row.group);
  EXPECT_EQ(st.st_mode & 07777, row.newMode);
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt", "reljoin"}));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, ReplacedOutputOwner,
    testing::Values(OwnerRow{"root_keeps_owner_and_group", true, false, 0660, kOwner, kShared, 0660},
                    OwnerRow{"root_drops_the_setuid_bit", true, false, 04755, kOwner, kShared, 0755},
                    OwnerRow{"member_of_the_group_keeps_the_group", false, true, 0660, kNobody, kShared, 0660},
                    OwnerRow{"outsider_takes_the_file", false, false, 0666, kNobody, kNobody, 0666}));

// A folder that the user may write and enter but not read: the output is
// made there all the same (only its flush to disk after the rename, which
// needs the folder read, is left out).
TEST(e2eOutputFile, FolderThatMayBeWrittenButNotReadTakesTheOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  WriteBytes(t / "out.txt", kOldContent);
  fs::copy_file(RELJOIN_EXE, t / "reljoin");
  ASSERT_EQ(::chmod((t / "reljoin").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t / "out.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(t.path().c_str(), 0733), 0);
  RunOptions options;
  options.userId = kNobody;
  options.groupId = kNobody;

  const ProgramRun r = RunProgram({Utf8(t / "reljoin"), Utf8(t / "in.txt"), Utf8(t / "out.txt")}, options);

  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(FirstDifference("", r.err), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.txt", "reljoin"}));
}

// Output paths up to the longest the system takes (PATH_MAX counts the
// terminating NUL), with an old output there to replace: the temporary file
// beside it has a longer path than that.
class LongOutputPath : public testing::TestWithParam<int> {};  // bytes short of PATH_MAX

TEST_P(LongOutputPath, IsWritten) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  const long most = ::pathconf(t.path().c_str(), _PC_PATH_MAX);
  ASSERT_GT(most, 1000);
  const std::size_t length = static_cast<std::size_t>(most - GetParam());
  // Folders of 100 bytes, then a name of 20 to 120 bytes: short enough to be
  // taken whole into the temporary name.
  fs::path folder = t.path();
  while (folder.native().size() + 101 + 20 < length) folder /= std::string(100, 'd');
  fs::create_directories(folder);
  const fs::path out = folder / std::string(length - folder.native().size() - 1, 'o');
  ASSERT_EQ(out.native().size(), length);
  WriteBytes(out, kOldContent);

  ProgramRun r = Reljoin(t / "in.txt", out);

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(out)), "");
  EXPECT_EQ(Listing(folder), std::set<std::string>{out.filename().native()});
}

INSTANTIATE_TEST_SUITE_P(e2e, LongOutputPath, testing::Values(1, 8));
#endif

#ifndef _WIN32  // /dev/stdout and named pipes in the file system are POSIX
TEST(e2ePipes, OutputToStandardOutputIsWrittenDirectly) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);

  // Standard output is a pipe here, so /dev/stdout is not a regular file.
  ProgramRun r = Reljoin({Utf8(t / "in.txt"), "/dev/stdout"});

  EXPECT_EQ(FirstDifference(OutputFor(kRelations), r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(t.Names(), std::set<std::string>{"in.txt"});
}

// With standard output closed ("1>&-"), a name of it leads to no file: the
// reason names the path and the closed descriptor.
TEST(e2ePipes, ClosedStandardOutputIsTheReason) {
  for (const std::string output : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(output);
    TempDir t;
    WriteBytes(t / "in.txt", kRelations);

    ProgramRun r = Reljoin({Utf8(t / "in.txt"), output}, {.cwd = t.path(), .outputClosed = true});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "reljoin: " + output + ": it names descriptor 1, which is closed: " + std::strerror(EBADF) + "\n");
    EXPECT_EQ(t.Names(), std::set<std::string>{"in.txt"});
  }
}

TEST(e2ePipes, OutputToNamedPipeIsWrittenDirectly) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);
  const fs::path fifo = t / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Our own read end, opened first, and a write end of ours that keeps the
  // pipe from ending before the program has written to it.
  int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  int wfd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(::fcntl(rfd, F_SETFL, ::fcntl(rfd, F_GETFL) & ~O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });

  ProgramRun r = Reljoin(t / "in.txt", fifo);
  ::close(wfd);  // the program has ended: the reader now sees the end
  reader.join();
  ::close(rfd);

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), got), "");
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.txt", "out.fifo"}));
}

TEST(e2ePipes, RelationFileFromNamedPipeIsReadOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  // More than a pipe holds at once, so that it arrives in several pieces.
  std::string relations = "R(a, b)\r\n";
  std::string copy = "R(a, b)\n";
  std::string rows;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    relations += n + ", v" + n + "\r\n";
    copy += n + ", v" + n + "\n";
    rows += n + ",v" + n + "\n";
  }
  relations += "\r\njoin(R)\r\n";
  copy += "\njoin(R)\n";
  const std::string expected = PlatformLineEnds(copy + "\n" + "result(a, b)\n" + rows);

  TempDir t;
  const fs::path fifo = t / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the program
    if (fd >= 0) {
      std::size_t at = 0;
      while (at < relations.size()) {
        ssize_t n = ::write(fd, relations.data() + at, relations.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    done = true;
  });

  ProgramRun r = Reljoin(fifo, t / "out.txt");
  // Should the program never have opened the pipe, release the writer.
  while (!done) {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::yield();
  }
  writer.join();

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(expected, ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"in.fifo", "out.txt"}));
}

#endif

TEST(e2ePipes, EmptyDeviceAsRelationFile) {
  TempDir t;

  ProgramRun r = Reljoin({kNullDevice, Utf8(t / "out.txt")});

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference(PlatformLineEnds("\nresult()\n"), ReadBytes(t / "out.txt")), "");
}

TEST(e2ePipes, OutputToNullDeviceSucceeds) {
  TempDir t;
  WriteBytes(t / "in.txt", kRelations);

  ProgramRun r = Reljoin({Utf8(t / "in.txt"), kNullDevice});

  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(t.Names(), std::set<std::string>{"in.txt"});
}

#ifndef _WIN32  // an address space limit is POSIX
TEST(e2eMemory, RunningOutOfMemoryLeavesOutputUntouched) {
#ifdef RELJOIN_SANITIZED
  GTEST_SKIP() << "an address space limit keeps the sanitizer from starting";
#endif
  // Indexing two million distinct rows for a self join needs far more than
  // the 40 MB address space that the run gets; the small relation file shows
  // that the limit alone does not stop the program.
  TempDir t;
  std::string big = "R(a)\n";
  big.reserve(17000000);
  for (int i = 0; i < 2000000; ++i) big += std::to_string(i) + "\n";
  big += "\njoin(R, R)\n";
  WriteBytes(t / "big.txt", big);
  WriteBytes(t / "small.txt", kRelations);
  WriteBytes(t / "out.txt", kOldContent);
  const RunOptions limited{.addressSpaceLimit = 40000 * 1024};

  ProgramRun r = Reljoin(t / "big.txt", t / "out.txt", limited);

  EXPECT_EQ(FirstDifference(kNoMemory, r.out), "");
  // Which stage ran out names its file: the relation file while loading, the
  // output while the rows are joined and written.
  EXPECT_TRUE(r.err.starts_with("reljoin: " + Utf8(t / "big.txt") + ": out of memory while ") ||
              r.err.starts_with("reljoin: " + Utf8(t / "out.txt") + ": out of memory while "))
      << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstDifference(kOldContent, ReadBytes(t / "out.txt")), "");
  EXPECT_EQ(t.Names(), (std::set<std::string>{"big.txt", "out.txt", "small.txt"}));

  ProgramRun ok = Reljoin(t / "small.txt", t / "out2.txt", limited);
  EXPECT_EQ(FirstDifference("", ok.out), "");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(FirstDifference(OutputFor(kRelations), ReadBytes(t / "out2.txt")), "");
}

#endif

// ---------------------------------------------------------------- threads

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

// The file written is the same, byte for byte, whatever the number of
// threads; a setting that is no number from 1 to 256 leaves the default.
TEST(e2eThreads, EveryThreadCountWritesTheSameBytes) {
  TempDir t;
  WriteBytes(t / "in.txt", ManyParts());
  std::string first;
  for (const char* threads : {"1", "2", "3", "8", "0", "many", "100000"}) {
    const EnvironmentVariable setting("RELJOIN_THREADS", threads);
    const ProgramRun r = Reljoin(t / "in.txt", t / "out.txt");
    ASSERT_EQ(r.status, 0) << threads;
    EXPECT_EQ(r.out, "") << threads;
    EXPECT_EQ(r.err, "") << threads;  // the rows are counted: no empty result explained
    const std::string written = ReadBytes(t / "out.txt");
    if (first.empty()) first = written;
    EXPECT_TRUE(written == first) << "RELJOIN_THREADS=" << threads << ": " << FirstDifference(first, written);
  }
  EXPECT_GT(first.size(), ManyParts().size() + 500000);  // tens of thousands of joined rows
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
const std::string kProductWarnings =
    "reljoin: input:1: warning: column \"\\tx\" begins with a tab; only blanks (spaces) are trimmed, so it does not "
    "equal \"x\"\n"
    "reljoin: input:7: warning: joining \"S\" pairs every row with every row (1 x 1 = 1 row): it has no column name in "
    "common with the relations before it (\"S\": \"x\"; before it: \"\\tx\"); \"x\" and \"\\tx\" differ in blanks "
    "only\n";

INSTANTIATE_TEST_SUITE_P(
    e2e, StrictMode,
    testing::Values(StrictRow{"refuses_a_file_with_one_warning", "1", kMisspelt, true,
                              kMisspeltWarning +
                                  "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its warning\n"},
                    StrictRow{"refuses_a_file_with_two_warnings", "yes", "R(\tx)\n1\n\nS(x)\n1\n\njoin(R, S)\n", true,
                              kProductWarnings +
                                  "reljoin: input: strict mode (RELJOIN_STRICT) refused the file for its 2 warnings\n"},
                    StrictRow{"runs_a_file_without_warnings", "1", kRelations, false, ""},
                    StrictRow{"zero_is_off", "0", kMisspelt, false, kMisspeltWarning},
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
