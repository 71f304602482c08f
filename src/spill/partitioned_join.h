// The join of two relations when the relation file's pages and the right
// relation's index cannot stay in memory together: probing at random would
// then read a page back from the disk for nearly every row. Instead, one
// sequential pass over each relation splits its rows by the hash of their
// key into partitions that each fit, set aside in an unnamed scratch file;
// each partition is joined alone, in memory, its left rows in left order;
// and a last sequential pass over the left relation takes each row's joined
// rows from its partition, which restores the left-major order. The rows
// come out as the walk of the chain gives them, value for value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "join/chain.h"
#include "join/join_plan.h"
#include "parallel/workers.h"
#include "platform/platform.h"
#include "platform/scratch.h"
#include "relation/records.h"
#include "spill/partition_file.h"
#include "spill/scratch_writer.h"

class PartitionedJoin {
 public:
  // Whether the in-memory walk of `chain` fits in `budget` bytes together
  // with the relation file of `fileBytes` (a budget of 0: no limit known).
  static bool FitsInMemory(const Chain& chain, std::uint64_t fileBytes, std::uint64_t budget);
  // The join for `chain` in `budget` bytes, on up to `threads` threads;
  // null unless the chain has this shape: two relations, both held as
  // lines, every row as wide as its header, the right rows found by a key
  // of the left row and nothing else compared.
  // The rows are read as lines of `file`, the relation file.
  static std::unique_ptr<PartitionedJoin> For(const Chain& chain, const platform::InputBytes& file,
                                              std::uint64_t budget, unsigned threads);

  // Splits both relations and joins each partition, setting the results
  // aside beside `outputPath` (or in TMPDIR). False when no scratch file can
  // be made; throws SpillFailed when it cannot be written or read.
  bool Prepare(const std::string& outputPath, Workers& workers);
  // Hands the joined rows to `emit`, in left-major order.
  void Produce(EmitRow emit) const;

  std::size_t Partitions() const { return partitions_; }
  // The memory budget it was made for.
  std::uint64_t Budget() const { return budget_; }

 private:
  PartitionedJoin(const Rows& left, const Rows& right, const platform::InputBytes& file, std::size_t rightWidth,
                  JoinPlan plan, std::size_t partitions, std::size_t chunk, std::size_t ahead, unsigned threads,
                  unsigned lanes);
  std::size_t PartOf(std::uint64_t hash) const { return shift_ >= 64 ? 0 : static_cast<std::size_t>(hash >> shift_); }
  void SplitRight(std::size_t lane);
  void SplitLeft(std::size_t lane);
  // What joining a partition takes, kept from one partition to the next.
  struct PartitionTable {
    std::string right;  // its right records
    // A right record: its key's hash, where it starts, the next of its
    // chain (1 + its number, 0 at the end); together, as a probe takes them.
    struct Entry {
      std::uint64_t hash;
      std::uint64_t start;
      std::uint32_t next;
    };
    std::vector<Entry> entries;
    std::vector<std::uint32_t> heads;  // by hash: 1 + the chain's first record
  };
  // Reads partition p's right records into `t` and chains them by key;
  // false when it has none.
  bool TableOf(std::size_t p, PartitionTable& t) const;
  void JoinPartition(std::size_t p, PartitionTable& table) const;

  const Rows& left_;
  const Rows& right_;
  // Whose lines the rows are: each pass over them reads them from start to
  // end and lets their pages go behind it; under a memory limit smaller
  // than the file they would have to leave anyway.
  const platform::InputBytes& file_bytes_;
  JoinPlan plan_;
  std::vector<bool> kept_;  // the right positions that the joined row keeps
  std::size_t keptCount_ = 0;
  std::vector<std::uint32_t> keyInOrder_;  // 0, 1, ...: the key's values as a left record holds them
  unsigned placeBytes_ = 1;                // of a left row's place in a record
  std::size_t partitions_;
  unsigned shift_;
  std::size_t chunk_;
  std::size_t ahead_;  // chunks of joined rows read ahead
  unsigned threads_;   // partitions joined at once
  unsigned lanes_;     // stretches of a relation split at once
  bool ownThreads_;    // the file and the joined rows are read ahead on threads of their own
  std::uint64_t budget_ = 0;
  std::size_t block_ = std::size_t{1} << 20;  // the relation file is read in blocks of this size
  platform::ScratchFile file_;
  std::unique_ptr<ScratchWriter> writer_;
  std::unique_ptr<PartitionFile> rightParts_, leftParts_, results_;
};
