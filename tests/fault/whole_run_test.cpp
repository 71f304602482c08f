// Whole runs (load, join, write, as the program's main performs them) with one
// failing call: every file-system call of the run in turn, and every memory
// allocation in turn, failing once or from then on. Each run must end with its
// exact message and status, the reason on standard error (after the warnings
// of a run that got past loading), the relation file unchanged, the output path holding
// either the complete new output or exactly what it held before, and no
// temporary file beside it; a call that the output depends on (a write, the
// flush of the output, its rename) must fail the run. Then a table of single
// calls of each kind failing, each with the outcome it must have: a failed
// flush of the output fails the run, a failed flush of its folder after the
// rename is told and the run succeeds, a file system without unnamed files
// gets a named temporary file.
//
// This file: every call and every allocation of a whole run failing in turn.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "app/run.h"
#include "fault/in_process_run.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "support.h"

namespace {

struct Scenario {
  const char* what;
  bool hasOld;    // the output path holds a file before the run
  bool sameFile;  // the output path is the relation file
  bool named;     // the file system makes no unnamed files: a named temporary file is used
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
    const InProcessRun reference = RunInProcess(in_, dir_ / "ref.txt", Fault::kNone, 0, false, Named());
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
  bool Named() const { return std::get<0>(GetParam()).named; }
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
      const InProcessRun f = RunInProcess(in_, out_, fault, n, lasting, e.named);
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
      } else if (f.status == 0) {
        // A fault the run does not depend on; a folder not flushed is told.
        // A failing allocation that starts a thread leaves its work to the
        // others; a relation file that cannot be mapped is read instead.
        EXPECT_FALSE(fault == Fault::kFileCalls && OutputDependsOn(f.failedCall))
            << "failed call of kind " << static_cast<int>(f.failedCall);
        EXPECT_EQ(f.message, "");
        if (f.errors != warnings_) {
          EXPECT_EQ(f.errors, warnings_ + FolderNotFlushed(out_.string(), EIO));
        }
      } else if (n > readCalls_ && f.message == "Input error!\n") {
        // The relation file, asked once every row is written whether it
        // changed, cannot tell: the output is not put in place.
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(before, warnings_);
        EXPECT_EQ(reasonLine, "reljoin: " + in_.string() + ": " + std::strerror(EIO) + "\n");
      } else if (n <= readCalls_) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.message, "Input error!\n");
        EXPECT_EQ(f.errors, "reljoin: " + in_.string() + ": " + std::strerror(EIO) + "\n");
      } else {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.message, "File creating error!\n");
        EXPECT_EQ(before, warnings_);
        EXPECT_TRUE(reasonLine.starts_with("reljoin: " + dir_.path().string()) &&
                    reasonLine.ends_with(std::string(": ") + std::strerror(EIO) + "\n"))
            << reasonLine;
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
      } else if (lasting && fault == Fault::kFileCalls && fs::exists(out_)) {
        // A new output is named at once; when its close fails, removing it
        // fails as well from then on. It is whole.
        EXPECT_EQ(FirstDifference(fresh_, ReadBytes(out_)), "");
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

std::string ScenarioName(const Scenario& e) {
  return std::string(e.sameFile ? "SameFile"
                     : e.hasOld ? "ExistingOutput"
                                : "NewOutput") +
         (e.named ? "_NamedTemporary" : "");
}

INSTANTIATE_TEST_SUITE_P(Table, WholeRun,
                         testing::Combine(testing::Values(Scenario{"new output file", false, false, false},
                                                          Scenario{"existing output file", true, false, false},
                                                          Scenario{"output is the relation file", true, true, false}),
                                          testing::Values(Fault::kFileCalls, Fault::kAllocations)),
                         [](const auto& p) {
                           return ScenarioName(std::get<0>(p.param)) +
                                  (std::get<1>(p.param) == Fault::kFileCalls ? "_FileCalls" : "_Allocations");
                         });

// The same where the file system makes no unnamed files.
INSTANTIATE_TEST_SUITE_P(NamedTemporary, WholeRun,
                         testing::Combine(testing::Values(Scenario{"new output file", false, false, true},
                                                          Scenario{"existing output file", true, false, true}),
                                          testing::Values(Fault::kFileCalls)),
                         [](const auto& p) { return ScenarioName(std::get<0>(p.param)) + "_FileCalls"; });

}  // namespace
