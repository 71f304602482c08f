// The real binary on pipes and devices, as relation file and as output, and
// running out of memory.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace {

using namespace e2e;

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
  // Indexing two million distinct rows for a chain of self joins needs far
  // more than the 40 MB address space that the run gets (a single self join
  // is joined in partitions there instead); the small relation file shows
  // that the limit alone does not stop the program.
  TempDir t;
  std::string big = "R(a)\n";
  big.reserve(17000000);
  for (int i = 0; i < 2000000; ++i) big += std::to_string(i) + "\n";
  big += "\njoin(R, R, R)\n";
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

}  // namespace
