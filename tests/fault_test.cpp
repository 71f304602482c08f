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

#include <fcntl.h>
#include <unistd.h>

#include "app/run.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "support.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- allocation hook

namespace {

// While armed, every allocation counts itself; the nth (and, lasting, every
// later one) throws std::bad_alloc. The run's threads allocate at once.
std::atomic<long> g_allocations{0};
std::atomic<long> g_failAllocationAt{0};
std::atomic<bool> g_allocationFaultLasts{false};
std::atomic<bool> g_armed{false};

void* Allocate(std::size_t n) {
  if (g_armed) {
    const long nth = ++g_allocations;
    if (nth == g_failAllocationAt || (g_allocationFaultLasts && nth > g_failAllocationAt)) throw std::bad_alloc();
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
  std::string errors;                                        // what the run wrote to standard error
  long calls = 0;                                            // file-system calls or allocations the run made
  std::array<long, platform::kFileCallKinds> callsOfKind{};  // the file-system calls of each kind
  // The file-system call made to fail, if one was.
  bool failed = false;
  platform::FileCall failedCall = platform::FileCall::kOpen;
};

enum class Fault { kNone, kFileCalls, kAllocations };

// One in-process run of `reljoin in out`, with the faults that `inject` sets
// up in the platform layer or, for allocations, the nth (from then on when
// lasting) failing.
InProcessRun RunWith(const fs::path& in, const std::string& out, const std::function<void()>& inject, long allocationAt,
                     bool lasting) {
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
  const std::string b = in.string();
  const char* argv[] = {"reljoin", b.c_str(), out.c_str(), nullptr};
  InProcessRun f;
  inject();
  g_allocations = 0;
  g_failAllocationAt = allocationAt;
  g_allocationFaultLasts = lasting;
  g_armed = allocationAt > 0;
  f.status = Run(3, argv, messages, errors);
  g_armed = false;
  f.calls = allocationAt > 0 ? g_allocations.load() : platform::CallCount();
  for (std::size_t k = 0; k < f.callsOfKind.size(); ++k)
    f.callsOfKind[k] = platform::CallCount(static_cast<platform::FileCall>(k));
  f.failed = platform::Failed();
  f.failedCall = platform::FailedCall();
  platform::InjectFault(0, false);
  platform::InjectRefusal(platform::FileCall::kOpenUnnamed, 0);
  std::fclose(messages);
  f.message.assign(buffer, length);
  std::free(buffer);
  std::fclose(errors);
  f.errors.assign(errorBuffer, errorLength);
  std::free(errorBuffer);
  return f;
}

// One in-process run with the nth call of one kind failing (from then on when
// lasting); `named`: on a file system that makes no unnamed files.
InProcessRun RunInProcess(const fs::path& in, const fs::path& out, Fault fault, long n, bool lasting,
                          bool named = false) {
  return RunWith(
      in, out.string(),
      [&] {
        platform::InjectFault(fault == Fault::kFileCalls ? n : 0, lasting);
        if (named) platform::InjectRefusal(platform::FileCall::kOpenUnnamed, EOPNOTSUPP);
      },
      fault == Fault::kAllocations ? n : 0, lasting);
}

// The calls that the output depends on wherever they are made: one that
// fails must fail the run. (A failed close, status or flush may be one the
// run goes on after: a probe's close, the folder's flush; the table below
// says which.)
bool OutputDependsOn(platform::FileCall call) {
  using platform::FileCall;
  for (FileCall c :
       {FileCall::kOpen, FileCall::kOpenUnnamed, FileCall::kCreateNamed, FileCall::kRead, FileCall::kWrite,
        FileCall::kDup, FileCall::kLink, FileCall::kRename, FileCall::kLstat, FileCall::kReadlink, FileCall::kFchmod})
    if (c == call) return true;
  return false;
}

// The line that tells that the output is in place but its folder was not
// flushed to disk.
std::string FolderNotFlushed(const std::string& output, int error) {
  return "reljoin: " + output +
         ": warning: the new file is in place, but its folder could not be flushed to disk: " + std::strerror(error) +
         "\n";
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

// ---------------------------------------------------------------- one call of each kind

// What stands at the output path before the run.
enum class Output {
  kNew,       // nothing
  kExisting,  // the old output
  kLink,      // a symbolic link "link.txt" to the old output, given as the output path
  kHeld,      // the old output, held open for writing and given as /dev/fd/N
};

struct CallFault {
  const char* name;
  platform::FileCall call;
  long nth;       // which call of its kind made while writing (after the loader's), from 1; 0: the run's last
  int error = 0;  // 0: EIO
  bool nothingDone = false;
  Output output = Output::kExisting;
  bool named = false;  // the file system makes no unnamed files
  int status = 1;
  // The reason on standard error after the warnings, with OUT (the output
  // path), DIR (its folder), IN (the relation file) and ERR (the error's
  // text); "" for none.
  const char* reason = "OUT: ERR";
  const char* message = "File creating error!\n";  // on standard output, when the run fails
};
void PrintTo(const CallFault& c, std::ostream* os) { *os << c.name; }

std::string Substituted(std::string text, const std::string& output, const std::string& folder,
                        const std::string& input, int error) {
  const auto put = [&text](const std::string& what, const std::string& by) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + by.size()))
      text.replace(at, what.size(), by);
  };
  put("ERR", std::strerror(error));
  put("OUT", output);
  put("DIR", folder);
  put("IN", input);
  return text;
}

class OneFailingCall : public testing::TestWithParam<CallFault> {};

TEST_P(OneFailingCall, HasItsOutcome) {
  using platform::FileCall;
  const CallFault& c = GetParam();
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  const std::string input = Fixture(300), old = "old output\n";
  WriteBytes(in, input);
  // The complete output, and the calls of the kind that loading makes.
  ASSERT_EQ(RunInProcess(in, out, Fault::kNone, 0, false).status, 0);
  const std::string fresh = ReadBytes(out);
  fs::remove(out);
  platform::InjectFault(0, false);
  ASSERT_TRUE(Relacio().Feltolt(in.c_str()));
  const long loaderCalls = platform::CallCount(c.call);

  if (c.output != Output::kNew) WriteBytes(out, old);
  std::string outputPath = out.string();
  int held = -1;
  if (c.output == Output::kLink) {
    fs::create_symlink("out.txt", dir / "link.txt");
    outputPath = (dir / "link.txt").string();
  }
  if (c.output == Output::kHeld) {
    held = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    outputPath = "/dev/fd/" + std::to_string(held);
  }
  const std::string warnings = RunInProcess(in, dir / "ref.txt", Fault::kNone, 0, false).errors;
  fs::remove(dir / "ref.txt");
  long nth = loaderCalls + c.nth;
  if (c.nth == 0) {  // the last call of its kind, as a run without faults makes them
    const InProcessRun counted = RunInProcess(in, outputPath, Fault::kNone, 0, false, c.named);
    ASSERT_EQ(counted.status, 0);
    nth = counted.callsOfKind[static_cast<std::size_t>(c.call)];
    if (c.output == Output::kNew) fs::remove(out);
    if (c.output != Output::kNew) WriteBytes(out, old);
  }
  const InProcessRun f = RunWith(
      in, outputPath,
      [&] {
        platform::InjectFaultAt(c.call, nth, c.error, c.nothingDone);
        if (c.named) platform::InjectRefusal(FileCall::kOpenUnnamed, EOPNOTSUPP);
      },
      0, false);
  if (held >= 0) ::close(held);

  ASSERT_TRUE(f.failed) << "no such call was made";
  const int error = c.error != 0 ? c.error : EIO;
  const std::string reason =
      *c.reason == '\0'
          ? ""
          : "reljoin: " + Substituted(c.reason, outputPath, dir.path().string(), in.string(), error) + "\n";
  EXPECT_EQ(f.errors, warnings + reason);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(f.message, c.status == 0 ? "" : c.message);
  if (c.status == 0) {
    EXPECT_EQ(FirstDifference(fresh, ReadBytes(out)), "");
  } else if (c.output != Output::kNew) {
    EXPECT_EQ(FirstDifference(old, ReadBytes(out)), "");
  }
  std::set<std::string> names{"in.txt"};
  if (c.status == 0 || c.output != Output::kNew) names.insert("out.txt");
  if (c.output == Output::kLink) names.insert("link.txt");
  EXPECT_EQ(dir.Names(), names);
  if (c.output == Output::kLink) {
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  }
}

using platform::FileCall;
const CallFault kCallFaults[] = {
    // Flushing the output to disk, and its folder after the rename.
    {.name = "output_not_flushed", .call = FileCall::kFsync, .nth = 1, .reason = "OUT: writing failed: ERR"},
    {.name = "new_output_not_flushed",
     .call = FileCall::kFsync,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: writing failed: ERR"},
    {.name = "named_output_not_flushed",
     .call = FileCall::kFsync,
     .nth = 1,
     .named = true,
     .reason = "OUT: writing failed: ERR"},
    {.name = "folder_not_flushed",
     .call = FileCall::kFsync,
     .nth = 2,
     .status = 0,
     .reason = "OUT: warning: the new file is in place, but its folder could not be flushed to disk: ERR"},
    {.name = "named_folder_not_flushed",
     .call = FileCall::kFsync,
     .nth = 2,
     .named = true,
     .status = 0,
     .reason = "OUT: warning: the new file is in place, but its folder could not be flushed to disk: ERR"},
    {.name = "folder_on_a_file_system_that_flushes_no_folders",
     .call = FileCall::kFsync,
     .nth = 2,
     .error = EINVAL,
     .status = 0,
     .reason = ""},
    // Writing.
    {.name = "write_that_writes_nothing",
     .call = FileCall::kWrite,
     .nth = 1,
     .nothingDone = true,
     .reason = "OUT: writing failed: ERR"},
    {.name = "write_that_writes_nothing_through_a_held_descriptor",
     .call = FileCall::kWrite,
     .nth = 1,
     .nothingDone = true,
     .output = Output::kHeld,
     .reason = "OUT: writing failed: ERR"},
    {.name = "write_of_a_full_disk",
     .call = FileCall::kWrite,
     .nth = 1,
     .error = ENOSPC,
     .reason = "OUT: writing failed: ERR"},
    // The temporary file: unnamed, or named where the file system makes no unnamed ones.
    {.name = "no_unnamed_files_on_this_file_system",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EOPNOTSUPP,
     .status = 0,
     .reason = ""},
    {.name = "no_unnamed_files_on_this_system",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EISDIR,
     .status = 0,
     .reason = ""},
    {.name = "unnamed_files_not_taken",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EINVAL,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "unnamed_file_refused",
     .call = FileCall::kOpenUnnamed,
     .nth = 1,
     .error = EACCES,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "no_proc_to_name_the_unnamed_file",
     .call = FileCall::kStat,
     .nth = 3,
     .error = ENOENT,
     .status = 0,
     .reason = ""},
    {.name = "named_temporary_file_refused",
     .call = FileCall::kCreateNamed,
     .nth = 1,
     .named = true,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "folder_not_opened",
     .call = FileCall::kOpen,
     .nth = 2,
     .reason = "DIR: cannot create a temporary file in this folder: ERR"},
    {.name = "folder_that_may_be_written_but_not_read",
     .call = FileCall::kOpen,
     .nth = 1,
     .error = EACCES,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    // Putting it in place.
    {.name = "unnamed_file_not_linked",
     .call = FileCall::kLink,
     .nth = 1,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "new_output_not_linked",
     .call = FileCall::kLink,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "a_file_appeared_at_the_output_path",
     .call = FileCall::kLink,
     .nth = 1,
     .error = EEXIST,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "output_not_closed", .call = FileCall::kClose, .nth = 2, .reason = "OUT: writing failed: ERR"},
    {.name = "new_output_not_closed_after_its_link",
     .call = FileCall::kClose,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: writing failed: ERR"},
    {.name = "not_renamed",
     .call = FileCall::kRename,
     .nth = 1,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "named_not_renamed",
     .call = FileCall::kRename,
     .nth = 1,
     .named = true,
     .reason = "OUT: cannot put the new file in its place: ERR"},
    {.name = "folder_not_closed_at_the_end", .call = FileCall::kClose, .nth = 3, .status = 0, .reason = ""},
    // What stands at the output path.
    {.name = "output_path_not_looked_at", .call = FileCall::kStat, .nth = 1},
    {.name = "link_target_not_looked_at", .call = FileCall::kStat, .nth = 2},
    {.name = "link_not_looked_at", .call = FileCall::kLstat, .nth = 1, .output = Output::kLink},
    {.name = "link_not_read", .call = FileCall::kReadlink, .nth = 1, .output = Output::kLink},
    {.name = "old_output_not_opened_for_writing", .call = FileCall::kOpen, .nth = 1},
    {.name = "old_output_probe_not_closed", .call = FileCall::kClose, .nth = 1, .status = 0, .reason = ""},
    {.name = "held_descriptor_not_duplicated", .call = FileCall::kDup, .nth = 1, .output = Output::kHeld},
    // The descriptors held, looked through: one that cannot be asked is not the output's.
    {.name = "descriptor_list_not_opened", .call = FileCall::kOpendir, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_list_not_read", .call = FileCall::kReaddir, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_mode_not_read", .call = FileCall::kFcntl, .nth = 1, .status = 0, .reason = ""},
    {.name = "descriptor_file_not_looked_at", .call = FileCall::kFstat, .nth = 1, .status = 0, .reason = ""},
    // The old file's permission bits and owner.
    {.name = "permission_bits_not_given",
     .call = FileCall::kFchmod,
     .nth = 1,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    {.name = "new_file_permission_bits_not_given",
     .call = FileCall::kFchmod,
     .nth = 1,
     .output = Output::kNew,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    {.name = "owner_not_given", .call = FileCall::kFchown, .nth = 1, .status = 0, .reason = ""},
    // A file system that keeps no permission bits (FAT, some FUSE ones)
    // takes the output all the same; a refusal of bits it could keep fails.
    {.name = "no_permission_bits_here",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOSYS,
     .status = 0,
     .reason = ""},
    {.name = "new_file_no_permission_bits_here",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOSYS,
     .output = Output::kNew,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_not_supported",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = ENOTSUP,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_refused_to_their_owner",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = EPERM,
     .status = 0,
     .reason = ""},
    {.name = "permission_bits_refused",
     .call = FileCall::kFchmod,
     .nth = 1,
     .error = EACCES,
     .reason = "OUT: cannot give the new file the permissions it must have: ERR"},
    // A pipe whose reader has gone.
    {.name = "write_to_a_pipe_nobody_reads",
     .call = FileCall::kWrite,
     .nth = 1,
     .error = EPIPE,
     .output = Output::kHeld,
     .reason = "OUT: writing failed: ERR"},
    // The relation file, asked once every row is written whether it changed.
    {.name = "input_not_asked_whether_it_changed",
     .call = FileCall::kFstat,
     .nth = 0,
     .reason = "IN: ERR",
     .message = "Input error!\n"},
    {.name = "input_not_asked_whether_it_changed_before_a_new_output",
     .call = FileCall::kFstat,
     .nth = 0,
     .output = Output::kNew,
     .reason = "IN: ERR",
     .message = "Input error!\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, OneFailingCall, testing::ValuesIn(kCallFaults),
                         [](const auto& p) { return std::string(p.param.name); });

// Under a budget that sends the join to a scratch file, a scratch file that
// cannot be written leaves the join to memory: the run completes with the
// bytes of the run in memory, says nothing, and leaves nothing beside.
TEST(SetAside, AScratchFileThatCannotBeWrittenLeavesTheJoinToMemory) {
  TempDir dir;
  const fs::path in = dir / "in.txt", out = dir / "out.txt";
  std::string input = "L(k, a)\n";
  for (int i = 0; i < 3000; ++i) input += std::to_string(i % 700) + ", a" + std::to_string(i) + "\n";
  input += "\nR(k, b)\n";
  for (int i = 0; i < 2000; ++i) input += std::to_string(i % 900) + ", b" + std::to_string(i) + "\n";
  input += "\njoin(L, R)\n";
  WriteBytes(in, input);
  ASSERT_EQ(RunInProcess(in, out, Fault::kNone, 0, false).status, 0);
  const std::string fresh = ReadBytes(out);
  fs::remove(out);
  platform::InjectFault(0, false);
  ASSERT_TRUE(Relacio().Feltolt(in.c_str()));
  const long loaderWrites = platform::CallCount(platform::FileCall::kWrite);
  ::setenv("RELJOIN_MEMORY", "1", 1);
  // The first write after loading is the first chunk set aside.
  const InProcessRun f = RunWith(
      in, out.string(), [&] { platform::InjectFaultAt(platform::FileCall::kWrite, loaderWrites + 1); }, 0, false);
  ::unsetenv("RELJOIN_MEMORY");
  ASSERT_TRUE(f.failed) << "no such call was made";
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.errors, "");
  EXPECT_EQ(FirstDifference(fresh, ReadBytes(out)), "");
  EXPECT_EQ(dir.Names(), (std::set<std::string>{"in.txt", "out.txt"}));
}

}  // namespace
