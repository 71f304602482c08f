// The real binary on hostile and extreme inputs, under file size and memory
// limits, and interrupted by signals: it must finish with the right message
// and status, and the output path must hold the complete new output or what
// it held before, with nothing left beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/ptrace.h>
#include <sys/syscall.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "expected_output.h"
#include "reference_join.h"
#include "relation_builders.h"
#include "support.h"
#include "traced_run.h"

namespace fs = std::filesystem;

namespace {

#ifdef RELJOIN_SANITIZED
// AddressSanitizer reserves terabytes of address space, so an address space
// limit cannot be set, and it reports a failed allocation instead of throwing.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Limits for one run; 0: none. SIGXFSZ stays at its default action: the
// program itself must keep a write past the file size limit from ending it.
struct Limits {
  std::uint64_t fileSize = 0;  // bytes one file may grow to
  std::uint64_t memory = 0;    // address space, left out under sanitizers
};

// Runs `reljoin in out` under the limits; `meanwhile` runs while it does.
ProgramRun Reljoin(const fs::path& in, const fs::path& out, Limits k = {},
                   const std::function<void(long pid)>& meanwhile = nullptr) {
  RunOptions options;
  options.fileSizeLimit = k.fileSize;
  options.addressSpaceLimit = k.memory;
  options.whileRunning = meanwhile;
  ProgramRun r = RunProgram({RELJOIN_EXE, Utf8(in), Utf8(out)}, options);
  if (!r.started) ADD_FAILURE() << "could not start " << RELJOIN_EXE << " (error " << r.startError << ")";
  return r;
}

class HostileFolder : public testing::Test {
 protected:
  // The folder holds the relation file and, when `output`, the output only.
  void ExpectFolderHolds(bool output) {
    const std::set<std::string> expected =
        output ? std::set<std::string>{"in.txt", "out.txt"} : std::set<std::string>{"in.txt"};
    EXPECT_EQ(dir_.Names(), expected);
  }

  TempDir dir_;
  fs::path in_ = dir_ / "in.txt", out_ = dir_ / "out.txt";
};

// Name and number; appended step by step (GCC 12 warns wrongly on "x" + string).
std::string Numbered(const char* prefix, int i, const char* suffix = "") {
  std::string s = prefix;
  s += std::to_string(i);
  s += suffix;
  return s;
}

// A many-to-many join: every row of R meets every row of S.
std::string ManyToMany(int left, int right) {
  std::string s = "R(k, a)\n";
  for (int i = 0; i < left; ++i) s += Numbered("1, a", i, "\n");
  s += "\nS(k, b)\n";
  for (int j = 0; j < right; ++j) s += Numbered("1, b", j, "\n");
  return s + "\njoin(R, S)\n";
}

// ---------------------------------------------------------------- hostile inputs

struct HostileCase {
  const char* what;
  std::function<std::string()> make;
  // The joined relation as written after the copy ("result(...)" and its
  // rows); null: the simple reference join of the relations as loaded.
  std::function<std::string()> result = nullptr;
};

void PrintTo(const HostileCase& b, std::ostream* os) { *os << b.what; }

class HostileInput : public HostileFolder, public testing::WithParamInterface<HostileCase> {};

// The output file that the input should give, made without the program's join.
std::string ExpectedFor(const HostileCase& b, const std::string& input) {
  if (b.result) return ExpectedCopy(input) + b.result();
  std::vector<reference::NamedRelation> relations;
  const Relacio db = LoadedFrom(input);
  for (const egyrel& r : db.relations)
    relations.emplace_back(r.name, reference::SimpleRelation{r.columns, AsTable(r.rows)});
  const reference::SimpleRelation e = reference::SimpleChain(relations, db.joinList);
  return ExpectedOutput(input, e.columns, e.rows);
}

TEST_P(HostileInput, GivesTheWholeOutput) {
  const HostileCase& b = GetParam();
  const std::string input = b.make();
  WriteBytes(in_, input);
  const ProgramRun v = Reljoin(in_, out_);
  ASSERT_EQ(v.signal, 0);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(FirstDifference("", v.out), "");
  EXPECT_EQ(FirstDifference(ExpectedFor(b, input), ReadBytes(out_)), "");
  EXPECT_EQ(FirstDifference(input, ReadBytes(in_)), "");
  ExpectFolderHolds(true);
}

std::string JoinLineOf(const std::string& before, int n, const std::function<std::string(int)>& name) {
  std::string s = before + "join(";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + name(i);
  return s + ")\n";
}

// "result(c0, ..., c<n-1>)" and one row of n values v.
std::string OneRowOfColumns(int n) {
  std::string s = "result(";
  for (int i = 0; i < n; ++i) s += (i ? ", " : "") + Numbered("c", i);
  s += ")\nv";
  for (int i = 1; i < n; ++i) s += ",v";
  return s + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileInput,
    testing::Values(
        HostileCase{"one value line of 100 MB", [] { return "R(a)\n" + std::string(100 << 20, 'v') + "\n\njoin(R)\n"; },
                    [] { return "result(a)\n" + std::string(100 << 20, 'v') + "\n"; }},
        HostileCase{"one line of 100 MB without a line end", [] { return std::string(100 << 20, 'x'); },
                    [] { return std::string("result()\n"); }},
        HostileCase{"a header line of 16 MB joined with itself",
                    [] {
                      std::string s = "R(";
                      s.append(16 << 20, 'n');
                      return s + ")\n1\n\njoin(R, R)\n";
                    },
                    [] { return "result(" + std::string(16 << 20, 'n') + ")\n1\n"; }},
        HostileCase{"a tuple line of a million commas",
                    [] { return "R(a, b)\n" + std::string(1000000, ',') + "\n\nS(b, c)\n, z\n\njoin(R, S)\n"; },
                    // A million empty values, the last a b that equals S's empty b, then S's c.
                    [] { return "result(a, b, c)\n" + std::string(1000000, ',') + "z\n"; }},
        HostileCase{"a header of 10,000 repeated names joined with itself",
                    [] {
                      std::string s = "R(a";
                      for (int i = 1; i < 10000; ++i) s += ", a";
                      s += ")\n1";
                      for (int i = 1; i < 10000; ++i) s += ",1";
                      return s + "\n\njoin(R, R)\n";
                    },
                    [] { return std::string("result(a)\n1\n"); }},
        HostileCase{"100,000 relations",
                    [] {
                      std::string s;
                      for (int i = 0; i < 100000; ++i) s += Numbered("R", i, "(a)\n") + Numbered("", i % 10, "\n\n");
                      return s + "join(R99999, Missing, R9)\n";
                    },
                    [] { return std::string("result(a)\n9\n"); }},
        HostileCase{"a join list of 10,000 names",
                    [] {
                      return JoinLineOf("R(a)\n1\n2\n\nS(a, b)\n1, x\n2, y\n1, z\n\n", 10000, [](int i) {
                        return i % 3 == 0 ? std::string("R") : i % 3 == 1 ? std::string("S") : Numbered("M", i);
                      });
                    },
                    [] { return std::string("result(a, b)\n1,x\n1,z\n2,y\n"); }},
        HostileCase{"a join list of 1,000 relations that each add a column",
                    [] {
                      std::string s;
                      for (int i = 0; i < 1000; ++i) s += Numbered("C", i) + Numbered("(c", i, ")\nv\n\n");
                      return JoinLineOf(s, 1000, [](int i) { return Numbered("C", i); });
                    },
                    [] { return OneRowOfColumns(1000); }},
        HostileCase{"1 MB of random bytes",
                    [] {
                      std::mt19937 g(7);
                      std::string s(1 << 20, '\0');
                      for (char& c : s) c = static_cast<char>(g());
                      return s;
                    }},
        HostileCase{"random lines over a small alphabet",
                    [] {
                      std::mt19937 g(11);
                      const char abc[] = "RS(),\n\n ajoin";
                      std::string s(1 << 20, '\0');
                      for (char& c : s) c = abc[g() % (sizeof abc - 1)];
                      return s;
                    }},
        HostileCase{"NUL bytes in names and values", [] {
                      static constexpr char s[] = "R(a\0)\n\0\n\0\0\n\nS(a\0, b)\n\0, 2\n\0\0, 3\n\njoin(R, S)\n";
                      return std::string(s, sizeof s - 1);
                    }}));

// ---------------------------------------------------------------- limits

struct LimitedCase {
  const char* what;
  int left, right;  // rows of the many-to-many join
  Limits limits;
  bool old;  // an old output exists
};

void PrintTo(const LimitedCase& k, std::ostream* os) { *os << k.what; }

class LimitedOutput : public HostileFolder, public testing::WithParamInterface<LimitedCase> {};

// Past the file size limit a write fails with EFBIG like on a full disk; the
// process is not killed by SIGXFSZ and leaves no partial file.
TEST_P(LimitedOutput, FailsCleanly) {
  const LimitedCase& k = GetParam();
  WriteBytes(in_, ManyToMany(k.left, k.right));
  if (k.old) WriteBytes(out_, "old output\n");
  const ProgramRun v = Reljoin(in_, out_, k.limits);
  ASSERT_EQ(v.signal, 0);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(FirstDifference("File creating error!\n", v.out), "");
  if (k.old) {
    EXPECT_EQ(FirstDifference("old output\n", ReadBytes(out_)), "");
  }
  ExpectFolderHolds(k.old);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitedOutput,
    testing::Values(
        LimitedCase{"result over the file size limit, no old output", 1000, 1000, {1 << 20}, false},
        LimitedCase{"result over the file size limit, old output kept", 1000, 1000, {1 << 20}, true},
        LimitedCase{"copy alone over the file size limit", 100000, 0, {1 << 18}, true},
        // 400 million rows, about 6 GB: far more than memory would hold as rows.
        LimitedCase{
            "a result of several GB, small file and memory limits", 20000, 20000, {64 << 20, 512 << 20}, true}));

TEST_F(HostileFolder, FullDeviceFailsTheWrite) {
  WriteBytes(in_, ManyToMany(10, 10));
  const ProgramRun v = Reljoin(in_, "/dev/full");
  EXPECT_EQ(v.signal, 0);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(FirstDifference("File creating error!\n", v.out), "");
  ExpectFolderHolds(false);
}

// A result far larger than the memory limit streams to the file whole.
TEST_F(HostileFolder, ResultLargerThanMemoryStreamsToTheFile) {
  if (kSanitized) GTEST_SKIP() << "no address space limit under sanitizers";
  const int n = 6000;  // 36 million rows, about 550 MB; as rows in memory, about 2 GB
  WriteBytes(in_, ManyToMany(n, n));
  const ProgramRun v = Reljoin(in_, out_, {.memory = 256 << 20});
  ASSERT_EQ(v.signal, 0);
  ASSERT_EQ(v.status, 0) << v.out;
  std::uintmax_t expected = ManyToMany(n, n).size() + std::string("\nresult(k, a, b)\n").size();
  std::uintmax_t digits = 0;
  for (int i = 0; i < n; ++i) digits += std::to_string(i).size();
  expected += static_cast<std::uintmax_t>(n) * n * std::string("1,a,b\n").size() + 2 * n * digits;
  EXPECT_EQ(fs::file_size(out_), expected);
  std::ifstream f(out_, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(expected - 24));
  std::string end(24, '\0');
  f.read(end.data(), 24);
  EXPECT_EQ(end.substr(end.find('\n') + 1), "1,a5999,b5999\n");
  ExpectFolderHolds(true);
}

// ---------------------------------------------------------------- interruption

// SIGQUIT and SIGXCPU dump core by default: the programs we start leave no
// core file, whatever the machine's limit says (they inherit ours).
bool NoCoreFiles() {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return false;
  core.rlim_cur = 0;
  return ::setrlimit(RLIMIT_CORE, &core) == 0;
}

// Whether the program has begun to write its output: a temporary file in
// the folder holds bytes, named or (on Linux) unnamed and seen through the
// program's descriptors.
bool WritingOutput(long pid, const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".out.txt.", 0) == 0 && e.is_regular_file() && e.file_size() > 0)
      return true;
#ifdef __linux__
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(e.path(), unreadable);
    // An unnamed file shows as "#<number> (deleted)" in its folder.
    if (unreadable || target.parent_path() != dir || target.filename().string().rfind('#', 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return true;
  }
#endif
  return false;
}

class Interrupted : public HostileFolder, public testing::WithParamInterface<int> {};

// A signal in the middle of writing leaves the old output and no temporary file.
TEST_P(Interrupted, LeavesTheOldOutputAndNoTemporaryFile) {
  const int sig = GetParam();
  ASSERT_TRUE(NoCoreFiles());
  // 16 million rows, about 250 MB: a run of a second or so, and no more. (With
  // an endless result under a file size limit, a signaller that a busy
  // machine kept waiting came after the limit had ended the run with "File
  // creating error!".)
  const std::string input = ManyToMany(4000, 4000);
  WriteBytes(in_, input);
  // A signal that comes only after the run has finished interrupts nothing:
  // the output is whole, and another run is tried.
  for (int attempt = 1;; ++attempt) {
    WriteBytes(out_, "old output\n");
    bool writing = false;
    const ProgramRun v = Reljoin(in_, out_, {}, [&](long pid) {
      // Wait (boundedly) until the temporary file is there and growing.
      for (int i = 0; i < 60000 && !writing; ++i) {
        writing = WritingOutput(pid, dir_.path());
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ::kill(static_cast<pid_t>(pid), sig);
    });
    ExpectFolderHolds(true);
    if (v.signal == 0 && v.status == 0 && attempt < 5) {
      EXPECT_GT(ReadBytes(out_).size(), std::size_t{16000000} * 6);
      continue;
    }
    ASSERT_TRUE(writing) << "the run never started writing";
    EXPECT_EQ(v.signal, sig);
    EXPECT_EQ(FirstDifference("", v.out), "");
    EXPECT_EQ(FirstDifference("old output\n", ReadBytes(out_)), "");
    break;
  }
}

// A signal that the caller set to be ignored (nohup ignores SIGHUP, a shell
// SIGINT and SIGQUIT for a program it starts in the background) stays
// ignored: sent while the output is being written, it changes nothing, and
// the run ends whole.
class IgnoredByTheCaller : public HostileFolder, public testing::WithParamInterface<int> {};

TEST_P(IgnoredByTheCaller, StaysIgnored) {
  const int sig = GetParam();
  ASSERT_TRUE(NoCoreFiles());
  WriteBytes(in_, ManyToMany(2000, 2000));
  WriteBytes(out_, "old output\n");
  bool writing = false;
  RunOptions options;
  options.ignoredSignal = sig;
  options.whileRunning = [&](long pid) {
    for (int i = 0; i < 60000 && !writing; ++i) {
      writing = WritingOutput(pid, dir_.path());
      if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(static_cast<pid_t>(pid), sig);
  };
  const ProgramRun v = RunProgram({RELJOIN_EXE, Utf8(in_), Utf8(out_)}, options);
  ASSERT_TRUE(v.started);
  EXPECT_TRUE(writing) << "the run ended before it wrote";
  EXPECT_EQ(v.signal, 0);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(FirstDifference("", v.out), "");
  EXPECT_GT(ReadBytes(out_).size(), std::size_t{4000000} * 6);
  ExpectFolderHolds(true);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredByTheCaller, testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM));

// SIGKILL cannot be caught, yet wherever in the run it lands, the folder
// holds the relation file and the output only: the old output, or the
// complete new one once it is in place. The points are fractions of the time
// a whole run takes here.
TEST_F(HostileFolder, KilledOutrightLeavesNothingBeside) {
  // 4 million rows, about 60 MB; a million under the sanitizers, which take as long for them.
  const int side = kSanitized ? 1000 : 2000;
  const std::string input = ManyToMany(side, side);
  WriteBytes(in_, input);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Reljoin(in_, out_).status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  const std::string fresh = ReadBytes(out_);
  int killedWriting = 0;
  for (double at : {0.3, 0.6, 0.9}) {
    SCOPED_TRACE(testing::Message() << "killed at " << at << " of " << std::chrono::duration<double>(whole).count()
                                    << " s");
    WriteBytes(out_, "old output\n");
    const ProgramRun v = Reljoin(in_, out_, {}, [&](long pid) {
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(whole * at));
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    });
    const std::string now = ReadBytes(out_);
    if (v.signal == SIGKILL && now == "old output\n") ++killedWriting;
    EXPECT_TRUE(now == "old output\n" || now == fresh) << FirstDifference(fresh, now);
    ExpectFolderHolds(true);
  }
  EXPECT_GE(killedWriting, 1);
}

// Runs signalled with INT, QUIT or TERM at random points of their run, from
// its start to past its end: each ends by its signal with the old output
// kept, or with status 0 and the complete output, and nothing is left beside
// it. RELJOIN_SIGNALLED_RUNS sets how many (the slow label runs thousands).
TEST_F(HostileFolder, ManySignalledRunsEachEndByTheSignalOrWhole) {
  ASSERT_TRUE(NoCoreFiles());
  const char* setting = std::getenv("RELJOIN_SIGNALLED_RUNS");
  // Under the sanitizers a run takes several times as long: fewer runs.
  const int runs = setting != nullptr ? std::atoi(setting) : kSanitized ? 60 : 300;
  // Enough left rows for two parts on two threads, and 12,000 joined rows.
  std::string input = "L(k, l)\n";
  for (int i = 0; i < 6000; ++i) input += Numbered("", i % 500, Numbered(", l", i, "\n").c_str());
  input += "\nM(k, m)\n";
  for (int j = 0; j < 500; ++j) input += Numbered("", j % 250, Numbered(", m", j, "\n").c_str());
  input += "\njoin(L, M)\n";
  WriteBytes(in_, input);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Reljoin(in_, out_).status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  const std::string fresh = ReadBytes(out_);
  std::mt19937 random(17);
  const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
  int bySignal = 0, whole0 = 0;
  for (int run = 0; run < runs && !HasFailure(); ++run) {
    const int sig = signals[random() % 3];
    const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(whole * 1.2) * (random() % 1000) / 1000;
    SCOPED_TRACE(testing::Message() << "run " << run << ": " << sigabbrev_np(sig) << " after "
                                    << std::chrono::duration<double>(after).count() << " s");
    WriteBytes(out_, "old output\n");
    const ProgramRun v = Reljoin(in_, out_, {}, [&](long pid) {
      std::this_thread::sleep_for(after);
      ::kill(static_cast<pid_t>(pid), sig);
    });
    if (v.signal != 0) {
      EXPECT_EQ(v.signal, sig);
      EXPECT_EQ(FirstDifference("old output\n", ReadBytes(out_)), "");
      ++bySignal;
    } else {
      EXPECT_EQ(v.status, 0) << v.out << v.err;
      EXPECT_EQ(FirstDifference(fresh, ReadBytes(out_)), "");
      ++whole0;
    }
    ExpectFolderHolds(true);
  }
  std::printf("[ figures  ] %d runs ended by their signal, %d whole (a run takes %.3f s)\n", bySignal, whole0,
              std::chrono::duration<double>(whole).count());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

#ifdef __linux__
// Runs `reljoin in out` traced, and sends it `sig` the moment the rename that
// puts its output in place has returned; then lets it run on untraced.
TracedRun SignalledAfterTheRename(const fs::path& in, const fs::path& out, int sig) {
  return RunTracedUntil(
      {RELJOIN_EXE, Utf8(in), Utf8(out)},
      [](const __ptrace_syscall_info& entry, const __ptrace_syscall_info& exit) {
        const auto nr = static_cast<long>(entry.entry.nr);
        const bool rename = nr == SYS_renameat || nr == SYS_renameat2
#ifdef SYS_rename
                            || nr == SYS_rename
#endif
            ;
        return rename && exit.exit.rval == 0;
      },
      [sig](pid_t pid) { ::kill(pid, sig); });
}

class SignalledAfterRename : public HostileFolder, public testing::WithParamInterface<int> {};

// Once the output is in place the run has succeeded, and a signal does not
// make it a failure.
TEST_P(SignalledAfterRename, EndsTheRunAsASuccess) {
  WriteBytes(in_, ManyToMany(10, 10));
  WriteBytes(out_, "old output\n");
  ASSERT_TRUE(NoCoreFiles());

  const TracedRun run = SignalledAfterTheRename(in_, out_, GetParam());

  if (!run.traced) GTEST_SKIP() << "the program cannot be traced here";
  ASSERT_TRUE(run.stopped) << "no rename seen";
  EXPECT_FALSE(WIFSIGNALED(run.status)) << "ended by signal " << WTERMSIG(run.status);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const std::string input = ManyToMany(10, 10);
  EXPECT_EQ(FirstDifference(ExpectedOutput(input, LoadedFrom(input).Join()), ReadBytes(out_)), "");
  ExpectFolderHolds(true);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledAfterRename, testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });
#endif

}  // namespace
