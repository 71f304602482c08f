// The run sequence: check the arguments, load the relation file, join, write
// the output file; a failure ends the run with its message and status 1.
// Standard output carries only that message. What the user may want to know
// besides goes to standard error: warnings about the relation file, which
// file failed and the system's reason, where memory ran out, the usage.
#include "app/run.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/empty_result.h"
#include "app/memory_budget.h"
#include "app/strict_mode.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/progress.h"
#include "join/chain.h"
#include "join/planner/ordered_join.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "spill/partitioned_join.h"
#include "write/write.h"

#ifndef RELJOIN_VERSION
#error "RELJOIN_VERSION is the program's version, defined by CMake from project(... VERSION ...)"
#endif

namespace {

// Threads for the run: RELJOIN_THREADS when it holds a number from 1 to
// kMaxThreads, else one for each processor the run may use.
constexpr unsigned kMaxThreads = 256;
unsigned ThreadCount() {
  if (const std::optional<unsigned> n = ParseThreadCount(std::getenv("RELJOIN_THREADS"))) return *n;
  return std::clamp(platform::ProcessorsToRunOn(), 1u, kMaxThreads);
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

// A setting that is none of the values the docs name is said, with what the
// run uses instead; the run goes on as without the warning.
void PrintSettingWarnings(std::FILE* errors, unsigned threads, Progress& progress) {
  const auto quiet = progress.Quiet();
  const char* const setting = std::getenv("RELJOIN_THREADS");
  if (setting != nullptr && *setting != '\0' && !ParseThreadCount(setting)) {
    PrintError(errors, {"warning: RELJOIN_THREADS is ", Quoted(setting),
                        ": not a number from 1 to 256, so the run uses ", std::to_string(threads),
                        threads == 1 ? " thread" : " threads", ", one for each processor it may run on"});
  }
  if (const std::string strict = StrictSettingWarning(); !strict.empty()) PrintError(errors, {"warning: ", strict});
  const char* const memory = std::getenv("RELJOIN_MEMORY");
  if (memory != nullptr && *memory != '\0' && !ParseMemorySize(memory)) {
    PrintError(errors, {"warning: RELJOIN_MEMORY is ", Quoted(memory),
                        ": not a size (bytes as digits, or with K, M or G after them), so the run uses the "
                        "system's limits"});
  }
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

// The bytes that the joined rows take at least, when their count is certain
// before the walk (0: not known): each row has a value from each relation,
// so a comma a step, and its line end.
std::uint64_t LeastRowBytes(const Chain& chain) {
  const std::optional<std::uint64_t> rows = chain.ProductRows();
  if (!rows) return 0;
  const std::uint64_t perRow = chain.Steps() + platform::kLineEnd.size();
  return *rows > std::numeric_limits<std::uint64_t>::max() / perRow ? std::numeric_limits<std::uint64_t>::max()
                                                                    : *rows * perRow;
}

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

// Where the messages of a run go and what it tells on the way.
struct Out {
  std::FILE* messages;
  std::FILE* errors;
  Progress& progress;
};

// The partitioned join of the chain, when the relation file and the chain's
// index do not fit in the memory the run may use together and the chain has
// its shape; null for the walk in memory.
std::unique_ptr<PartitionedJoin> JoinSetAside(const Relacio& db, const Chain& chain, Workers& workers,
                                              const char* output) {
  const std::uint64_t budget = MemoryBudget();
  if (PartitionedJoin::FitsInMemory(chain, db.File().size(), budget)) return nullptr;
  std::unique_ptr<PartitionedJoin> join = PartitionedJoin::For(chain, *db.fileBytes, budget, workers.most());
  try {
    if (join && join->Prepare(output, workers)) return join;
  } catch (const SpillFailed&) {
    // What could not be set aside is joined in memory, only slower.
  }
  return nullptr;
}

// The least memory budget in which the partitioned join's rows are written
// by a thread of their own: measured, w6_4m (164 MB) in a cgroup of 24 MB
// was killed for the buffers that takes, and completed in one of 41 MB.
constexpr std::uint64_t kThreadedWriterBudget = std::uint64_t{32} << 20;

// Writes the rows of the partitioned join: one thread reads the file for
// its copy, as several reading at once, each its own stretch, would crowd
// each other's pages out of a memory limit.
bool WriteSetAside(const Relacio& db, const Chain& chain, const PartitionedJoin& join, Workers& workers,
                   const char* output, StartedOutput& started, Progress& progress, platform::Failure& failure) {
  const auto produce = [&join](std::uint64_t, std::uint64_t, unsigned, EmitRow emit) { join.Produce(emit); };
  // A second thread takes the copy and a third writes the rows, unless
  // their stacks would take the address space the run needs (ulimit -v),
  // or their buffers (about 6 MiB) too much of a small budget.
  const bool roomy = join.Budget() >= kThreadedWriterBudget && platform::FitThreadsToAddressSpace(2) == 2;
  const unsigned threads = roomy ? std::min(2u, workers.most()) : 1;
  RowParts parts{{1, 1, 0}, threads, &workers, produce, &progress, db.fileBytes.get()};
  parts.leastRowBytes = LeastRowBytes(chain);
  parts.crLf = db.crLf;
  parts.readCopy = true;
  try {
    return Fileba(db.File(), output, chain.columns(), parts, &failure, &started);
  } catch (const SpillFailed& e) {
    failure = {};
    failure.reason = e.what();
    return false;
  }
}

// Joins the chain and writes the output, in partitions or walked in memory;
// false, with `failure` saying why, when the output could not be written.
bool WriteJoined(const Relacio& db, Chain& result, Workers& workers, const char* output, StartedOutput& started,
                 Stage& stage, Progress& progress, platform::Failure& failure) {
  if (const std::unique_ptr<PartitionedJoin> setAside = JoinSetAside(db, result, workers, output)) {
    stage = {output, "joining the rows and writing them"};
    progress.Stage("joining");
    return WriteSetAside(db, result, *setAside, workers, output, started, progress, failure);
  }
  // Where the written order pairs rows that a later relation filters, the
  // ordered join finds the same rows in the same order without pairing them.
  const std::unique_ptr<planner::OrderedJoin> ordered = planner::OrderedJoin::Make(db, workers);
  if (!ordered) result.Prepare(workers);
  // The joined rows go to the file as they are produced, part by part; a
  // thread a first row at most.
  stage = {output, "joining the rows and writing them"};
  const std::uint64_t units = ordered ? ordered->Units() : result.Units();
  const std::uint64_t firstUnits = ordered ? ordered->FirstUnits() : result.FirstUnits();
  const std::size_t firstRows = ordered ? static_cast<std::size_t>(ordered->Units()) : result.FirstRows();
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(workers.most(), firstRows));
  std::vector<Chain::Walker> walkers;
  std::vector<planner::OrderedJoin::Walker> orderedWalkers;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    if (ordered)
      orderedWalkers.emplace_back(*ordered);
    else
      walkers.emplace_back(result);
  }
  const auto produce = [&](std::uint64_t begin, std::uint64_t end, unsigned worker, EmitRow emit) {
    if (ordered)
      orderedWalkers[worker].Walk(begin, end, emit);
    else
      walkers[worker].Walk(begin, end, emit);
  };
  progress.Stage("joining");
  RowParts parts{{units, firstUnits, 0}, threads, &workers, produce, &progress, db.fileBytes.get()};
  parts.leastRowBytes = ordered ? 0 : LeastRowBytes(result);
  parts.crLf = db.crLf;
  // Only an empty result is looked into afterwards, in the relation file.
  parts.inputDoneWithRows = true;
  return Fileba(db.File(), output, result.columns(), parts, &failure, &started);
}

// Joins the loaded relations and writes the output; `stage` follows what it
// is doing. Returns the exit status; throws when memory runs out.
int JoinAndWrite(const Relacio& db, Diagnostics& diagnostics, Workers& workers, const char* input, const char* output,
                 StartedOutput& started, Stage& stage, const Out& out) {
  stage = {input, "indexing the relations to join"};
  out.progress.Stage("indexing");
  Chain result(db);
  if (!WriteJoined(db, result, workers, output, started, stage, out.progress, diagnostics.failure)) {
    const bool ofInput = diagnostics.failure.ofInput;
    return FailedAt(out.progress, out.messages, out.errors, ofInput ? "Input error!" : "File creating error!",
                    diagnostics.failure, ofInput ? input : output);
  }
  if (!diagnostics.failure.reason.empty())
    PrintError(out.errors, {diagnostics.failure.path, ": warning: ", diagnostics.failure.reason});
  if (out.progress.Rows() == 0) {
    out.progress.Stage("looking for why the result is empty");
    const std::vector<std::string> why = ExplainEmptyResult(db, diagnostics.joinLines, input);
    const auto quiet = out.progress.Quiet();
    for (const std::string& line : why) PrintError(out.errors, {line});
  }
  return 0;
}

// Whether the copy of the relation file goes to the output on a thread of
// its own while the relations are loaded and indexed: not on one thread,
// nor where the file takes more than half the memory the run may use (the
// copy's pages would crowd out the file's and the index's).
bool WritesAhead(std::uint64_t fileBytes, unsigned threads, std::uint64_t budget) {
  return threads > 1 && (budget == 0 || fileBytes <= budget / 2);
}

// Loads the relations, tells the warnings, and joins and writes them;
// `stage` follows what it is doing. Returns the exit status; throws when
// memory runs out.
int LoadJoinAndWrite(const char* input, const char* output, Stage& stage, Progress& progress, std::FILE* messages,
                     std::FILE* errors) {
  const unsigned threadCount = ThreadCount();
  PrintSettingWarnings(errors, threadCount, progress);
  Workers workers(threadCount);
  Diagnostics diagnostics;
  Relacio db;
  std::shared_ptr<const platform::InputBytes> bytes = platform::InputBytes::Open(input, &diagnostics.failure);
  if (!bytes) return FailedAt(progress, messages, errors, "Input error!", diagnostics.failure, input);
  // Gone before the relations, whose file its thread reads.
  StartedOutput started(bytes->view(), workers.most(), &progress);
  const std::uint64_t budget = MemoryBudget();
  if (WritesAhead(bytes->view().size(), threadCount, budget)) started.OpenAhead(output, workers);
  // Under a memory limit smaller than the relation file, threads that each
  // fault in the pages of a stretch of their own reclaim each other's and
  // wait on each other: one thread then reads it from start to end, and
  // lets the pages go behind it.
  const bool alone = budget != 0 && bytes->view().size() > budget;
  db.LoadBytes(std::move(bytes), &diagnostics, alone ? nullptr : &workers, alone);
  PrintWarnings(errors, diagnostics, input, progress);
  if (StrictModeRefuses(diagnostics))
    return Failed(progress, messages, errors, "Input error!", {input, ": ", StrictRefusal(diagnostics)});
  return JoinAndWrite(db, diagnostics, workers, input, output, started, stage, {messages, errors, progress});
}

}  // namespace

int Run(int argc, const char* const* argv, std::FILE* messages, std::FILE* errors) {
  // A write to a pipe whose reader has gone fails instead of ending the
  // run by SIGPIPE: the output's then fails the run with its reason, and a
  // message nobody reads still leaves the run's own status.
  const platform::BrokenPipeTolerated brokenPipes;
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
