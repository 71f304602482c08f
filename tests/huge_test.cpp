// A relation file over 4 GiB: positions and sizes past 32 bits must hold
// through reading, loading, joining and copying. The file is sparse: its hole
// reads as NUL bytes, one long line between R, whose rows lie in the first
// 4 GiB, and S, whose header lies before the 4 GiB mark and whose rows lie
// past it. The output goes to a named pipe that this test reads and checks
// byte by byte, so no disk space is used. It needs about 5 GB of memory and a few minutes: labelled slow, it runs
// only on request (ctest -L slow).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(HugeInput, Over4GiBIsReadJoinedAndCopiedWhole) {
  const fs::path dir = fs::temp_directory_path() / ("reljoin_huge_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path in = dir / "in.txt", out = dir / "out.pipe";

  const std::string head = "R(a)\n1\n2\n\n";
  const std::string tail = "\n\nS(a, b)\n1, x\n2, y\n\nU(a)\n1\n\njoin(R, S, U)\n";
  const std::uint64_t hole = (std::uint64_t{1} << 32) - 5 - head.size();  // S's rows start past 4 GiB
  {
    const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(head.size() + hole), SEEK_SET), static_cast<off_t>(head.size() + hole));
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
#ifndef RELJOIN_SANITIZED
    rlimit m{std::uint64_t{8} << 30, std::uint64_t{8} << 30};
    ::setrlimit(RLIMIT_AS, &m);
#endif
    ::execl(RELJOIN_EXE, "reljoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The expected output: the copy, one empty line, the joined relation.
  const std::string rest = tail + "\nresult(a, b)\n1,x\n";
  const std::uint64_t length = head.size() + hole + rest.size();
  const auto expected = [&](std::uint64_t i) -> char {
    if (i < head.size()) return head[i];
    if (i < head.size() + hole) return '\0';
    return rest[i - head.size() - hole];
  };
  const int fd = ::open(out.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(1 << 20);
  std::uint64_t pos = 0, mismatchAt = length + 1;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    for (ssize_t k = 0; k < n && mismatchAt > length; ++k, ++pos)
      if (pos >= length || buf[static_cast<std::size_t>(k)] != expected(pos)) mismatchAt = pos;
    if (mismatchAt <= length) break;
  }
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  fs::remove_all(dir);
  EXPECT_EQ(mismatchAt, length + 1) << "first difference at byte " << mismatchAt;
  EXPECT_EQ(pos, length);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
