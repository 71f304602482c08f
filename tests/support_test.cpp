// The test helpers themselves: a fault here would let end-to-end tests pass
// on a wrong output (a comparison that sees no difference, a file read short)
// or fail for reasons of their own (a run that inherits the test's limits or
// signals, a folder that cannot be removed).
#include "support.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A row's description as a test name: letters and digits, "_" for the rest.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& info) {
  // The description must be unique within its table after this replacement, because gtest refuses
  // two parameterized tests of the same name: "a b" and "a-b" would both become a_b.
  std::string name = info.param.what;
  // The cast matters for bytes above 0x7F: where char is signed they would reach isalnum as
  // negative values, which is undefined.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// ---------------------------------------------------------------- FirstDifference

struct DifferenceRow {
  const char* what;
  std::string expected;
  std::string actual;
  // Empty when the texts are equal. The rest of the tests rely on this, comparing FirstDifference
  // with "" so that a failure prints the report itself.
  std::string report;
};

// gtest finds this by argument-dependent lookup and prints the description in place of a dump of
// the struct's bytes.
void PrintTo(const DifferenceRow& r, std::ostream* os) { *os << r.what; }

class Difference : public testing::TestWithParam<DifferenceRow> {};

TEST_P(Difference, NamesTheFirstDifferingLine) {
  const DifferenceRow& r = GetParam();
  EXPECT_EQ(FirstDifference(r.expected, r.actual), r.report);
}

// A long value, and pieces of it as a cut line shows them.
const std::string kLong(1000, 'v');
std::string Vs(std::size_t n) { return std::string(n, 'v'); }

// Joins with "\n" between the lines and none after the last, as the reports end without one. The
// separator depends on the text so far being non-empty, so an empty first line would get no line
// end.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string r;
  for (const std::string& line : lines) r += (r.empty() ? "" : "\n") + line;
  return r;
}

// Lines and bytes count from 1, and the byte is the first that differs within its line; the sizes
// are of the whole texts, so "result(a)\n1\n2\n3\n" is 10+2+2+2 = 16. A long line is shown as a
// window of up to 100 bytes starting at most 40 before the difference: in the middle row 40 v's,
// the x and 59 v's, with "..." outside the backquotes on a cut side. Texts holding a NUL need
// their length given, or the string would end there. kLong must stay defined above, as the table
// is built from it at start-up.
const DifferenceRow kDifferenceRows[] = {
    {"equal texts", "R(a)\n1\n", "R(a)\n1\n", ""},
    {"both empty", "", "", ""},
    {"a value in the third row", "result(a)\n1\n2\n3\n", "result(a)\n1\n2\n4\n",
     "line 4 differs from its byte 1 on\n"
     "  expected: `3`\n"
     "  actual:   `4`\n"
     "  sizes: expected 16 bytes, actual 16 bytes"},
    {"a CR kept before the line end", "R(a)\n1\n", "R(a)\r\n1\n",
     "line 1 differs from its byte 5 on\n"
     "  expected: `R(a)`\n"
     "  actual:   `R(a)<CR>`\n"
     "  sizes: expected 7 bytes, actual 8 bytes"},
    {"the last row missing", "result(a)\n1\n2\n", "result(a)\n1\n",
     "line 3 differs from its byte 1 on\n"
     "  expected: `2`\n"
     "  actual:   (no line: the text ends before it)\n"
     "  sizes: expected 14 bytes, actual 12 bytes"},
    {"a row too many", "result(a)\n", "result(a)\n1\n",
     "line 2 differs from its byte 1 on\n"
     "  expected: (no line: the text ends before it)\n"
     "  actual:   `1`\n"
     "  sizes: expected 10 bytes, actual 12 bytes"},
    {"the final line end missing", "result(a)\n1\n", "result(a)\n1",
     "line 2 differs from its byte 2 on\n"
     "  expected: `1`\n"
     "  actual:   `1` (no line end: the text ends here)\n"
     "  sizes: expected 12 bytes, actual 11 bytes"},
    {"nothing written", "\nresult()\n", "",
     "line 1 differs from its byte 1 on\n"
     "  expected: ``\n"
     "  actual:   (no line: the text ends before it)\n"
     "  sizes: expected 10 bytes, actual 0 bytes"},
    {"control bytes in a value", std::string("a\tb\0\x1A\n", 6), std::string("a\tb\0\x1B\n", 6),
     "line 1 differs from its byte 5 on\n"
     "  expected: `a<TAB>b<NUL><0x1A>`\n"
     "  actual:   `a<TAB>b<NUL><0x1B>`\n"
     "  sizes: expected 6 bytes, actual 6 bytes"},
    {"a long line differing at its end", kLong + "x\n", kLong + "y\n",
     Lines({"line 1 differs from its byte 1001 on",  //
            "  expected: ...`" + Vs(40) + "x`",      //
            "  actual:   ...`" + Vs(40) + "y`",      //
            "  sizes: expected 1002 bytes, actual 1002 bytes"})},
    {"a long line differing at its start", "a" + kLong, "b" + kLong,
     Lines({"line 1 differs from its byte 1 on",                                   //
            "  expected: `a" + Vs(99) + "`... (no line end: the text ends here)",  //
            "  actual:   `b" + Vs(99) + "`... (no line end: the text ends here)",  //
            "  sizes: expected 1001 bytes, actual 1001 bytes"})},
    {"a long line differing in its middle", kLong + "x" + kLong + "\n", kLong + "y" + kLong + "\n",
     Lines({"line 1 differs from its byte 1001 on",               //
            "  expected: ...`" + Vs(40) + "x" + Vs(59) + "`...",  //
            "  actual:   ...`" + Vs(40) + "y" + Vs(59) + "`...",  //
            "  sizes: expected 2002 bytes, actual 2002 bytes"})},
};

INSTANTIATE_TEST_SUITE_P(Table, Difference, testing::ValuesIn(kDifferenceRows), RowName<DifferenceRow>);

// ---------------------------------------------------------------- files

TEST(Files, BytesComeBackAsWritten) {
  TempDir t;
  // Bytes a text mode would change: CR LF, a lone CR, Ctrl-Z, NUL, no final line end.
  const std::string bytes("R(a)\r\n1\r2\x1A\n\0x", 13);
  // Reading back alone would not show a translation that the write makes and the read undoes, so
  // the size on disk is compared as well.
  WriteBytes(t / "f", bytes);
  EXPECT_EQ(ReadBytes(t / "f"), bytes);
  EXPECT_EQ(fs::file_size(t / "f"), bytes.size());
}

TEST(Files, WritingTruncatesALongerFile) {
  TempDir t;
  // The first content is far longer than the second, so a write that did not truncate would leave
  // a tail of o's after "new\n".
  WriteBytes(t / "f", std::string(100000, 'o'));
  WriteBytes(t / "f", "new\n");
  EXPECT_EQ(ReadBytes(t / "f"), "new\n");
}

TEST(Files, MissingFileReadsAsNothing) {
  TempDir t;
  // A missing file and an empty one look alike to the caller, and so does a folder: a test that
  // expects "" from ReadBytes does not prove that the file exists.
  EXPECT_EQ(ReadBytes(t / "missing.txt"), "");
  EXPECT_EQ(ReadBytes(t.path()), "");
}

TEST(Files, WritingWhereNoFileCanBeThrows) {
  TempDir t;
  // The parent folder is missing, and WriteBytes is expected to fail, not to create it.
  EXPECT_THROW(WriteBytes(t / "missing/f", "x"), std::runtime_error);
}

TEST(Files, LineEndsAreThePlatforms) {
#ifdef _WIN32
  // A blank line gets its CR too, so "\n\n" becomes "\r\n\r\n".
  EXPECT_EQ(PlatformLineEnds("R(a)\n\n1\n"), "R(a)\r\n\r\n1\r\n");
#else
  EXPECT_EQ(PlatformLineEnds("R(a)\n\n1\n"), "R(a)\n\n1\n");
#endif
  EXPECT_EQ(PlatformLineEnds("no line end"), "no line end");
}

TEST(Files, Utf8NamesRoundTrip) {
  TempDir t;
  // Two- and three-byte UTF-8 sequences, written as escapes so that the name does not depend on
  // the encoding of the source. A hex escape runs on over any hex digit, so the character after
  // one must not be 0-9 or a-f.
  const std::string name = "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 \xE6\x97\xA5\xE6\x9C\xAC.txt";
  WriteBytes(t / name, "x");
  EXPECT_EQ(t.Names(), std::set<std::string>{name});
  EXPECT_EQ(Utf8(PathFromUtf8(name)), name);
  // The file was written through t / name and is read through PathFromUtf8, so both routes must
  // lead to the same name on disk.
  EXPECT_EQ(ReadBytes(t.path() / PathFromUtf8(name)), "x");
}

// ---------------------------------------------------------------- temporary folders

TEST(Folders, EachIsFreshAndEmpty) {
  TempDir a, b;
  EXPECT_NE(a.path(), b.path());
  EXPECT_TRUE(fs::is_directory(a.path()));
  EXPECT_TRUE(a.Names().empty());
  // Directly in the system's temporary folder.
  EXPECT_TRUE(fs::is_directory(fs::temp_directory_path() / a.path().filename()));
}

TEST(Folders, RemovedWithContentThatMayNotBeWritten) {
  // Declared outside the block so that the path can still be checked after t's destructor has run
  // at the closing brace.
  fs::path kept;
  {
    TempDir t;
    kept = t.path();
    fs::create_directories(t / "sub/deeper");
    WriteBytes(t / "sub/deeper/f.txt", "x");
    WriteBytes(t / "read-only.txt", "x");
    fs::permissions(t / "read-only.txt", fs::perms::owner_read);
    // This has to come before the folder loses its permissions below: without the right to enter
    // sub/deeper, f.txt could no longer be reached by its path.
    fs::permissions(t / "sub/deeper/f.txt", fs::perms::owner_read);
#ifndef _WIN32
    // A folder that may not be written, listed or entered.
    fs::permissions(t / "sub/deeper", fs::perms::none);
    // Deleting an entry needs write permission on the folder holding it, so the removal must first
    // give permissions back, from sub downwards. Root is not held back by these permissions, so a
    // run as root tests less.
    fs::permissions(t / "sub", fs::perms::owner_read | fs::perms::owner_exec);
#endif
  }
  EXPECT_FALSE(fs::exists(kept));
}

#ifndef _WIN32
TEST(Folders, LinksOutOfTheFolderAreNotFollowed) {
  // Both targets get restricted permissions because changing permissions through a symbolic link
  // acts on its target: a cleanup that followed the links would show as changed permissions here,
  // even if it deleted nothing.
  TempDir outside;
  WriteBytes(outside / "target.txt", "x");
  fs::permissions(outside / "target.txt", fs::perms::owner_read);
  fs::create_directory(outside / "folder");
  fs::permissions(outside / "folder", fs::perms::owner_read | fs::perms::owner_exec);
  {
    TempDir t;
    fs::create_symlink(outside / "target.txt", t / "file-link");
    fs::create_symlink(outside / "folder", t / "folder-link");
  }
  EXPECT_EQ(fs::status(outside / "target.txt").permissions(), fs::perms::owner_read);
  EXPECT_EQ(fs::status(outside / "folder").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(ReadBytes(outside / "target.txt"), "x");
}
#endif

TEST(Folders, ListingOfAMissingFolderThrows) {
  TempDir t;
  // Unlike ReadBytes, which gives "" for a missing file, a listing does not pass a missing folder
  // off as an empty one.
  EXPECT_THROW(Listing(t / "missing"), fs::filesystem_error);
}

// ---------------------------------------------------------------- starting the program

TEST(Start, ProgramsMessageAndStatusAreCaught) {
  const ProgramRun r = RunProgram({RELJOIN_EXE});
  // An ASSERT, since the output and status checked below mean nothing for a program that did not
  // start.
  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(r.startError, 0);
  EXPECT_EQ(FirstDifference(PlatformLineEnds("Hibas parameterszam!\n"), r.out), "");
  // Only the beginning is fixed, so the text after the first usage line may change without
  // breaking this test.
  EXPECT_TRUE(r.err.starts_with(PlatformLineEnds("usage: reljoin IN OUT\n"))) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.signal, 0);
}

TEST(Start, RelativeNamesAreReadInTheGivenFolder) {
  TempDir t;
  WriteBytes(t / "in.txt", "R(a)\n1\n\njoin(R)\n");
  // Stays 0 unless the callback runs, so the check for a positive value shows both that it was
  // called and that it got an id.
  long seen = 0;
  RunOptions options;
  options.cwd = t.path();
  options.whileRunning = [&](long pid) { seen = pid; };
  const ProgramRun r = RunProgram({RELJOIN_EXE, "in.txt", "out.txt"}, options);
  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_GT(seen, 0);
  // The output repeats the input, then a blank line and the result. The input was written with
  // bare LF on each platform, while the output has the platform's line ends.
  EXPECT_EQ(FirstDifference(PlatformLineEnds("R(a)\n1\n\njoin(R)\n\nresult(a)\n1\n"), ReadBytes(t / "out.txt")), "");
}

TEST(Start, MissingProgramIsNotStarted) {
  TempDir t;
  const ProgramRun r = RunProgram({Utf8(t / "no-such-program"), "x"});
  EXPECT_FALSE(r.started);
  // The error number differs between platforms, so only its being non-zero is checked.
  EXPECT_NE(r.startError, 0);
  EXPECT_EQ(r.out, "");
}

#ifndef _WIN32
TEST(Start, ProgramThatMayNotBeRunIsNotStarted) {
  TempDir t;
  WriteBytes(t / "script", "#!/bin/sh\nexit 0\n");  // no execute permission
  const ProgramRun r = RunProgram({Utf8(t / "script")});
  EXPECT_FALSE(r.started);
  // The failed exec is told as a start error, not as an exit status such as the 126 a shell would
  // give.
  EXPECT_EQ(r.startError, EACCES);
}

TEST(Start, FolderThatCannotBeEnteredIsNotStarted) {
  TempDir t;
  RunOptions options;
  // /bin/sh itself exists, so ENOENT can only come from entering the folder.
  options.cwd = t / "missing";
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "exit 0"}, options);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.startError, ENOENT);
}

TEST(Start, ArgumentsArriveByteForByte) {
  // With sh -c, the first argument after the script becomes $0, here "sh", and "$@" holds the
  // rest. printf repeats its format for each of them, so every argument ends in "|" and the empty
  // one shows as two bars in a row.
  const ProgramRun r =
      RunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "", "\xC3\xA9", "*", "'\"", "$HOME"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(FirstDifference("a b||\xC3\xA9|*|'\"|$HOME|", r.out), "");
  EXPECT_EQ(r.status, 0);
}

// Each output is read as it comes: a program that fills one pipe while the
// test would be waiting on the other must not hang.
TEST(Start, BothOutputsAreCaughtWhateverTheirSize) {
  // 300000 bytes is more than a pipe usually holds (64 KiB on Linux), and standard error is filled
  // first: a reader waiting for the end of standard output would block the program for good.
  const ProgramRun r =
      RunProgram({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string(300000, 'e'));
  EXPECT_EQ(r.out, std::string(300000, 'o'));
}

TEST(Start, StandardErrorIntoAFile) {
  TempDir t;
  WriteBytes(t / "errors.txt", "");
  RunOptions options;
  // With a file given, standard error goes there and r.err stays empty.
  options.errorsTo = t / "errors.txt";
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "echo err >&2; echo out"}, options);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadBytes(t / "errors.txt"), "err\n");
}

TEST(Start, StandardInputIsEmpty) {
  // cat returns at once only if its input is at end of file; an inherited terminal would keep it
  // waiting.
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "cat; echo end"});
  EXPECT_EQ(FirstDifference("end\n", r.out), "");
}

TEST(Start, ExitStatusAndSignalAreTold) {
  const ProgramRun exited = RunProgram({"/bin/sh", "-c", "exit 7"});
  EXPECT_EQ(exited.status, 7);
  EXPECT_EQ(exited.signal, 0);
  const ProgramRun killed = RunProgram({"/bin/sh", "-c", "kill -TERM $$"});
  // A status of -1 marks a program ended by a signal, and a signal of 0 one that exited by itself.
  EXPECT_EQ(killed.status, -1);
  EXPECT_EQ(killed.signal, SIGTERM);
}

// A signal that the test process ignores would stay ignored across exec: a
// program run under nohup, say, would outlive the signal a test sends it.
TEST(Start, SignalsTheTestIgnoresAreNotIgnoredByTheProgram) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &before), 0);
  // If the signal were still ignored, the shell would go on to "exit 0" and r.signal would be 0.
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "kill -TERM $$; exit 0"});
  ::sigaction(SIGTERM, &before, nullptr);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Start, WhileRunningGetsTheProgramsId) {
  // The exec makes sleep take over the shell's process id. Otherwise the kill might end only the
  // shell, leaving sleep to hold the output pipes open for its 30 seconds.
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "exec sleep 30"},
                                  {.whileRunning = [](long pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }});
  EXPECT_EQ(r.signal, SIGKILL);
}

struct FileSizeRow {
  const char* what;
  bool ignoreSignal;
  // 0 if no signal ended it.
  int signal;   // that ends the writer
  bool failed;  // the writer saw the write fail and exited with an error
};

void PrintTo(const FileSizeRow& r, std::ostream* os) { *os << r.what; }

class FileSizeLimit : public testing::TestWithParam<FileSizeRow> {};

TEST_P(FileSizeLimit, StopsTheWriteAtTheLimit) {
  const FileSizeRow& row = GetParam();
  TempDir t;
  RunOptions options;
  options.cwd = t.path();
  options.fileSizeLimit = 1000;
  options.ignoreFileSizeSignal = row.ignoreSignal;
  // The exec matters here too: a shell waiting for head would turn its death by signal into an
  // exit status above 128, and r.signal would be 0.
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "exec head -c 5000 /dev/zero > f"}, options);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.signal, row.signal);
  // Excluding -1 keeps a run ended by a signal from counting as one that exited with an error.
  EXPECT_EQ(r.status != 0 && r.status != -1, row.failed) << r.status;
  // The system accepts the bytes up to the limit, and only a write starting at the limit raises
  // the signal or fails, so the file holds exactly 1000 of the 5000 bytes in both rows.
  EXPECT_EQ(fs::file_size(t / "f"), 1000u);
}

// With SIGXFSZ ignored, the write fails with EFBIG instead, so head lives to report the error and
// exits with a non-zero status.
INSTANTIATE_TEST_SUITE_P(Table, FileSizeLimit,
                         testing::Values(FileSizeRow{"signal_at_its_default", false, SIGXFSZ, false},
                                         FileSizeRow{"signal_ignored", true, 0, true}),
                         RowName<FileSizeRow>);

TEST(Start, FileSizeSignalIsAtItsDefaultUnlessIgnored) {
  // Even when the test process ignores it.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  TempDir t;
  // ignoreFileSizeSignal is not set, so the ignoring set up above must not reach the program. The
  // old handling is put back right after the run, for the sake of later tests in this process.
  const ProgramRun r =
      RunProgram({"/bin/sh", "-c", "exec head -c 5000 /dev/zero > f"}, {.cwd = t.path(), .fileSizeLimit = 1000});
  ::sigaction(SIGXFSZ, &before, nullptr);
  EXPECT_EQ(r.signal, SIGXFSZ);
}

TEST(Start, RunsAsTheGivenUserAndGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may run a program as another user";
  // The ids are plain numbers and need no account on the machine. id -G prints the main group
  // first, then the others; any group kept from the root test process would appear there as well.
  const ProgramRun r =
      RunProgram({"/bin/sh", "-c", "id -u; id -g; id -G"}, {.userId = 65534, .groupId = 65534, .otherGroups = {4343}});
  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(FirstDifference("65534\n65534\n65534 4343\n", r.out), "");
}

TEST(Start, AddressSpaceLimitReachesTheProgram) {
  // The limit is given in bytes and ulimit -v prints KiB: 100 << 20 is 104857600 bytes, and
  // divided by 1024 that is 102400.
  const ProgramRun r = RunProgram({"/bin/sh", "-c", "ulimit -v"}, {.addressSpaceLimit = std::uint64_t{100} << 20});
#ifdef RELJOIN_SANITIZED
  // AddressSanitizer's test process leaves the limit out; the program would not start under it.
  EXPECT_EQ(FirstDifference("unlimited\n", r.out), "");
#else
  EXPECT_EQ(FirstDifference("102400\n", r.out), "");
#endif
}
#endif

}  // namespace
