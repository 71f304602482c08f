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
  const fs::path be = dir / "in.txt", ki = dir / "out.pipe";

  const std::string eleje = "R(a)\n1\n2\n\n";
  const std::string vege = "\n\nS(a, b)\n1, x\n2, y\n\nU(a)\n1\n\njoin(R, S, U)\n";
  const std::uint64_t lyuk = (std::uint64_t{1} << 32) - 5 - eleje.size();  // S's rows start past 4 GiB
  {
    const int fd = ::open(be.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, eleje.data(), eleje.size()), static_cast<ssize_t>(eleje.size()));
    ASSERT_EQ(::lseek(fd, static_cast<off_t>(eleje.size() + lyuk), SEEK_SET), static_cast<off_t>(eleje.size() + lyuk));
    ASSERT_EQ(::write(fd, vege.data(), vege.size()), static_cast<ssize_t>(vege.size()));
    ::close(fd);
  }
  ASSERT_EQ(::mkfifo(ki.c_str(), 0600), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
#ifndef RELJOIN_SANITIZED
    rlimit m{std::uint64_t{8} << 30, std::uint64_t{8} << 30};
    ::setrlimit(RLIMIT_AS, &m);
#endif
    ::execl(RELJOIN_EXE, "reljoin", be.c_str(), ki.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The expected output: the copy, one empty line, the joined relation.
  const std::string farok = vege + "\nresult(a, b)\n1,x\n";
  const std::uint64_t hossz = eleje.size() + lyuk + farok.size();
  const auto vart = [&](std::uint64_t i) -> char {
    if (i < eleje.size()) return eleje[i];
    if (i < eleje.size() + lyuk) return '\0';
    return farok[i - eleje.size() - lyuk];
  };
  const int fd = ::open(ki.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> buf(1 << 20);
  std::uint64_t hol = 0, elteres = hossz + 1;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    for (ssize_t k = 0; k < n && elteres > hossz; ++k, ++hol)
      if (hol >= hossz || buf[static_cast<std::size_t>(k)] != vart(hol)) elteres = hol;
    if (elteres <= hossz) break;
  }
  ::close(fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  fs::remove_all(dir);
  EXPECT_EQ(elteres, hossz + 1) << "first difference at byte " << elteres;
  EXPECT_EQ(hol, hossz);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
