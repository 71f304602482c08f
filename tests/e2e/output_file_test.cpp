// The output file as the real binary leaves it: old content kept after a
// failure, nothing left beside it, permission bits, owners, links, the
// relation file named again as the output, descriptors held by the caller,
// long paths.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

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

}  // namespace
