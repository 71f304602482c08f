// Whole runs (load, join, write, as the program's main performs them) with one
// failing call: every file-system call of the run in turn, and every memory
// allocation in turn, failing once or from then on. Each run must end with its
// exact message and status, the reason on standard error (after the warnings
// of a run that got past loading), the relation file unchanged, the output path holding
// either the complete new output or exactly what it held before, and no
// temporary file beside it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "fault_injection.h"
#include "platform.h"
#include "records.h"
#include "run.h"
#include "support.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- allocation hook

namespace {

// While armed, every allocation counts itself; the nth (and, lasting, every
// later one) throws std::bad_alloc.
long g_allocations = 0;
long g_failAllocationAt = 0;
bool g_allocationFaultLasts = false;
bool g_armed = false;

void* Allocate(std::size_t n) {
  if (g_armed) {
    ++g_allocations;
    if (g_allocations == g_failAllocationAt || (g_allocationFaultLasts && g_allocations > g_failAllocationAt))
      throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* AllocateNothrow(std::size_t n) noexcept {
  try {
    return Allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateNothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---------------------------------------------------------------- runs

struct InProcessRun {
  int status = 0;
  std::string message;
  std::string errors;  // what the run wrote to standard error
  long calls = 0;      // file-system calls or allocations the run made
};

enum class Fault { kNone, kFileCalls, kAllocations };

// One in-process run of `reljoin in out` with the nth call of one kind failing.
InProcessRun RunInProcess(const fs::path& in, const fs::path& out, Fault fault, long n, bool lasting) {
  // Two threads, whatever the machine: the fixture's parts are found on
  // both, and every allocation of starting and running them fails in turn.
  ::setenv("RELJOIN_THREADS", "2", 1);
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* messages = open_memstream(&buffer, &length);
  if (messages == nullptr) std::abort();
  char* errorBuffer = nullptr;
  std::size_t errorLength = 0;
  std::FILE* errors = open_memstream(&errorBuffer, &errorLength);
  if (errors == nullptr) std::abort();
  const std::string b = in.string(), k = out.string();
  const char* argv[] = {"reljoin", b.c_str(), k.c_str(), nullptr};
  InProcessRun f;
  platform::InjectFault(fault == Fault::kFileCalls ? n : 0, lasting);
  g_allocations = 0;
  g_failAllocationAt = fault == Fault::kAllocations ? n : 0;
  g_allocationFaultLasts = lasting;
  g_armed = fault == Fault::kAllocations;
  f.status = Run(3, argv, messages, errors);
  g_armed = false;
  f.calls = fault == Fault::kAllocations ? g_allocations : platform::CallCount();
  platform::InjectFault(0, false);
  std::fclose(messages);
  f.message.assign(buffer, length);
  std::free(buffer);
  std::fclose(errors);
  f.errors.assign(errorBuffer, errorLength);
  std::free(errorBuffer);
  return f;
}

// The last line of a text, with its line end ("" for none).
std::string LastLine(const std::string& text) {
  if (text.empty()) return "";
  const std::size_t start = text.rfind('\n', text.size() - 2);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

// A chain of three relations, `n` rows each. With 2,500 rows the joined rows
// fill more than a megabyte, so that the output takes several writes; failing
// allocations need no more than a few rows to reach every allocating path.
std::string Fixture(int n) {
  std::string s = "R(k, a)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", a" + std::to_string(i) + "\n";
  s += "\nS(k, b)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", b" + std::to_string(i) + "\r\n";
  s += "\nT(b, c)\n";
  for (int i = 0; i < n; ++i) s += "b" + std::to_string(i) + ", c\n";
  s += "\njoin(R, S)\njoin(T, Missing)\n";
  return s;
}

struct Scenario {
  const char* what;
  bool hasOld;    // the output path holds a file before the run
  bool sameFile;  // the output path is the relation file
};

void PrintTo(const Scenario& e, std::ostream* os) { *os << e.what; }

class WholeRun : public testing::TestWithParam<std::tuple<Scenario, Fault>> {
 protected:
  void SetUp() override {
    in_ = dir_ / "in.txt";
    out_ = std::get<0>(GetParam()).sameFile ? in_ : dir_ / "out.txt";
    const bool file = std::get<1>(GetParam()) == Fault::kFileCalls;
    input_ = Fixture(file ? 2500 : 300);
    WriteBytes(in_, input_);
    const InProcessRun reference = RunInProcess(in_, dir_ / "ref.txt", Fault::kNone, 0, false);
    ASSERT_EQ(reference.status, 0);
    // The fixture's join name that matches nothing gives one warning.
    warnings_ = reference.errors;
    ASSERT_NE(warnings_.find("warning: join name \"Missing\""), std::string::npos) << warnings_;
    fresh_ = ReadBytes(dir_ / "ref.txt");
    fs::remove(dir_ / "ref.txt");
    if (file) {
      ASSERT_GT(fresh_.size(), std::size_t{1} << 20);
    }
    // The calls that reading the relation file makes come first.
    platform::InjectFault(0, false);
    Relacio db;
    ASSERT_TRUE(db.Feltolt(in_.c_str()));
    readCalls_ = platform::CallCount();
  }
  TempDir dir_;
  fs::path in_, out_;
  std::string input_, fresh_;
  std::string warnings_;  // standard error of a run without failures
  long readCalls_ = 0;
};

TEST_P(WholeRun, EveryFailingCallKeepsTheFilesWhole) {
  const auto& [e, fault] = GetParam();
  const std::string old = e.sameFile ? input_ : "old output\n";
  long faults = 0, succeeded = 0;
  for (bool lasting : {false, true}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << (lasting ? "from call " : "at call ") << n);
      WriteBytes(in_, input_);
      if (!e.sameFile && e.hasOld) WriteBytes(out_, old);
      if (!e.hasOld) fs::remove(out_);
      const InProcessRun f = RunInProcess(in_, out_, fault, n, lasting);
      const bool reached = f.calls >= n;
      faults += reached;

      // Message and status; on standard error the warnings of a run that
      // got past loading, then the reason of a failure.
      const std::string reasonLine = LastLine(f.errors);
      const std::string before = f.errors.substr(0, f.errors.size() - reasonLine.size());
      if (!reached) {
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.message, "");
        EXPECT_EQ(f.errors, warnings_);
      } else if (fault == Fault::kAllocations && f.status != 0) {
        // A thread that cannot be started leaves its work to the others: a
        // run that then succeeds is checked as any other below.
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.message, "Not enough memory!\n");
        EXPECT_TRUE(before.empty() || before == warnings_) << f.errors;
        EXPECT_TRUE(reasonLine.starts_with("reljoin: " + in_.string() + ": out of memory while ") ||
                    reasonLine.starts_with("reljoin: " + out_.string() + ": out of memory while "))
            << reasonLine;
      } else if (n <= readCalls_ && f.status != 0) {
        // A file that cannot be mapped is read instead; a run that then
        // succeeds is checked as any other below.
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.message, "Input error!\n");
        EXPECT_EQ(f.errors, "reljoin: " + in_.string() + ": " + std::strerror(EIO) + "\n");
      } else if (f.status != 0) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.message, "File creating error!\n");
        EXPECT_EQ(before, warnings_);
        EXPECT_TRUE(reasonLine.starts_with("reljoin: " + dir_.path().string()) &&
                    reasonLine.ends_with(std::string(": ") + std::strerror(EIO) + "\n"))
            << reasonLine;
      } else {
        EXPECT_EQ(f.message, "");  // a fault the run does not depend on
        EXPECT_EQ(f.errors, warnings_);
      }
      succeeded += f.status == 0;

      // The files: whole new output or exactly what was there.
      if (!e.sameFile || f.status != 0) {
        EXPECT_EQ(FirstDifference(input_, ReadBytes(in_)), "");
      }
      if (f.status == 0) {
        EXPECT_EQ(FirstDifference(fresh_, ReadBytes(out_)), "");
      } else if (e.hasOld) {
        EXPECT_EQ(FirstDifference(old, ReadBytes(out_)), "");
      } else {
        EXPECT_FALSE(fs::exists(out_));
      }

      // Nothing else in the folder. From the failing call on, removing the
      // temporary file fails as well, so one may stay; it is never the output.
      std::vector<std::string> others;
      for (const auto& d : fs::directory_iterator(dir_.path()))
        if (d.path() != in_ && d.path() != out_) others.push_back(d.path().filename().string());
      if (lasting && fault == Fault::kFileCalls && f.status != 0 && others.size() == 1) {
        EXPECT_EQ(others[0].rfind("." + out_.filename().string() + ".", 0), 0u) << others[0];
        fs::remove(dir_ / others[0]);
      } else {
        EXPECT_EQ(others, std::vector<std::string>{});
      }
      if (HasFailure()) return;
      if (!reached) break;  // the run completed before the failing call
    }
  }
  // Every position up to the end of a run was tried, in both modes.
  EXPECT_GT(faults, 10);
  EXPECT_GE(succeeded, 2);
  std::printf("[ figures  ] %s, %s: %ld faults injected, %ld runs still succeeded\n", e.what,
              fault == Fault::kFileCalls ? "file-system calls" : "allocations", faults, succeeded);
}

INSTANTIATE_TEST_SUITE_P(Table, WholeRun,
                         testing::Combine(testing::Values(Scenario{"new output file", false, false},
                                                          Scenario{"existing output file", true, false},
                                                          Scenario{"output is the relation file", true, true}),
                                          testing::Values(Fault::kFileCalls, Fault::kAllocations)),
                         [](const auto& p) {
                           const Scenario& e = std::get<0>(p.param);
                           return std::string(e.sameFile ? "SameFile"
                                              : e.hasOld ? "ExistingOutput"
                                                         : "NewOutput") +
                                  (std::get<1>(p.param) == Fault::kFileCalls ? "_FileCalls" : "_Allocations");
                         });

}  // namespace
