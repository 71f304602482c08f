// The writer: the output file holds a copy of the relation file, one added
// empty line, and the joined relation under the name result. The file at the
// output path is replaced only when all of it was written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/progress.h"
#include "parallel/ordered_parts.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "relation/records.h"
#include "write/started_output.h"

// Produces the rows to write, in order, handing each to the EmitRow it gets.
using ProduceRows = FunctionRef<void(EmitRow)>;

// Writes the output file from the relation file's bytes, the joined
// relation's column names and its rows. False when the output cannot be
// created or completely written, or the relation file changed meanwhile
// (`failure.ofInput`); the output path then keeps what it held, and
// `failure`, when given, says why. When true, `failure` holds a reason
// only for what could not be done once the output was in place (its folder
// not flushed to disk).
bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            ProduceRows rows, platform::Failure* failure = nullptr);
// The rows to write, as a walk cut into parts that threads produce:
// produce(begin, end, worker, emit) hands the rows of the units [begin, end)
// to emit, on the thread numbered `worker`. With threads, each part is
// formatted on the thread that found its rows, and the parts are written in
// order. `progress`, when given, is told the rows and bytes written as they go.
struct RowParts {
  ordered_parts::Cutting cutting;
  unsigned threads = 1;
  Workers* workers = nullptr;  // where the threads come from (none: the calling thread alone)
  FunctionRef<void(std::uint64_t begin, std::uint64_t end, unsigned worker, EmitRow emit)> produce;
  Progress* progress = nullptr;
  // The relation file the rows come from, asked once every row is written
  // whether it stayed the same: the output is put in place only then.
  const platform::InputBytes* input = nullptr;
  // Bytes the rows will take at least, when that is certain before they are
  // written (0: not known): a result that cannot fit in the output's file
  // system fails at once, before it fills the disk.
  std::uint64_t leastRowBytes = 0;
  // Whether a line of the relation file ends in CR LF, when the loader has
  // seen (none: the writer looks for itself, a pass over the file).
  std::optional<bool> crLf = std::nullopt;
  // Whether the copy of the relation file reads `input` through its
  // descriptor rather than through the mapping: under a memory limit
  // smaller than the file, its pages have left the memory by then.
  bool readCopy = false;
  // Nothing reads the relation file once the rows are written, if there
  // are any: its pages are given back while the output is flushed to disk.
  bool inputDoneWithRows = false;
};
// With `started` tried (StartedOutput::OpenAhead), the output is that one,
// or its failure; the copy its thread has written is not written again.
bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            const RowParts& parts, platform::Failure* failure = nullptr, StartedOutput* started = nullptr);
// The same for a relation held in memory.
bool Fileba(std::string_view relationFile, const char* outputPath, const egyrel& result);
