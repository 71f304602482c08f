// The run sequence: check the arguments, load the relation file, join, write
// the output file; a failure ends the run with its message and status 1.
#include "run.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chain.h"
#include "platform.h"
#include "records.h"
#include "write.h"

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

}  // namespace

int PrintMessage(std::FILE* messages, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), messages);
  std::fwrite(platform::kLineEnd.data(), 1, platform::kLineEnd.size(), messages);
  std::fflush(messages);
  return 1;
}

int Run(int argc, const char* const* argv, std::FILE* messages) {
  if (argc != 3) return PrintMessage(messages, "Hibas parameterszam!");
  try {
    Relacio db;
    if (!db.Feltolt(argv[1])) return PrintMessage(messages, "Input error!");
    // The joined rows go to the file as they are produced, part by part.
    const Chain result(db);
    const unsigned threads = result.PartCount() > 1 ? ThreadCount() : 1;
    std::vector<Chain::Walker> walkers;
    for (unsigned t = 0; t < threads; ++t) walkers.emplace_back(result);
    const auto produce = [&walkers](std::size_t part, unsigned worker, EmitRow emit) {
      walkers[worker].WalkPart(part, emit);
    };
    if (!Fileba(*db.fileBytes, argv[2], result.columns(), RowParts{result.PartCount(), threads, produce}))
      return PrintMessage(messages, "File creating error!");
  } catch (const std::bad_alloc&) {
    return PrintMessage(messages, "Not enough memory!");
  } catch (const std::length_error&) {
    // A size past what a container can hold is memory that cannot be had.
    return PrintMessage(messages, "Not enough memory!");
  }
  return 0;
}
