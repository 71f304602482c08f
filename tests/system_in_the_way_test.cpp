// The real binary where the system stands in its way: an output pipe whose
// reader leaves, a standard output nobody reads, a limited address space, a
// file system that keeps no permission bits. POSIX.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string kSmall = "A(k, x)\n1,a\n2,b\n\nB(k, y)\n1,c\n\njoin(A, B)\n";

// A join of `rows` left rows each finding one right row, the keys in a
// scattered order.
std::string Join(int rows) {
  std::string input = "L(k, a, b)\n";
  for (int i = 0; i < rows; ++i) {
    const int k = static_cast<int>((static_cast<std::int64_t>(i) * 7919) % rows);
    input += std::to_string(k) + ",a" + std::to_string(i) + ",b\n";
  }
  input += "\nR(k, c)\n";
  for (int i = 0; i < rows; ++i) input += std::to_string(i) + ",c" + std::to_string(i) + "\n";
  return input + "\njoin(L, R)\n";
}

// `reljoin` started with standard output a pipe whose reader has gone, as
// in "reljoin IN OUT | true"; standard error into `errors`. The exit
// status, or 128 + the signal that ended it.
int RunWithOutputUnread(const std::vector<std::string>& args, const fs::path& errors) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int e = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(e, 2) < 0) ::_exit(125);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(RELJOIN_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct UnreadCase {
  const char* what;
  std::vector<std::string> args;  // {IN} and {OUT} stand for the files of the test's folder
  int status;
  const char* errors;  // standard error, with {IN} and {OUT}
};

void PrintTo(const UnreadCase& c, std::ostream* os) { *os << c.what; }

class StandardOutputUnread : public testing::TestWithParam<UnreadCase> {};

// A message that nobody reads still leaves the run's own status, not death
// by SIGPIPE.
TEST_P(StandardOutputUnread, LeavesTheRunsStatus) {
  const UnreadCase& c = GetParam();
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  WriteBytes(in, kSmall);
  const auto put = [&](std::string text) {
    for (std::size_t at; (at = text.find("{IN}")) != std::string::npos;) text.replace(at, 4, in.string());
    for (std::size_t at; (at = text.find("{OUT}")) != std::string::npos;) text.replace(at, 5, out.string());
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(put(a));

  EXPECT_EQ(RunWithOutputUnread(args, dir / "errors"), c.status);
  EXPECT_EQ(ReadBytes(dir / "errors"), put(c.errors));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StandardOutputUnread,
    testing::Values(
        UnreadCase{"input_missing", {"{IN}.missing", "{OUT}"}, 1, "reljoin: {IN}.missing: No such file or directory\n"},
        UnreadCase{"arguments_missing",
                   {"IN"},
                   1,
                   "usage: reljoin IN OUT\n"
                   "Joins the relations that the join lines of IN list, from left to right, and writes "
                   "OUT: a copy of IN, an empty line and the joined relation under the name result.\n"
                   "reljoin " RELJOIN_VERSION "\n"},
        UnreadCase{"output_to_it", {"{IN}", "/dev/stdout"}, 1, "reljoin: /dev/stdout: writing failed: Broken pipe\n"},
        UnreadCase{"nothing_to_say", {"{IN}", "{OUT}"}, 0, ""}),
    [](const auto& p) { return std::string(p.param.what); });

// An output pipe whose reader leaves after a few bytes: the run fails as any
// output that cannot be written, instead of ending by SIGPIPE.
TEST(OutputPipe, ReaderThatLeavesFailsTheRun) {
  TempDir dir;
  const fs::path in = dir / "in.txt", fifo = dir / "out.fifo";
  WriteBytes(in, Join(100000));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char some[100];
    if (fd >= 0 && ::read(fd, some, sizeof some) < 0) std::abort();
    if (fd >= 0) ::close(fd);
  });
  const ProgramRun r = RunProgram({RELJOIN_EXE, in.string(), fifo.string()});
  reader.join();

  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "File creating error!\n");
  EXPECT_EQ(r.err, "reljoin: " + fifo.string() + ": writing failed: Broken pipe\n");
}

// The least address space, in steps of 4 MiB, in which one thread joins `in`.
std::uint64_t LeastAddressSpace(const fs::path& in, const fs::path& out) {
  ::setenv("RELJOIN_THREADS", "1", 1);
  std::uint64_t fails = 0, works = std::uint64_t{4} << 30;
  constexpr std::uint64_t kStep = std::uint64_t{4} << 20;
  while (works - fails > kStep) {
    const std::uint64_t mid = (fails + works) / 2 / kStep * kStep;
    const ProgramRun r = RunProgram({RELJOIN_EXE, in.string(), out.string()}, {.addressSpaceLimit = mid});
    (r.status == 0 ? works : fails) = mid;
  }
  ::unsetenv("RELJOIN_THREADS");
  return works;
}

// What fits on one thread fits on as many as the machine has: the threads
// started besides do not take the address space the run needs.
TEST(AddressSpace, RunThatFitsOnOneThreadFitsOnAll) {
  if (support_detail::kAddressSanitizer)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  WriteBytes(in, Join(1000000));
  ASSERT_EQ(RunProgram({RELJOIN_EXE, in.string(), out.string()}).status, 0);
  const std::string expected = ReadBytes(out);
  fs::remove(out);
  const std::uint64_t one = LeastAddressSpace(in, out);

  const ProgramRun r = RunProgram({RELJOIN_EXE, in.string(), out.string()}, {.addressSpaceLimit = one / 2 * 3});

  EXPECT_EQ(r.status, 0) << "one thread needs " << (one >> 20) << " MiB; " << r.out << r.err;
  EXPECT_EQ(FirstDifference(expected, ReadBytes(out)), "");
}

// A FAT file system through FUSE (fusefat on an image made by mkfs.vfat),
// mounted while this lives; empty() when it cannot be here.
class FatFolder {
 public:
  explicit FatFolder(const fs::path& under) : image_(under / "fat.img"), mount_(under / "fat") {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) return;
    fs::create_directory(mount_);
    const std::string image = image_.string(), mount = mount_.string();
    if (std::system(("truncate -s 32M '" + image + "' && mkfs.vfat '" + image + "' >/dev/null 2>&1").c_str()) != 0)
      return;
    mounted_ = std::system(("fusefat -o rw+ '" + image + "' '" + mount + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~FatFolder() {
    if (!mounted_) return;
    // The files of a program just ended are let go of a moment later: until
    // then the folder is busy.
    const std::string unmount = "fusermount -u '" + mount_.string() + "' 2>/dev/null";
    for (int attempt = 0; std::system(unmount.c_str()) != 0; ++attempt) {
      if (attempt == 100) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  FatFolder(const FatFolder&) = delete;
  FatFolder& operator=(const FatFolder&) = delete;
  bool empty() const { return !mounted_; }
  const fs::path& path() const { return mount_; }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
};

// Where the file system keeps no permission bits (fchmod: ENOSYS), the
// output is written all the same: new, and in place of an old one.
TEST(FileSystemWithoutModes, TakesTheOutput) {
  TempDir dir;
  WriteBytes(dir / "in.txt", kSmall);
  ASSERT_EQ(RunProgram({RELJOIN_EXE, (dir / "in.txt").string(), (dir / "out.txt").string()}).status, 0);
  const std::string expected = ReadBytes(dir / "out.txt");
  const FatFolder fat(dir.path());
  if (fat.empty()) GTEST_SKIP() << "no FAT file system can be mounted here (fusefat, mkfs.vfat, /dev/fuse, root)";
  const fs::path in = fat.path() / "in.txt", out = fat.path() / "out.txt";
  WriteBytes(in, kSmall);

  for (const char* when : {"new", "replacing"}) {
    SCOPED_TRACE(when);
    // fusefat now and then refuses a write of a file just made with EPERM
    // (about one run in seven under the sanitizers, never when traced); the
    // run then fails safely, and is tried again. Modes are what is tested.
    ProgramRun r = RunProgram({RELJOIN_EXE, in.string(), out.string()});
    for (int again = 0; again < 3 && r.err.find("writing failed: Operation not permitted") != std::string::npos;
         ++again)
      r = RunProgram({RELJOIN_EXE, in.string(), out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(FirstDifference(expected, ReadBytes(out)), "");
    EXPECT_EQ(Listing(fat.path()), (std::set<std::string>{"in.txt", "out.txt"}));
  }
}

// Where the file system makes no unnamed files (FAT), the output is written
// first under a temporary name; a signal that ends the run while it is being
// written removes it, whichever signal: the folder keeps the old output and
// nothing beside it.
class NamedTemporaryFile : public testing::TestWithParam<int> {};

TEST_P(NamedTemporaryFile, IsRemovedOnTheSignal) {
  const int sig = GetParam();
  // SIGQUIT dumps core by default: the program leaves none (it inherits ours).
  const rlimit noCore{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
  TempDir dir;
  const FatFolder fat(dir.path());
  if (fat.empty()) GTEST_SKIP() << "no FAT file system can be mounted here (fusefat, mkfs.vfat, /dev/fuse, root)";
  const fs::path in = fat.path() / "in.txt", out = fat.path() / "out.txt";
  // Every row of R meets every row of S: a few megabytes of output.
  std::string input = "R(k, a)\n";
  for (int i = 0; i < 700; ++i) input += "1,a" + std::to_string(i) + "\n";
  input += "\nS(k, b)\n";
  for (int i = 0; i < 700; ++i) input += "1,b" + std::to_string(i) + "\n";
  WriteBytes(in, input + "\njoin(R, S)\n");
  const auto writing = [&fat] {
    for (const auto& e : fs::directory_iterator(fat.path()))
      if (e.path().filename().string().rfind(".out.txt.", 0) == 0 && e.file_size() > 0) return true;
    return false;
  };
  // A run that ends before the signal interrupts nothing: another is tried.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    WriteBytes(out, "old output\n");
    bool seen = false;
    RunOptions options;
    options.whileRunning = [&](long pid) {
      for (int i = 0; i < 20000 && !seen; ++i) {
        seen = writing();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::kill(static_cast<pid_t>(pid), sig);
    };
    const ProgramRun r = RunProgram({RELJOIN_EXE, in.string(), out.string()}, options);
    // No temporary name is left. (fusefat now and then shows stray entries
    // of its own, such as "~3", after a long name is removed; they are not
    // the program's.)
    const std::set<std::string> names = Listing(fat.path());
    EXPECT_TRUE(names.contains("in.txt") && names.contains("out.txt"));
    for (const std::string& name : names) EXPECT_NE(name.rfind(".out.txt.", 0), 0u) << name;
    if (r.signal == 0 && r.status == 0) continue;
    EXPECT_TRUE(seen);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(FirstDifference("old output\n", ReadBytes(out)), "");
    return;
  }
  GTEST_SKIP() << "every run ended before its signal";
}

INSTANTIATE_TEST_SUITE_P(Signals, NamedTemporaryFile, testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM));

}  // namespace
