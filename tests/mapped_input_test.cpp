// The relation file's bytes: mapped when the file is a regular file, read
// otherwise, the same bytes either way; and a mapped file cut short under a
// running join ends the run as an unreadable input does, with the output
// path keeping what it held and nothing left beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support.h"
#include "traced_run.h"

namespace fs = std::filesystem;

namespace {

struct BytesCase {
  const char* what;
  std::string bytes;
};

class InputBytesOf : public testing::TestWithParam<BytesCase> {};

TEST_P(InputBytesOf, RegularFileGivesItsBytes) {
  TempDir dir;
  const fs::path in = dir.path() / "in.txt";
  WriteBytes(in, GetParam().bytes);
  platform::Failure failure;
  const auto bytes = platform::InputBytes::Open(in.c_str(), &failure);
  ASSERT_TRUE(bytes) << failure.reason;
  EXPECT_EQ(bytes->view(), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, InputBytesOf,
                         testing::Values(BytesCase{"empty", ""}, BytesCase{"one byte", "x"},
                                         BytesCase{"a page exactly", std::string(4096, 'a')},
                                         BytesCase{"past a page", std::string(4097, 'b') + "\r\n"},
                                         BytesCase{"NUL bytes", std::string("R(a)\n\0\n", 7)}),
                         [](const auto& p) {
                           std::string n = p.param.what;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

TEST(InputBytes, MissingFileFailsWithItsReason) {
  TempDir dir;
  const fs::path in = dir.path() / "missing.txt";
  platform::Failure failure;
  EXPECT_FALSE(platform::InputBytes::Open(in.c_str(), &failure));
  EXPECT_EQ(failure.path, in.string());
  EXPECT_EQ(failure.reason, std::strerror(ENOENT));
}

TEST(InputBytes, FolderFailsWhenRead) {
  TempDir dir;
  platform::Failure failure;
  EXPECT_FALSE(platform::InputBytes::Open(dir.path().c_str(), &failure));
  EXPECT_EQ(failure.reason, std::strerror(EISDIR));
}

// A file that says it is empty may still give bytes when read.
TEST(InputBytes, FileOfNoSizeIsRead) {
  const auto bytes = platform::InputBytes::Open("/proc/self/status");
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->view().find("Name:"), std::string_view::npos);
}

TEST(InputBytes, PipeIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "R(a)\n1\n\njoin(R)\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  const auto bytes = platform::InputBytes::Open(path.c_str());
  ::close(fds[0]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->view(), text);
}

#ifdef __linux__
// Runs `reljoin in out`, its standard output and error sent to files, traced
// until it has mapped a file of `size` bytes; then cuts `in` to a few bytes
// and lets the run go on untraced.
TracedRun CutShortOnceMapped(const fs::path& in, const fs::path& out, const fs::path& messages, const fs::path& errors,
                             std::uint64_t size) {
  return RunTracedUntil(
      {RELJOIN_EXE, in.string(), out.string()},
      [size](const __ptrace_syscall_info& entry, const __ptrace_syscall_info& exit) {
        return entry.entry.nr == SYS_mmap && entry.entry.args[1] == size && entry.entry.args[2] == PROT_READ &&
               static_cast<long>(entry.entry.args[4]) >= 0 && exit.exit.is_error == 0;
      },
      [&in](pid_t) { ::truncate(in.c_str(), 10); },
      [&messages, &errors] {
        const int o = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
      });
}

// The input cut short under a running join: the run ends with "Input
// error!", says why, and leaves the old output and nothing else.
TEST(InputBytes, FileCutShortUnderARunningJoinFailsTheRun) {
  TempDir dir;
  const fs::path in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  std::string input = "A(k, x)\n";
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + ",x" + std::to_string(i) + "\n";
  input += "\nB(k, y)\n";
  for (int i = 0; i < 200000; ++i) input += std::to_string(i) + ",y\n";
  input += "\njoin(A, B)\n";
  WriteBytes(in, input);
  WriteBytes(out, "old output\n");

  const TracedRun run = CutShortOnceMapped(in, out, dir.path() / "stdout", dir.path() / "stderr",
                                           static_cast<std::uint64_t>(input.size()));

  if (!run.traced) GTEST_SKIP() << "the program cannot be traced here";
  ASSERT_TRUE(run.stopped) << "the input was never mapped";
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(ReadBytes(dir.path() / "stdout"), "Input error!\n");
  EXPECT_EQ(ReadBytes(dir.path() / "stderr"),
            "reljoin: " + in.string() + ": the file was cut short while it was being read\n");
  EXPECT_EQ(ReadBytes(out), "old output\n");
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"in.txt", "out.txt", "stderr", "stdout"}));
}
#endif

}  // namespace
