// The writer: the output file holds a copy of the relation file, one added
// empty line, and the joined relation under the name result. The file at the
// output path is replaced only when all of it was written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "records.h"

// Produces the rows to write, in order, handing each to the EmitRow it gets.
using ProduceRows = FunctionRef<void(EmitRow)>;

// Writes the output file from the relation file's bytes, the joined
// relation's column names and its rows. False when the output cannot be
// created or completely written; the output path then keeps what it held,
// and `failure`, when given, says why. When true, `failure` holds a reason
// only for what could not be done once the output was in place (its folder
// not flushed to disk).
bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            ProduceRows rows, platform::Failure* failure = nullptr);
// The rows to write cut into parts, in order, that `threads` threads produce:
// produce(part, worker, emit) hands part's rows to emit, on the thread
// numbered `worker`. Parts are formatted on those threads and written in order.
struct RowParts {
  std::size_t count = 0;
  unsigned threads = 1;
  FunctionRef<void(std::size_t part, unsigned worker, EmitRow emit)> produce;
};
bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            RowParts parts, platform::Failure* failure = nullptr);
// The same for a relation held in memory.
bool Fileba(std::string_view relationFile, const char* outputPath, const egyrel& result);
