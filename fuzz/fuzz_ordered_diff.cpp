// The ordered join against the plain chain: a relation file decoded from the
// input (tests/random_join_file.h: repeats within headers, ragged rows, a
// tiny alphabet of values with empty and blank ones, several relations of
// one name, join lists of one to eight names with repeats and names that
// match nothing), loaded, and joined both ways. Where the ordered join takes
// the list, its columns and rows must be the chain's, in the same order, on
// one to three threads and in parts of one to three first rows, as the
// input's last byte says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "byte_decoder.h"
#include "join/chain.h"
#include "join/planner/ordered_join.h"
#include "parallel/workers.h"
#include "random_join_file.h"
#include "relation_builders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t last = size > 0 ? data[size - 1] : 0;
  const unsigned threads = 1 + last % 3u;
  const std::uint64_t partUnits = last / 3u % 4u;  // 0: parts sized by what they yield
  Decoder d(data, size);
  const Relacio db = LoadedFrom(random_join_file::Make(d));
  Workers workers(threads);
  const std::unique_ptr<planner::OrderedJoin> ordered = planner::OrderedJoin::Make(db, workers);
  if (!ordered) return 0;
  const egyrel expected = Chain(db).Collect();
  const egyrel got = ordered->Collect(workers, {threads, partUnits});
  if (got.columns != expected.columns) std::abort();
  if (AsTable(got.rows) != AsTable(expected.rows)) std::abort();
  return 0;
}
