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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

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

// Bytes copied out of a mapped file (read through its descriptor) and out
// of bytes held in memory are the view's, at any offset; and a mapped file
// whose pages were let go still gives every byte it holds.
TEST(InputBytes, CopiedOutAndLetGoTheBytesStayTheFiles) {
  std::string content;
  for (int i = 0; content.size() < 5 * 4096 + 123; ++i) content += std::to_string(i) + ",";
  TempDir dir;
  const fs::path in = dir.path() / "in.txt";
  WriteBytes(in, content);
  const auto mapped = platform::InputBytes::Open(in.c_str());
  ASSERT_TRUE(mapped);
  const platform::InputBytes held(content);
  for (const platform::InputBytes* bytes : {mapped.get(), &held}) {
    for (const auto& [offset, n] : {std::pair<std::size_t, std::size_t>{0, 0},
                                    {0, 10},
                                    {4095, 2},
                                    {100, 3 * 4096},
                                    {content.size() - 7, 7},
                                    {0, content.size()}}) {
      std::string out(n, '?');
      bytes->CopyOut(offset, out.data(), n);
      EXPECT_EQ(out, content.substr(offset, n)) << offset << " + " << n;
    }
    bytes->LetGo(1000, 3 * 4096);
    bytes->LetGo(0, content.size());
    EXPECT_TRUE(bytes->view() == content);
  }
}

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

// Whether the process maps the file at `path` (in /proc/self/maps).
bool Mapped(const fs::path& path) {
  return ReadBytes("/proc/self/maps").find(fs::canonical(path).string()) != std::string::npos;
}

// A run that reads its file no more gives the pages back early; the bytes
// going later must not unmap the range once more (by then another mapping
// may hold it).
TEST(InputBytes, ReleasedFileIsUnmappedOnce) {
  TempDir dir;
  const fs::path path = dir / "in.txt";
  WriteBytes(path, std::string(1 << 20, 'x'));
  auto bytes = platform::InputBytes::Open(path.c_str());
  ASSERT_NE(bytes, nullptr);
  ASSERT_TRUE(Mapped(path));
  bytes->Release();
  EXPECT_FALSE(Mapped(path));
  void* const next = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(next, MAP_FAILED);
  static_cast<char*>(next)[0] = 'y';
  bytes.reset();
  EXPECT_EQ(static_cast<char*>(next)[0], 'y');  // still mapped: a second munmap would have taken it
  ::munmap(next, 1 << 20);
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
// For a traced run: whether the call that returned mapped a file of `size`
// bytes read-only.
std::function<bool(const __ptrace_syscall_info&, const __ptrace_syscall_info&)> MapsBytes(std::uint64_t size) {
  return [size](const __ptrace_syscall_info& entry, const __ptrace_syscall_info& exit) {
    return entry.entry.nr == SYS_mmap && entry.entry.args[1] == size && entry.entry.args[2] == PROT_READ &&
           static_cast<long>(entry.entry.args[4]) >= 0 && exit.exit.is_error == 0;
  };
}

// For the child of a traced run: `threads` as RELJOIN_THREADS (none: the
// default), standard output and error into the files stdout and stderr of
// `dir`.
std::function<void()> OutputsInto(const fs::path& dir, const char* threads = nullptr) {
  const std::string messages = (dir / "stdout").string(), errors = (dir / "stderr").string();
  return [messages, errors, threads] {
    if (threads != nullptr) ::setenv("RELJOIN_THREADS", threads, 1);
    const int o = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
  };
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

  // Traced until the file is mapped; then cut to a few bytes.
  const TracedRun run = RunTracedUntil(
      {RELJOIN_EXE, in.string(), out.string()}, MapsBytes(input.size()), [&in](pid_t) { ::truncate(in.c_str(), 10); },
      OutputsInto(dir.path()));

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

// A value of a few MiB is written to the output straight from the mapped
// file. Cut short once the copy is written and before that value's write,
// the file has no bytes left for it: the write fails without a bus error,
// and the run says that the relation file, not the output, failed it.
TEST(InputBytes, LongValueCutShortBeforeItIsWrittenFailsTheInput) {
  TempDir dir;
  const fs::path in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  const std::string input = "A(k, v)\n1," + std::string(std::size_t{2} << 20, 'x') + "\n\nB(k)\n1\n\njoin(A, B)\n";
  WriteBytes(in, input);
  WriteBytes(out, "old output\n");
  const std::string rowsStart = "result(k, v)\n1,";  // the header and the bytes before the long value
  const TracedRun run = RunTracedUntil(
      {RELJOIN_EXE, in.string(), out.string()},
      [&](const __ptrace_syscall_info& entry, const __ptrace_syscall_info& exit) {
        return entry.entry.nr == SYS_pwrite64 && entry.entry.args[2] == rowsStart.size() && exit.exit.is_error == 0;
      },
      [&](pid_t) { ::truncate(in.c_str(), 0); }, OutputsInto(dir.path(), "1"));

  if (!run.traced) GTEST_SKIP() << "the program cannot be traced here";
  ASSERT_TRUE(run.stopped) << "the rows were never written";
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(ReadBytes(dir.path() / "stdout"), "Input error!\n");
  EXPECT_EQ(ReadBytes(dir.path() / "stderr"),
            "reljoin: " + in.string() + ": the file was changed while it was being read\n");
  EXPECT_EQ(ReadBytes(out), "old output\n");
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"in.txt", "out.txt", "stderr", "stdout"}));
}

// What is done to the relation file under a running join, and the file
// after it: its next version.
struct Change {
  const char* what;
  std::string (*next)(const std::string& bytes);
};

// A file of two relations joined on their first column, each row of A
// joining one row of B: large enough that a run on several threads is
// still reading it some milliseconds after it was mapped.
std::string TwoRelations() {
  std::string input = "A(k, x)\n";
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + ",x" + std::to_string(i) + "\n";
  input += "\nB(k, y)\n";
  for (int i = 0; i < 300000; ++i) input += std::to_string(i) + ",y\n";
  return input + "\njoin(A, B)\n";
}

const Change kChanges[] = {
    // Less than a page: no bus error, the bytes read back as NUL.
    {"cut_by_less_than_a_page", [](const std::string& b) { return b.substr(0, b.size() - 100); }},
    {"cut_by_more_than_a_page", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
    {"cut_to_nothing", [](const std::string&) { return std::string(); }},
    {"written_over_in_place",
     [](const std::string& b) {
       std::string next = b;
       for (char& c : next)
         if (c == 'x' || c == 'y') c = 'z';
       return next;
     }},
    {"grown_at_its_end", [](const std::string& b) { return b + "C(q)\n1\n\njoin(C)\n"; }},
};

// Puts `next` in the file where it stands, as the same file: cut short or
// grown, and written over in place.
void Rewrite(const fs::path& in, const std::string& next) {
  const int fd = ::open(in.c_str(), O_WRONLY);
  if (fd < 0) return;
  if (::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) std::abort();
  if (::ftruncate(fd, static_cast<off_t>(next.size())) != 0) std::abort();
  ::close(fd);
}

// The output of a run on `bytes` left alone: each version's.
std::string OutputOf(const std::string& bytes) {
  TempDir dir;
  WriteBytes(dir / "in.txt", bytes);
  const ProgramRun run = RunProgram({RELJOIN_EXE, (dir / "in.txt").string(), (dir / "out.txt").string()});
  if (run.status != 0) return "(no output: status " + std::to_string(run.status) + ")";
  return ReadBytes(dir / "out.txt");
}

using ChangeCase = std::tuple<Change, int, const char*>;  // the change, when (ms after the mapping), threads

class ChangedUnderARunningJoin : public testing::TestWithParam<ChangeCase> {};

// Whatever happens to the file and when, the run either succeeds with the
// output of one version of it, or ends with "Input error!" once, the reason
// as its last line, the old output intact and nothing left beside it.
TEST_P(ChangedUnderARunningJoin, GivesTheOutputOfOneVersionOrFails) {
  const auto& [change, afterMs, threads] = GetParam();
  static const std::string before = TwoRelations(), beforeOutput = OutputOf(before);
  const std::string after = change.next(before), afterOutput = OutputOf(after);
  TempDir dir;
  const fs::path in = dir.path() / "in.txt", out = dir.path() / "out.txt";
  WriteBytes(in, before);
  WriteBytes(out, "old output\n");
  std::thread later;
  const TracedRun run = RunTracedUntil(
      {RELJOIN_EXE, in.string(), out.string()}, MapsBytes(before.size()),
      [&](pid_t) {
        if (afterMs == 0) return Rewrite(in, after);
        later = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
          Rewrite(in, after);
        });
      },
      OutputsInto(dir.path(), threads));
  if (later.joinable()) later.join();

  if (!run.traced) GTEST_SKIP() << "the program cannot be traced here";
  ASSERT_TRUE(run.stopped) << "the input was never mapped";
  ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  const std::string messages = ReadBytes(dir.path() / "stdout"), errors = ReadBytes(dir.path() / "stderr");
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"in.txt", "out.txt", "stderr", "stdout"}));
  if (WEXITSTATUS(run.status) == 0) {
    EXPECT_EQ(messages, "");
    const std::string output = ReadBytes(out);
    EXPECT_TRUE(output == beforeOutput || output == afterOutput)
        << "neither version's: " << FirstDifference(beforeOutput, output);
    return;
  }
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_EQ(messages, "Input error!\n");
  EXPECT_EQ(ReadBytes(out), "old output\n");
  // Warnings about the lines read before the change may come first; the
  // reason is the last line, and said once.
  const std::string cut = "reljoin: " + in.string() + ": the file was cut short while it was being read\n";
  const std::string changed = "reljoin: " + in.string() + ": the file was changed while it was being read\n";
  EXPECT_TRUE(errors.ends_with(cut) || errors.ends_with(changed)) << errors;
  EXPECT_EQ(errors.find("while it was being read"), errors.rfind("while it was being read")) << errors;
  std::size_t lineStart = 0;
  for (std::size_t end; (end = errors.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
    const std::string line = errors.substr(lineStart, end - lineStart + 1);
    EXPECT_TRUE(line == cut || line == changed || line.find(": warning: ") != std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedUnderARunningJoin,
                         testing::Combine(testing::ValuesIn(kChanges), testing::Values(0, 5, 20),
                                          testing::Values("1", "3", "15")),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).what) + "_after_" +
                                  std::to_string(std::get<1>(p.param)) + "ms_on_" + std::get<2>(p.param) + "_threads";
                         });
#endif

}  // namespace
