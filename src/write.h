// The writer: the output file holds a copy of the relation file, one added
// empty line, and the joined relation under the name result. The file at the
// output path is replaced only when all of it was written.
#pragma once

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
// and `failure`, when given, says why.
bool Fileba(std::string_view relationFile, const char* outputPath, const std::vector<std::string>& columns,
            ProduceRows rows, platform::Failure* failure = nullptr);
// The same for a relation held in memory.
bool Fileba(std::string_view relationFile, const char* outputPath, const egyrel& result);
