// A relation file over 4 GiB: positions and sizes past 32 bits must hold
// through reading, loading, joining and copying. The file is sparse: its hole
// reads as NUL bytes, one long line between R, whose rows lie in the first
// 4 GiB, and S, whose header lies before the 4 GiB mark and whose rows lie
// past it. The output goes to a named pipe that this test reads and checks
// byte by byte, so no disk space is used. It needs about 5 GB of memory and a few minutes: labelled slow, it runs
// only on request (ctest -L slow).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

TEST(HugeInput, Over4GiBIsReadJoinedAndCopiedWhole) {
  TempDir dir;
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

  // The expected output: the copy, one empty line, the joined relation.
  const std::string rest = tail + "\nresult(a, b)\n1,x\n";
  const std::uint64_t length = head.size() + hole + rest.size();
  const auto expected = [&](std::uint64_t i) -> char {
    if (i < head.size()) return head[i];
    if (i < head.size() + hole) return '\0';
    return rest[i - head.size() - hole];
  };

  // Read from the pipe while the program writes, byte by byte against the
  // expected output; on the first difference, the bytes around it.
  std::uint64_t pos = 0, line = 1;
  std::string difference;
  RunOptions options;
  options.addressSpaceLimit = std::uint64_t{8} << 30;
  options.whileRunning = [&](long) {
    const int fd = ::open(out.c_str(), O_RDONLY);  // waits for the program to open it
    if (fd < 0) {
      difference = "the output pipe could not be opened";
      return;
    }
    std::vector<char> buf(1 << 20);
    for (ssize_t n; difference.empty() && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      const std::uint64_t start = pos;
      for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k, ++pos) {
        if (pos < length && buf[k] == expected(pos)) {
          line += buf[k] == '\n';
          continue;
        }
        const std::size_t from = k - std::min<std::size_t>(k, 60);
        const std::size_t to = std::min<std::size_t>(static_cast<std::size_t>(n), k + 60);
        std::string want;
        for (std::uint64_t i = start + from; i < std::min<std::uint64_t>(start + to, length); ++i) want += expected(i);
        difference = "first difference at byte " + std::to_string(pos + 1) + ", in line " + std::to_string(line) +
                     " of the output; compared from byte " + std::to_string(start + from + 1) + " on:\n" +
                     FirstDifference(want, std::string_view(buf.data() + from, to - from));
        break;
      }
    }
    ::close(fd);
  };

  const ProgramRun r = RunProgram({RELJOIN_EXE, Utf8(in), Utf8(out)}, options);

  ASSERT_TRUE(r.started) << "error " << r.startError;
  EXPECT_EQ(difference, "");
  EXPECT_EQ(pos, length) << "bytes written";
  EXPECT_EQ(FirstDifference("", r.out), "");
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}
