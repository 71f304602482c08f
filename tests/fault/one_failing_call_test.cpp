// One failing call of each kind, each with the outcome it must have: a failed
// flush of the output fails the run, a failed flush of its folder after the
// rename is told and the run succeeds, a file system without unnamed files
// gets a named temporary file; and a scratch file that cannot be written.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "app/run.h"
#include "fault/in_process_run.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------- one call of each kind

// What stands at the output path before the run.
enum class Output {
  kNew,       // nothing
  kExisting,  // the old output
  kLink,      // a symbolic link "link.txt" to the old output, given as the output path
  kHeld,      // the old output, held open for writing and given as /dev/fd/N
};

struct CallFault {
  const char* name;
  platform::FileCall call;
  long nth;       // which call of its kind made while writing (after the loader's), from 1; 0: the run's last
  int error = 0;  // 0: EIO
  bool nothingDone = false;
  Output output = Output::kExisting;
  bool named = false;  // the file system makes no unnamed files
  int status = 1;
  // The reason on standard error after the warnings, with OUT (the output
  // path), DIR (its folder), IN (the relation file) and ERR (the error's
  // text); "" for none.
  const char* reason = "OUT: ERR";
  const char* message = "File creating error!\n";  // on standard output, when the run fails
};
void PrintTo(const CallFault& c, std::ostream* os) { *os << c.name; }

std::string Substituted(const std::string& text, const std::string& output, const std::string& folder,
                        const std::string& input, int error) {
  // One pass over the template, so that a path or an error text put in is
  // never searched for the placeholders again.
  const std::pair<std::string_view, std::string> kPlaceholders[] = {
      {"ERR", std::strerror(error)}, {"OUT", output}, {"DIR", folder}, {"IN", input}};
  std::string result;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [what, by] : kPlaceholders) {
      if (text.compare(at, what.size(), what) != 0) continue;
      result += by;
      at += what.size();
      replaced = true;
      break;
    }
    if (!replaced) result += text[at++];
  }
  return result;
}

class OneFailingCall : public testing::TestWithParam<CallFault> {};

TEST_P(OneFailingCall, HasItsOutcome) {
  using platform::FileCall;
  const CallFault& c = GetParam();
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  const std::string input = Fixture(300), old = "old output\n";
  WriteBytes(in, input);
  // The complete output, and the calls of the kind that loading makes.
  ASSERT_EQ(RunInProcess(in, out, Fault::kNone, 0, false).status, 0);
  const std::string fresh = ReadBytes(out);
  fs::remove(out);
  platform::InjectFault(0, false);
  ASSERT_TRUE(Relacio().Feltolt(in.c_str()));
  const long loaderCalls = platform::CallCount(c.call);

  if (c.output != Output::kNew) WriteBytes(out, old);
  std::string outputPath = out.string();
  int held = -1;
  if (c.output == Output::kLink) {
    fs::create_symlink("out.txt", dir / "link.txt");
    outputPath = (dir / "link.txt").string();
  }
  if (c.output == Output::kHeld) {
    held = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    outputPath = "/dev/fd/" + std::to_string(held);
  }
  const std::string warnings = RunInProcess(in, dir / "ref.txt", Fault::kNone, 0, false).errors;
  fs::remove(dir / "ref.txt");
  long nth = loaderCalls + c.nth;
  if (c.nth == 0) {  // the last call of its kind, as a run without faults makes them
    const InProcessRun counted = RunInProcess(in, outputPath, Fault::kNone, 0, false, c.named);
    ASSERT_EQ(counted.status, 0);
    nth = counted.callsOfKind[static_cast<std::size_t>(c.call)];
    if (c.output == Output::kNew) fs::remove(out);
    if (c.output != Output::kNew) WriteBytes(out, old);
  }
  const InProcessRun f = RunWith(
      in, outputPath,
      [&] {
        platform::InjectFaultAt(c.call, nth, c.error, c.nothingDone);
        if (c.named) platform::InjectRefusal(FileCall::kOpenUnnamed, EOPNOTSUPP);
      },
      0, false);
  if (held >= 0) ::close(held);

  ASSERT_TRUE(f.failed) << "no such call was made";
  const int error = c.error != 0 ? c.error : EIO;
  const std::string reason =
      *c.reason == '\0'
          ? ""
          : "reljoin: " + Substituted(c.reason, outputPath, dir.path().string(), in.string(), error) + "\n";
  EXPECT_EQ(f.errors, warnings + reason);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.message, c.status == 0 ? "" : c.message);
  if (c.status == 0) {
    EXPECT_EQ(FirstDifference(fresh, ReadBytes(out)), "");
  } else if (c.output != Output::kNew) {
    EXPECT_EQ(FirstDifference(old, ReadBytes(out)), "");
  }
  std::set<std::string> names{"in.txt"};
  if (c.status == 0 || c.output != Output::kNew) names.insert("out.txt");
  if (c.output == Output::kLink) names.insert("link.txt");
  EXPECT_EQ(dir.Names(), names);
  if (c.output == Output::kLink) {
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  }
}

using platform::FileCall;
const CallFault kCallFaults[] = {
    // Flushing the output to disk, and its folder after the rename.
    {.name = "output_not_flushed", .call = FileCall::kFsync, .nth = 1, .reason = "OUT: writing failed: ERR"},
    {.name = "new_output_not_flushed",
     .call = FileCall::kFsync,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: writing failed: ERR"},
    {.name = "named_output_not_flushed",
     .call = FileCall::kFsync,
     .nth = 1,
     .named = true,
     .reason = "OUT: writing failed: ERR"},
    {.name = "folder_not_flushed",
     .call = FileCall::kFsync,
     .nth = 2,
     .status = 0,
     .reason = "OUT: warning: the new file is in place, but its folder could not be flushed to disk: ERR"},
    {.name = "named_folder_not_flushed",
     .call = FileCall::kFsync,
     .nth = 2,
     .named = true,
     .status = 0,
     .reason = "OUT: warning: the new file is in place, but its folder could not be flushed to disk: ERR"},
    {.name = "folder_on_a_file_system_that_flushes_no_folders",
     .call = FileCall::kFsync,
     .nth = 2,
     .error = EINVAL,
     .status = 0,
     .reason = ""},
    // Writing.
    {.name = "write_that_writes_nothing",
     .call = FileCall::kWrite,
     .nth = 1,
     .nothingDone = true,
     .reason = "OUT: writing failed: ERR"},
    {.name = "write_that_writes_nothing_through_a_held_descriptor",
     .call = FileCall::kWrite,
     .nth = 1,
     .nothingDone = true,
     .output = Output::kHeld,
     .reason = "OUT: writing failed: ERR"},
    {.name = "write_of_a_full_disk",
     .call = FileCall::kWrite,
     .nth = 1,
     .error = ENOSPC,
     .reason = "OUT: writing failed: ERR"},
    // The temporary file: unnamed, or named where the file system makes no unnamed ones.
    {.name = "no_unnamed_files_on_this_file_system",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EOPNOTSUPP,
     .status = 0,
     .reason = ""},
    {.name = "no_unnamed_files_on_this_system",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EISDIR,
     .status = 0,
     .reason = ""},
    {.name = "unnamed_files_not_taken",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EINVAL,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "unnamed_file_refused",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EACCES,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "no_proc_to_name_the_unnamed_file",
     .call = FileCall::kStat,
     .nth = 3,
     .error = ENOENT,
     .status = 0,
     .reason = ""},
    {.name = "named_temporary_file_refused",
     .call = FileCall::kCreateNamed,
     .nth = 1,
     .named = true,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "folder_not_opened",
     .call = FileCall::kOpen,
     .nth = 2,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "folder_that_may_be_written_but_not_read",
     .call = FileCall::kOpen,
     .nth = 1,
     .error = EACCES,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    // Putting it in place.
    {.name = "unnamed_file_not_linked",
     .call = FileCall::kLink,
     .nth = 1,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "new_output_not_linked",
     .call = FileCall::kLink,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "a_file_appeared_at_the_output_path",
     .call = FileCall::kLink,
     .nth = 1,
     .error = EEXIST,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "output_not_closed", .call = FileCall::kClose, .nth = 2, .reason = "OUT: writing failed: ERR"},
    {.name = "new_output_not_closed_after_its_link",
     .call = FileCall::kClose,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: writing failed: ERR"},
    {.name = "not_renamed",
     .call = FileCall::kRename,
     .nth = 1,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "named_not_renamed",
     .call = FileCall::kRename,
     .nth = 1,
     .named = true,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "folder_not_closed_at_the_end", .call = FileCall::kClose, .nth = 3, .status = 0, .reason = ""},
    // What stands at the output path.
    {.name = "output_path_not_looked_at", .call = FileCall::kStat, .nth = 1},
    {.name = "link_target_not_looked_at", .call = FileCall::kStat, .nth = 2},
    {.name = "link_not_looked_at", .call = FileCall::kLstat, .nth = 1, .output = Output::kLink},
    {.name = "link_not_read", .call = FileCall::kReadlink, .nth = 1, .output = Output::kLink},
    {.name = "old_output_not_opened_for_writing", .call = FileCall::kOpen, .nth = 1},
    {.name = "old_output_probe_not_closed", .call = FileCall::kClose, .nth = 1, .status = 0, .reason = ""},
    {.name = "held_descriptor_not_duplicated", .call = FileCall::kDup, .nth = 1, .output = Output::kHeld},
    // The descriptors held, looked through: one that cannot be asked is not the output's.
    {.name = "descriptor_list_not_opened", .call = FileCall::kOpendir, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_list_not_read", .call = FileCall::kReaddir, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_mode_not_read", .call = FileCall::kFcntl, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_file_not_looked_at", .call = FileCall::kFstat, .nth = 1, .status = 0, .reason = ""},
    // The old file's permission bits and owner.
    {.name = "permission_bits_not_given",
     .call = FileCall::kFchmod,
     .nth = 1,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    {.name = "new_file_permission_bits_not_given",
     .call = FileCall::kFchmod,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    {.name = "owner_not_given", .call = FileCall::kFchown, .nth = 1, .status = 0, .reason = ""},
    // A file system that keeps no permission bits (FAT, some FUSE ones)
    // takes the output all the same; a refusal of bits it could keep fails.
    {.name = "no_permission_bits_here",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOSYS,
     .status = 0,
     .reason = ""},
    {.name = "new_file_no_permission_bits_here",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOSYS,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_not_supported",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOTSUP,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_refused_to_their_owner",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = EPERM,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_refused",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = EACCES,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    // A pipe whose reader has gone.
    {.name = "write_to_a_pipe_nobody_reads",
     .call = FileCall::kWrite,
     .nth = 1,
     .error = EPIPE,
     .output = Output::kHeld,
     .reason = "OUT: writing failed: ERR"},
    // The relation file, asked once every row is written whether it changed.
    {.name = "input_not_asked_whether_it_changed",
     .call = FileCall::kFstat,
     .nth = 0,
     .reason = "IN: ERR",
     .message = "Input error!\n"},
    {.name = "input_not_asked_whether_it_changed_before_a_new_output",
     .call = FileCall::kFstat,
     .nth = 0,
     .output = Output::kNew,
     .reason = "IN: ERR",
     .message = "Input error!\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, OneFailingCall, testing::ValuesIn(kCallFaults),
                         [](const auto& p) { return std::string(p.param.name); });

// Under a budget that sends the join to a scratch file, a scratch file that
// cannot be written leaves the join to memory: the run completes with the
// bytes of the run in memory, says nothing, and leaves nothing beside.
TEST(SetAside, AScratchFileThatCannotBeWrittenLeavesTheJoinToMemory) {
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  std::string input = "L(k, a)\n";
  for (int i = 0; i < 3000; ++i) input += std::to_string(i % 700) + ", a" + std::to_string(i) + "\n";
  input += "\nR(k, b)\n";
  for (int i = 0; i < 2000; ++i) input += std::to_string(i % 900) + ", b" + std::to_string(i) + "\n";
  input += "\njoin(L, R)\n";
  WriteBytes(in, input);
  ASSERT_EQ(RunInProcess(in, out, Fault::kNone, 0, false).status, 0);
  const std::string fresh = ReadBytes(out);
  fs::remove(out);
  platform::InjectFault(0, false);
  ASSERT_TRUE(Relacio().Feltolt(in.c_str()));
  const long loaderWrites = platform::CallCount(platform::FileCall::kWrite);
  ::setenv("RELJOIN_MEMORY", "1", 1);
  // The first write after loading is the first chunk set aside.
  const InProcessRun f = RunWith(
      in, out.string(), [&] { platform::InjectFaultAt(platform::FileCall::kWrite, loaderWrites + 1); }, 0, false);
  ::unsetenv("RELJOIN_MEMORY");
  ASSERT_TRUE(f.failed) << "no such call was made";
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.errors, "");
  EXPECT_EQ(FirstDifference(fresh, ReadBytes(out)), "");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

}  // namespace
