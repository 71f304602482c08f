// The real binary on hostile and extreme inputs, under file size and memory
// limits, and interrupted by signals: it must finish with the right message
// and status, and the output path must hold the complete new output or what
// it held before, with nothing left beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "test_util.h"
#include "vart_kimenet.h"

namespace fs = std::filesystem;

namespace {

#ifdef RELJOIN_SANITIZED
// AddressSanitizer reserves terabytes of address space, so an address space
// limit cannot be set, and it reports a failed allocation instead of throwing.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Korlat {
  rlim_t fajlMeret = RLIM_INFINITY;  // bytes one file may grow to
  rlim_t memoria = RLIM_INFINITY;    // address space, ignored under sanitizers
};

struct Vege {
  bool jelzett = false;  // ended by a signal
  int kod = -1;          // exit status, or the signal
  std::string uzenet;    // what it wrote to standard output
};

// Runs `reljoin be ki` under the limits; `kozben` runs while it does.
Vege Indit(const fs::path& be, const fs::path& ki, Korlat k = {},
           const std::function<void(pid_t)>& kozben = nullptr) {
  int cso[2];
  if (::pipe(cso) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(cso[1], 1);
    ::close(cso[0]);
    ::close(cso[1]);
    rlimit f{k.fajlMeret, k.fajlMeret};
    ::setrlimit(RLIMIT_FSIZE, &f);
    if (!kSanitized && k.memoria != RLIM_INFINITY) {
      rlimit m{k.memoria, k.memoria};
      ::setrlimit(RLIMIT_AS, &m);
    }
    ::execl(RELJOIN_EXE, "reljoin", be.c_str(), ki.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(cso[1]);
  if (kozben) kozben(pid);
  Vege v;
  char buf[4096];
  for (ssize_t n; (n = ::read(cso[0], buf, sizeof buf)) > 0;) v.uzenet.append(buf, static_cast<std::size_t>(n));
  ::close(cso[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  v.jelzett = WIFSIGNALED(st);
  v.kod = v.jelzett ? WTERMSIG(st) : WEXITSTATUS(st);
  return v;
}

std::string Olvas(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s(fs::is_regular_file(p) ? fs::file_size(p) : 0, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

void Ir(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class Mappas : public testing::Test {
 protected:
  void SetUp() override {
    std::string nev = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : nev)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("reljoin_hostile_" + std::to_string(::getpid()) + "_" + nev);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    be_ = dir_ / "in.txt";
    ki_ = dir_ / "out.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The folder holds the relation file and, when `kimenet`, the output only.
  void CsakEzek(bool kimenet) {
    std::vector<std::string> nevek;
    for (const auto& e : fs::directory_iterator(dir_)) nevek.push_back(e.path().filename().string());
    std::sort(nevek.begin(), nevek.end());
    const std::vector<std::string> vart =
        kimenet ? std::vector<std::string>{"in.txt", "out.txt"} : std::vector<std::string>{"in.txt"};
    EXPECT_EQ(nevek, vart);
  }

  fs::path dir_, be_, ki_;
};

// Name and number; appended step by step (GCC 12 warns wrongly on "x" + string).
std::string Nev(const char* elo, int i, const char* utana = "") {
  std::string s = elo;
  s += std::to_string(i);
  s += utana;
  return s;
}

// A many-to-many join: every row of R meets every row of S.
std::string SokSok(int bal, int jobb) {
  std::string s = "R(k, a)\n";
  for (int i = 0; i < bal; ++i) s += Nev("1, a", i, "\n");
  s += "\nS(k, b)\n";
  for (int j = 0; j < jobb; ++j) s += Nev("1, b", j, "\n");
  return s + "\njoin(R, S)\n";
}

// ---------------------------------------------------------------- hostile inputs

struct Bemenet {
  const char* mit;
  std::function<std::string()> keszit;
  long oszlopok;  // of the result; -1 when the input is random
  long sorok;
};

void PrintTo(const Bemenet& b, std::ostream* os) { *os << b.mit; }

class HostileInput : public Mappas, public testing::WithParamInterface<Bemenet> {};

TEST_P(HostileInput, GivesTheWholeOutput) {
  const Bemenet& b = GetParam();
  const std::string bemenet = b.keszit();
  Ir(be_, bemenet);
  const Vege v = Indit(be_, ki_);
  ASSERT_FALSE(v.jelzett) << "signal " << v.kod;
  EXPECT_EQ(v.kod, 0);
  EXPECT_EQ(v.uzenet, "");
  const Relacio db = Betoltve(bemenet);
  const egyrel e = db.Join();
  if (b.oszlopok >= 0) {
    EXPECT_EQ(static_cast<long>(e.columns.size()), b.oszlopok);
    EXPECT_EQ(static_cast<long>(e.rows.size()), b.sorok);
  }
  const std::string kapott = Olvas(ki_);
  EXPECT_TRUE(kapott == VartKimenet(bemenet, e)) << "the output differs; " << kapott.size() << " bytes";
  EXPECT_EQ(Olvas(be_), bemenet);
  CsakEzek(true);
}

std::string Lista(const std::string& elotte, int n, const std::function<std::string(int)>& nev) {
  std::string s = elotte + "join(";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + nev(i);
  return s + ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInput,
    testing::Values(
        Bemenet{"one value line of 100 MB",
                [] { return "R(a)\n" + std::string(100 << 20, 'v') + "\n\njoin(R)\n"; }, 1, 1},
        Bemenet{"one line of 100 MB without a line end",
                [] { return std::string(100 << 20, 'x'); }, 0, 0},
        Bemenet{"a header line of 16 MB joined with itself",
                [] {
                  std::string s = "R(";
                  s.append(16 << 20, 'n');
                  return s + ")\n1\n\njoin(R, R)\n";
                },
                1, 1},
        Bemenet{"a tuple line of a million commas",
                [] { return "R(a, b)\n" + std::string(1000000, ',') + "\n\nS(b, c)\n, z\n\njoin(R, S)\n"; }, 3, 1},
        Bemenet{"a header of 10,000 repeated names joined with itself",
                [] {
                  std::string s = "R(a";
                  for (int i = 1; i < 10000; ++i) s += ", a";
                  s += ")\n1";
                  for (int i = 1; i < 10000; ++i) s += ",1";
                  return s + "\n\njoin(R, R)\n";
                },
                1, 1},
        Bemenet{"100,000 relations",
                [] {
                  std::string s;
                  for (int i = 0; i < 100000; ++i) s += Nev("R", i, "(a)\n") + Nev("", i % 10, "\n\n");
                  return s + "join(R99999, Missing, R9)\n";
                },
                1, 1},
        Bemenet{"a join list of 10,000 names",
                [] {
                  return Lista("R(a)\n1\n2\n\nS(a, b)\n1, x\n2, y\n1, z\n\n", 10000, [](int i) {
                    return i % 3 == 0 ? std::string("R") : i % 3 == 1 ? std::string("S") : Nev("M", i);
                  });
                },
                2, 3},
        Bemenet{"a join list of 1,000 relations that each add a column",
                [] {
                  std::string s;
                  for (int i = 0; i < 1000; ++i) s += Nev("C", i) + Nev("(c", i, ")\nv\n\n");
                  return Lista(s, 1000, [](int i) { return Nev("C", i); });
                },
                1000, 1},
        Bemenet{"1 MB of random bytes",
                [] {
                  std::mt19937 g(7);
                  std::string s(1 << 20, '\0');
                  for (char& c : s) c = static_cast<char>(g());
                  return s;
                },
                -1, -1},
        Bemenet{"random lines over a small alphabet",
                [] {
                  std::mt19937 g(11);
                  const char abc[] = "RS(),\n\n ajoin";
                  std::string s(1 << 20, '\0');
                  for (char& c : s) c = abc[g() % (sizeof abc - 1)];
                  return s;
                },
                -1, -1},
        Bemenet{"NUL bytes in names and values",
                [] {
                  static constexpr char s[] = "R(a\0)\n\0\n\0\0\n\nS(a\0, b)\n\0, 2\n\0\0, 3\n\njoin(R, S)\n";
                  return std::string(s, sizeof s - 1);
                },
                2, 2}));

// ---------------------------------------------------------------- limits

struct Korlatos {
  const char* mit;
  int bal, jobb;       // rows of the many-to-many join
  Korlat korlat;
  bool regi;           // an old output exists
};

void PrintTo(const Korlatos& k, std::ostream* os) { *os << k.mit; }

class LimitedOutput : public Mappas, public testing::WithParamInterface<Korlatos> {};

// Past the file size limit a write fails with EFBIG like on a full disk; the
// process is not killed by SIGXFSZ and leaves no partial file.
TEST_P(LimitedOutput, FailsCleanly) {
  const Korlatos& k = GetParam();
  Ir(be_, SokSok(k.bal, k.jobb));
  if (k.regi) Ir(ki_, "old output\n");
  const Vege v = Indit(be_, ki_, k.korlat);
  ASSERT_FALSE(v.jelzett) << "signal " << v.kod;
  EXPECT_EQ(v.kod, 1);
  EXPECT_EQ(v.uzenet, "File creating error!\n");
  if (k.regi) {
    EXPECT_TRUE(Olvas(ki_) == "old output\n");
  }
  CsakEzek(k.regi);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitedOutput,
    testing::Values(
        Korlatos{"result over the file size limit, no old output", 1000, 1000, {1 << 20}, false},
        Korlatos{"result over the file size limit, old output kept", 1000, 1000, {1 << 20}, true},
        Korlatos{"copy alone over the file size limit", 100000, 0, {1 << 18}, true},
        // 400 million rows, about 6 GB: far more than memory would hold as rows.
        Korlatos{"a result of several GB, small file and memory limits", 20000, 20000, {64 << 20, 512 << 20}, true}));

TEST_F(Mappas, FullDeviceFailsTheWrite) {
  Ir(be_, SokSok(10, 10));
  const Vege v = Indit(be_, "/dev/full");
  EXPECT_EQ(v.kod, 1);
  EXPECT_EQ(v.uzenet, "File creating error!\n");
  CsakEzek(false);
}

// A result far larger than the memory limit streams to the file whole.
TEST_F(Mappas, ResultLargerThanMemoryStreamsToTheFile) {
  if (kSanitized) GTEST_SKIP() << "no address space limit under sanitizers";
  const int n = 6000;  // 36 million rows, about 550 MB; as rows in memory, about 2 GB
  Ir(be_, SokSok(n, n));
  const Vege v = Indit(be_, ki_, {RLIM_INFINITY, 256 << 20});
  ASSERT_FALSE(v.jelzett) << "signal " << v.kod;
  ASSERT_EQ(v.kod, 0) << v.uzenet;
  std::uintmax_t vart = SokSok(n, n).size() + std::string("\nresult(k, a, b)\n").size();
  std::uintmax_t szamjegyek = 0;
  for (int i = 0; i < n; ++i) szamjegyek += std::to_string(i).size();
  vart += static_cast<std::uintmax_t>(n) * n * std::string("1,a,b\n").size() + 2 * n * szamjegyek;
  EXPECT_EQ(fs::file_size(ki_), vart);
  std::ifstream f(ki_, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(vart - 24));
  std::string vege(24, '\0');
  f.read(vege.data(), 24);
  EXPECT_EQ(vege.substr(vege.find('\n') + 1), "1,a5999,b5999\n");
  CsakEzek(true);
}

// ---------------------------------------------------------------- interruption

class Interrupted : public Mappas, public testing::WithParamInterface<int> {};

// A signal in the middle of writing leaves the old output and no temporary file.
TEST_P(Interrupted, LeavesTheOldOutputAndNoTemporaryFile) {
  const int jel = GetParam();
  Ir(be_, SokSok(20000, 20000));
  Ir(ki_, "old output\n");
  bool irt = false;
  // The file size limit only keeps a run that was not interrupted from filling the disk.
  const Vege v = Indit(be_, ki_, {256 << 20}, [&](pid_t pid) {
    // Wait (boundedly) until the temporary file is there and growing.
    for (int i = 0; i < 60000 && !irt; ++i) {
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind(".out.txt.", 0) == 0 && e.is_regular_file() && e.file_size() > 0)
          irt = true;
      if (!irt) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, jel);
  });
  ASSERT_TRUE(irt) << "the run never started writing";
  EXPECT_TRUE(v.jelzett);
  EXPECT_EQ(v.kod, jel);
  EXPECT_EQ(v.uzenet, "");
  EXPECT_EQ(Olvas(ki_), "old output\n");
  CsakEzek(true);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

}  // namespace
