// The run sequence: check the arguments, load the relation file, join, write
// the output file; a failure ends the run with its message and status 1.
// Standard output carries only that message. What the user may want to know
// besides goes to standard error: warnings about the relation file, which
// file failed and the system's reason, where memory ran out, the usage.
#include "app/run.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/empty_result.h"
#include "app/strict_mode.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/progress.h"
#include "join/chain.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "write/write.h"

#ifndef RELJOIN_VERSION
#error "RELJOIN_VERSION is the program's version, defined by CMake from project(... VERSION ...)"
#endif

namespace {

// Threads for the run: RELJOIN_THREADS when it holds a number from 1 to
// kMaxThreads, else one a hardware thread.
constexpr unsigned kMaxThreads = 256;
unsigned ThreadCount() {
  if (const std::optional<unsigned> n = ParseThreadCount(std::getenv("RELJOIN_THREADS"))) return *n;
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
}

void WriteLine(std::FILE* stream, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stream);
  std::fwrite(platform::kLineEnd.data(), 1, platform::kLineEnd.size(), stream);
}

// How to call the program, what it does, and its version.
void PrintUsage(std::FILE* errors) {
  const platform::BrokenPipeTolerated unread;
  WriteLine(errors, {"usage: reljoin IN OUT"});
  WriteLine(errors, {"Joins the relations that the join lines of IN list, from left to right, and writes OUT: a "
                     "copy of IN, an empty line and the joined relation under the name result."});
  WriteLine(errors, {"reljoin ", RELJOIN_VERSION});
  std::fflush(errors);
}

// The progress line is kept away while the warnings are printed.
void PrintWarnings(std::FILE* errors, const Diagnostics& diagnostics, const char* relationFile, Progress& progress) {
  const std::vector<std::string> lines = diagnostics.Report(relationFile);
  const auto quiet = progress.Quiet();
  for (const std::string& line : lines) PrintError(errors, {line});
}

// What the run was doing, and on which file, should memory run out.
struct Stage {
  const char* path;
  std::string_view doing;
};

// The one way a run fails: the progress line cleared, the message on
// standard output, the reason on standard error; status 1.
int Failed(Progress& progress, std::FILE* messages, std::FILE* errors, std::string_view message,
           std::initializer_list<std::string_view> reason) {
  progress.Finish();
  PrintMessage(messages, message);
  PrintError(errors, reason);
  return 1;
}

// The failure that a stage noted, as "PATH: reason".
int FailedAt(Progress& progress, std::FILE* messages, std::FILE* errors, std::string_view message,
             const platform::Failure& failure, const char* path) {
  const std::string_view reason = failure.reason.empty() ? std::string_view("failed") : failure.reason;
  return Failed(progress, messages, errors, message,
                {failure.path.empty() ? std::string_view(path) : failure.path, ": ", reason});
}

}  // namespace

std::optional<unsigned> ParseThreadCount(const char* setting) {
  // Only plain decimal digits: no sign, no blanks, no leading zero.
  if (setting == nullptr || setting[0] < '1' || setting[0] > '9') return std::nullopt;
  unsigned n = 0;
  for (const char* p = setting; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > kMaxThreads) return std::nullopt;
  }
  return n;
}

int PrintMessage(std::FILE* messages, std::string_view text) {
  WriteLine(messages, {text});
  std::fflush(messages);
  return 1;
}

void PrintError(std::FILE* errors, std::initializer_list<std::string_view> parts) {
  // What nobody reads (a closed pipe, a full disk) is dropped: it never ends the run.
  const platform::BrokenPipeTolerated unread;
  std::fwrite("reljoin: ", 1, 9, errors);
  WriteLine(errors, parts);
  std::fflush(errors);
}

namespace {

// Loads, joins and writes; `stage` follows what it is doing. Returns the
// exit status; throws when memory runs out.
int LoadJoinAndWrite(const char* input, const char* output, Stage& stage, Progress& progress, std::FILE* messages,
                     std::FILE* errors) {
  Workers workers(ThreadCount());
  Diagnostics diagnostics;
  Relacio db;
  if (!db.Feltolt(input, &diagnostics, &workers))
    return FailedAt(progress, messages, errors, "Input error!", diagnostics.failure, input);
  PrintWarnings(errors, diagnostics, input, progress);
  if (StrictModeRefuses(diagnostics))
    return Failed(progress, messages, errors, "Input error!", {input, ": ", StrictRefusal(diagnostics)});
  stage = {input, "indexing the relations to join"};
  progress.Stage("indexing");
  Chain result(db);
  result.Prepare(workers);
  // The joined rows go to the file as they are produced, part by part; a
  // thread a first row at most.
  stage = {output, "joining the rows and writing them"};
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(workers.most(), result.FirstRows()));
  std::vector<Chain::Walker> walkers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) walkers.emplace_back(result);
  const auto produce = [&walkers](std::uint64_t begin, std::uint64_t end, unsigned worker, EmitRow emit) {
    walkers[worker].Walk(begin, end, emit);
  };
  progress.Stage("joining");
  const RowParts parts{{result.Units(), result.FirstUnits(), 0}, threads, &workers, produce, &progress};
  if (!Fileba(db.File(), output, result.columns(), parts, &diagnostics.failure))
    return FailedAt(progress, messages, errors, "File creating error!", diagnostics.failure, output);
  if (!diagnostics.failure.reason.empty())
    PrintError(errors, {diagnostics.failure.path, ": warning: ", diagnostics.failure.reason});
  if (progress.Rows() == 0) {
    progress.Stage("looking for why the result is empty");
    const std::vector<std::string> why = ExplainEmptyResult(db, diagnostics.joinLines, input);
    const auto quiet = progress.Quiet();
    for (const std::string& line : why) PrintError(errors, {line});
  }
  return 0;
}

}  // namespace

int Run(int argc, const char* const* argv, std::FILE* messages, std::FILE* errors) {
  if (argc != 3) {
    PrintMessage(messages, "Hibas parameterszam!");
    PrintUsage(errors);
    return 1;
  }
  const char* const input = argv[1];
  const char* const output = argv[2];
  Stage stage{input, "loading its relations"};
  Progress progress(errors);
  progress.Stage("loading the relations");
  try {
    return LoadJoinAndWrite(input, output, stage, progress, messages, errors);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
    // A size past what a container can hold is memory that cannot be had.
  }
  return Failed(progress, messages, errors, "Not enough memory!", {stage.path, ": out of memory while ", stage.doing});
}
