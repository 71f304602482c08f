// Progress on a terminal: the real binary with its standard error on a
// pseudo-terminal, writing its output into a named pipe that the test stops
// reading, so that the run is held in its join for as long as the test
// wants, whatever the speed of the machine. Once the run has taken its two
// seconds, one line overwrites itself on the terminal (stage, rows, bytes,
// rate), and it is erased before the run ends. With standard error on a
// pipe, the same held run prints nothing. POSIX.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/progress.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// 5,000 left rows, each joining 100 right rows: half a million joined rows,
// about 7 MB, in two parts of the first relation.
std::string Relations() {
  std::string s = "L(k, l)\n";
  for (int i = 0; i < 5000; ++i) s += std::to_string(i % 10) + ", l" + std::to_string(i) + "\n";
  s += "\nR(k, r)\n";
  for (int k = 0; k < 10; ++k)
    for (int j = 0; j < 100; ++j) s += std::to_string(k) + ", r" + std::to_string(j) + "\n";
  return s + "\njoin(L, R)\n";
}

std::string ExpectedOutput() {
  std::string result = "result(k, l, r)\n";
  for (int i = 0; i < 5000; ++i)
    for (int j = 0; j < 100; ++j)
      result += std::to_string(i % 10) + ",l" + std::to_string(i) + ",r" + std::to_string(j) + "\n";
  return Relations() + "\n" + result;
}

// Reads what `fd` has within `ms` milliseconds and appends it; false at its end.
bool ReadSome(int fd, std::string& into, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

struct HeldRun {
  std::string errors;  // what the run wrote on standard error
  std::string output;  // what it wrote into the pipe
  int status = -1;
};

// Runs reljoin with standard error on a terminal (or a pipe) and its output
// into a named pipe; reads 2 MB of the output, then nothing until `release`
// says so of what standard error shows, or until `holdFor` has passed; then
// the rest. `whileHeld(pid)`, when given, runs once the output is held.
HeldRun RunHeld(bool onTerminal, const char* threads, const std::function<bool(const std::string&)>& release,
                std::chrono::seconds holdFor, const std::function<void(pid_t)>& whileHeld = {}) {
  TempDir t;
  WriteBytes(t / "in.txt", Relations());
  const fs::path pipe = t / "out";
  EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  int errorsRead = -1, errorsWrite = -1;
  if (onTerminal) {
    EXPECT_EQ(::openpty(&errorsRead, &errorsWrite, nullptr, nullptr, nullptr), 0);
  } else {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    errorsRead = fds[0];
    errorsWrite = fds[1];
  }
  const std::string in = (t / "in.txt").string(), out = pipe.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(errorsWrite, 2);
    ::setenv("RELJOIN_THREADS", threads, 1);
    ::execl(RELJOIN_EXE, RELJOIN_EXE, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(errorsWrite);
  HeldRun run;
  const int output = ::open(pipe.c_str(), O_RDONLY);
  bool errorsOpen = true;
  while (run.output.size() < (2 << 20) && ReadSome(output, run.output, 100)) {
    if (errorsOpen) errorsOpen = ReadSome(errorsRead, run.errors, 0);
  }
  if (whileHeld) whileHeld(pid);
  const auto until = std::chrono::steady_clock::now() + holdFor;
  while (std::chrono::steady_clock::now() < until && !release(run.errors) && errorsOpen)
    errorsOpen = ReadSome(errorsRead, run.errors, 100);
  while (ReadSome(output, run.output, 1000)) {
  }
  while (errorsOpen) errorsOpen = ReadSome(errorsRead, run.errors, 1000);
  ::close(output);
  ::close(errorsRead);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ProgressOnATerminal : public testing::TestWithParam<const char*> {};

TEST_P(ProgressOnATerminal, OverwritesItselfAndIsErased) {
  const auto shown = [](const std::string& errors) { return errors.find(" rows, ") != std::string::npos; };
  const HeldRun run = RunHeld(true, GetParam(), shown, std::chrono::seconds(120));

  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.output == ExpectedOutput()) << FirstDifference(ExpectedOutput(), run.output);
  // Lines that start with a carriage return and overwrite each other, the
  // stage, rows, bytes and rate in them (a slow build may show the stage
  // alone first); at the end blanks over the last.
  EXPECT_TRUE(std::regex_search(run.errors, std::regex("\\rreljoin: joining: [0-9.]+%, [0-9]+ rows, [0-9.]+ [kMG]?B "
                                                       "written, [0-9.]+ [kMG]?B/s, [0-9]+ s")))
      << support_detail::Escaped(run.errors);
  EXPECT_TRUE(std::regex_search(run.errors, std::regex("\\r +\\r$"))) << support_detail::Escaped(run.errors);
  EXPECT_EQ(run.errors.find('\n'), std::string::npos) << support_detail::Escaped(run.errors);
  // The blanks at the end cover the last line shown, to its last letter.
  const std::size_t erase = run.errors.rfind('\r', run.errors.size() - 2);
  ASSERT_NE(erase, std::string::npos);
  const std::size_t last = run.errors.rfind('\r', erase - 1);
  ASSERT_NE(last, std::string::npos);
  const std::string shownLast = run.errors.substr(last + 1, erase - last - 1);
  EXPECT_EQ(run.errors.size() - 2 - erase, shownLast.find_last_not_of(' ') + 1) << support_detail::Escaped(run.errors);
}

INSTANTIATE_TEST_SUITE_P(Threads, ProgressOnATerminal, testing::Values("1", "2"));

// The signals that end a run, blocked (SigBlk) in the thread /proc shows at
// `status`: whether each of them is.
std::vector<bool> Blocked(const fs::path& status) {
  const std::string text = ReadBytes(status);
  const std::size_t at = text.find("SigBlk:");
  const unsigned long long mask = at == std::string::npos ? 0 : std::stoull(text.substr(at + 7), nullptr, 16);
  std::vector<bool> blocked;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGALRM, SIGUSR1, SIGUSR2})
    blocked.push_back(((mask >> (sig - 1)) & 1) != 0);
  return blocked;
}

// Only the thread that writes the output takes a signal that ends the run:
// the ticker and the workers block them all, so that none of them can act
// on the output while the writing thread holds the signals back.
TEST(ProgressOnATerminal, TickerAndWorkersTakeNoSignalThatEndsTheRun) {
  std::size_t others = 0;
  const HeldRun run = RunHeld(
      true, "3", [](const std::string&) { return true; }, std::chrono::seconds(1),
      [&](pid_t pid) {
        const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
        for (const auto& task : fs::directory_iterator(tasks)) {
          SCOPED_TRACE(task.path().string());
          const std::vector<bool> blocked = Blocked(task.path() / "status");
          if (task.path().filename() == std::to_string(pid)) {
            EXPECT_EQ(blocked, std::vector<bool>(blocked.size(), false));
          } else {
            ++others;
            EXPECT_EQ(blocked, std::vector<bool>(blocked.size(), true));
          }
        }
      });
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(others, std::size_t{2}) << "the ticker and the workers";
}

// A walk held still shows how far it is but no time left: its pace over the
// last seconds is nothing like its pace before.
TEST(ProgressOnATerminal, HeldWalkTellsNoTimeLeft) {
  const auto never = [](const std::string&) { return false; };
  const HeldRun run = RunHeld(true, "2", never, std::chrono::seconds(12));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.errors, std::regex("\\rreljoin: joining: [0-9.]+%, ")))
      << support_detail::Escaped(run.errors);
  EXPECT_EQ(run.errors.find(" left"), std::string::npos) << support_detail::Escaped(run.errors);
}

// The time left: told only once a fiftieth is walked and while the pace of
// the last seconds is within a quarter of the pace of the whole walk.
struct Pace {
  double done, walking, recent;
  std::optional<double> left;
};
class TimeLeft : public testing::TestWithParam<Pace> {};
TEST_P(TimeLeft, OnlyWhileThePaceIsSteady) {
  const Pace& p = GetParam();
  const std::optional<double> left = SecondsLeft(p.done, p.walking, p.recent);
  ASSERT_EQ(left.has_value(), p.left.has_value()) << p.done << " in " << p.walking << " s, " << p.recent;
  if (left) {
    EXPECT_NEAR(*left, *p.left, 1e-9);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, TimeLeft,
                         testing::Values(Pace{0.5, 10, 0.05, 10.0}, Pace{0.25, 10, 0.03, 30.0},
                                         Pace{0.5, 10, 0.062, 10.0}, Pace{0.5, 10, 0.063, std::nullopt},
                                         Pace{0.5, 10, 0.037, std::nullopt}, Pace{0.5, 10, 0, std::nullopt},
                                         Pace{0.5, 10, -1, std::nullopt}, Pace{0.01, 10, 0.001, std::nullopt},
                                         Pace{1, 10, 0.1, std::nullopt}, Pace{0, 0, 0, std::nullopt}));

TEST(ProgressOnAPipe, IsNeverShown) {
  const HeldRun run = RunHeld(
      false, "2", [](const std::string&) { return false; }, std::chrono::seconds(3));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.output == ExpectedOutput()) << FirstDifference(ExpectedOutput(), run.output);
  EXPECT_EQ(run.errors, "");
}

}  // namespace
