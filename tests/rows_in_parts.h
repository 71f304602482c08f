// Rows of a relation held in memory written through RowParts, a unit a
// row: the writer's tests and the tests of the output opened ahead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/workers.h"
#include "relation/records.h"
#include "support.h"
#include "write/started_output.h"
#include "write/write.h"

// Rows of `rows` on `threads` threads of `workers` (1: the calling thread
// alone, through the writer's buffer), into the output `started` (null:
// opened when the rows are ready).
inline bool WriteInParts(std::string_view source, const std::filesystem::path& out, const egyrel& rows,
                         Workers& workers, unsigned threads, StartedOutput* started = nullptr) {
  const auto produce = [&rows](std::uint64_t begin, std::uint64_t end, unsigned, EmitRow emit) {
    std::vector<std::string_view> row;
    for (std::uint64_t i = begin; i < end; ++i) {
      row.clear();
      rows.rows.AppendValues(static_cast<std::size_t>(i), row);
      emit(row);
    }
  };
  const RowParts parts{{rows.rows.size(), 1, 3}, threads, &workers, produce};
  return Fileba(source, Utf8(out).c_str(), rows.columns, parts, nullptr, started);
}

inline bool WriteInParts(std::string_view source, const std::filesystem::path& out, const egyrel& rows,
                         unsigned threads) {
  Workers workers(threads);
  return WriteInParts(source, out, rows, workers, threads);
}
