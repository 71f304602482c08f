// The run sequence: check the arguments, load the relation file, join, write
// the output file; a failure ends the run with its message and status 1.
// Standard output carries only that message. What the user may want to know
// besides goes to standard error: warnings about the relation file, which
// file failed and the system's reason, where memory ran out, the usage.
#include "run.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain.h"
#include "diagnostics.h"
#include "platform.h"
#include "records.h"
#include "write.h"

#ifndef RELJOIN_VERSION
#error "RELJOIN_VERSION is the program's version, defined by CMake from project(... VERSION ...)"
#endif

namespace {

// Threads for the join: RELJOIN_THREADS when it holds a number from 1 to
// kMaxThreads, else one a hardware thread.
constexpr unsigned long kMaxThreads = 256;
unsigned ThreadCount() {
  if (const char* setting = std::getenv("RELJOIN_THREADS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 1 && n <= kMaxThreads) return static_cast<unsigned>(n);
  }
  return std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(kMaxThreads));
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

void PrintWarnings(std::FILE* errors, const Diagnostics& diagnostics, const char* relationFile) {
  for (const std::string& line : diagnostics.Report(relationFile)) PrintError(errors, {line});
}

// The failure that a stage noted, as "PATH: reason".
void PrintFailure(std::FILE* errors, const platform::Failure& failure, const char* path) {
  const std::string_view reason = failure.reason.empty() ? std::string_view("failed") : failure.reason;
  PrintError(errors, {failure.path.empty() ? std::string_view(path) : failure.path, ": ", reason});
}

// What the run was doing, and on which file, should memory run out.
struct Stage {
  const char* path;
  std::string_view doing;
};

int OutOfMemory(std::FILE* messages, std::FILE* errors, const Stage& stage) {
  PrintMessage(messages, "Not enough memory!");
  PrintError(errors, {stage.path, ": out of memory while ", stage.doing});
  return 1;
}

}  // namespace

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

int Run(int argc, const char* const* argv, std::FILE* messages, std::FILE* errors) {
  if (argc != 3) {
    PrintMessage(messages, "Hibas parameterszam!");
    PrintUsage(errors);
    return 1;
  }
  const char* const input = argv[1];
  const char* const output = argv[2];
  Stage stage{input, "loading its relations"};
  try {
    Diagnostics diagnostics;
    Relacio db;
    if (!db.Feltolt(input, &diagnostics)) {
      PrintMessage(messages, "Input error!");
      PrintFailure(errors, diagnostics.failure, input);
      return 1;
    }
    PrintWarnings(errors, diagnostics, input);
    stage = {input, "indexing the relations to join"};
    const Chain result(db);
    // The joined rows go to the file as they are produced, part by part.
    stage = {output, "joining the rows and writing them"};
    const unsigned threads = result.PartCount() > 1 ? ThreadCount() : 1;
    std::vector<Chain::Walker> walkers;
    for (unsigned t = 0; t < threads; ++t) walkers.emplace_back(result);
    const auto produce = [&walkers](std::size_t part, unsigned worker, EmitRow emit) {
      walkers[worker].WalkPart(part, emit);
    };
    const RowParts parts{result.PartCount(), threads, produce};
    if (!Fileba(*db.fileBytes, output, result.columns(), parts, &diagnostics.failure)) {
      PrintMessage(messages, "File creating error!");
      PrintFailure(errors, diagnostics.failure, output);
      return 1;
    }
    if (!diagnostics.failure.reason.empty())
      PrintError(errors, {diagnostics.failure.path, ": warning: ", diagnostics.failure.reason});
  } catch (const std::bad_alloc&) {
    return OutOfMemory(messages, errors, stage);
  } catch (const std::length_error&) {
    // A size past what a container can hold is memory that cannot be had.
    return OutOfMemory(messages, errors, stage);
  }
  return 0;
}
