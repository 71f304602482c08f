// The partitioned join against the walk of the chain: a relation file decoded
// from the input (tests/random_join_file.h), loaded, and the first two names
// of its join list joined both ways. Where the partitioned join takes the
// chain, its rows must be the walk's, in the same order, under a budget of
// a byte to a MiB (one partition a row up to a few) on one to four threads,
// as the input's last byte says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "byte_decoder.h"
#include "join/chain.h"
#include "parallel/workers.h"
#include "random_join_file.h"
#include "relation_builders.h"
#include "spill/partitioned_join.h"

namespace {

constexpr std::uint64_t kBudgets[] = {1, 64, 4096, std::uint64_t{1} << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t last = size > 0 ? data[size - 1] : 0;
  const unsigned threads = 1 + last % 4u;
  const std::uint64_t budget = kBudgets[last / 4u % 4u];
  Decoder d(data, size);
  const Relacio db = LoadedFrom(random_join_file::Make(d));
  const Chain chain(db, 2);
  const std::unique_ptr<PartitionedJoin> join = PartitionedJoin::For(chain, *db.fileBytes, budget, threads);
  if (!join) return 0;
  Workers workers(threads);
  const std::string beside = (std::filesystem::temp_directory_path() / "fuzz_spill_diff.out").string();
  try {
    if (!join->Prepare(beside, workers)) return 0;  // no scratch files here
  } catch (const SpillFailed&) {
    return 0;  // a full disk is not the join's fault
  }
  Table got;
  join->Produce([&got](Values row) { got.emplace_back(row.begin(), row.end()); });
  const egyrel expected = chain.Collect();
  if (got != AsTable(expected.rows)) std::abort();
  return 0;
}
