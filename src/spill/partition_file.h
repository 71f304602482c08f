// Records set aside by partition in one scratch file. Each partition gathers
// its records in a buffer of its own, which goes to the end of the file when
// it is full, so that the file is only ever written at its end; a partition
// is read back chunk by chunk in the order it was written, which keeps the
// order of its records. A record never spans two chunks. Threads may split
// stretches of one relation at once, each in a lane of its own: a partition
// is read back lane after lane, so stretches in order keep their rows in
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scratch.h"

// The scratch file could not be written or read back (a full disk, an I/O
// error): the run cannot go on with what it set aside.
struct SpillFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ScratchWriter;

class PartitionFile {
 public:
  // Its chunks go to the file through `writer`.
  PartitionFile(ScratchWriter& writer, std::size_t partitions, std::size_t chunkBytes, std::size_t lanes = 1);

  std::size_t partitions() const { return partitions_; }
  // Room for a record of n bytes at the end of partition p in `lane`, valid
  // until the next call for them. Threads may fill different partitions or
  // lanes at once.
  char* Reserve(std::size_t lane, std::size_t p, std::size_t n) { return Reserve(lane, p, n, 0); }
  char* Reserve(std::size_t p, std::size_t n) { return Reserve(0, p, n, 0); }
  // The same in one lane, for a record that a reader of every partition at
  // once takes at `mark` (a row's ref), which does not fall from one record
  // of a partition to the next.
  char* ReserveMarked(std::size_t p, std::size_t n, std::uint64_t mark) { return Reserve(0, p, n, mark); }
  // Sends every partition's last chunk to the file; no Reserve() after, and
  // no read before the writer has drained.
  void Finish();
  // Reads all of partition p into `out`, chunk after chunk.
  void ReadAll(std::size_t p, std::string& out) const;
  // Asks the disk for all of partition p, which a ReadAll() will soon want:
  // a hint.
  void WillReadAll(std::size_t p) const;

  std::size_t ChunkCount(std::size_t p) const { return chunksOf_[p].size(); }
  // Chunk k of partition p.
  struct ChunkOf {
    std::size_t p, k;
  };
  // Every chunk in the order a reader of all partitions at once wants them,
  // one that asks for a partition's first chunk at the start (partition
  // after partition) and for its next once it has taken the last record of
  // one: by the mark of that record.
  std::vector<ChunkOf> WantedOrder() const;
  // Reads chunk k of partition p into `out`; throws SpillFailed.
  void ReadChunk(ChunkOf c, std::string& out) const;

  // Reads one partition's records back in order, a chunk at a time.
  class Reader {
   public:
    // With `readAhead`, the disk is asked for the next chunk as soon as one
    // is read: for a few readers at once, each quick to take its chunk.
    // Many readers, each slow to, would have the chunks read ahead crowded
    // out of a memory limit before their turn, and read them twice.
    Reader(const PartitionFile& file, std::size_t p, bool readAhead = false)
        : file_(&file), p_(p), readAhead_(readAhead) {}
    // The bytes from the read position to the end of the current chunk;
    // empty at the partition's end.
    std::string_view Available();
    // Moves the read position on by n bytes of the current chunk.
    void Take(std::size_t n) { at_ += n; }

   private:
    const PartitionFile* file_;
    std::size_t p_;
    bool readAhead_;
    std::size_t chunk_ = 0;  // the next chunk to read
    std::string bytes_;
    std::size_t at_ = 0;
  };

 private:
  struct Chunk {
    std::uint64_t offset;
    std::size_t size;
    std::uint64_t lastMark;  // its last record's
  };
  struct Part {
    std::string buffer;
    std::vector<Chunk> chunks;
    std::uint64_t lastMark = 0;
  };
  char* Reserve(std::size_t lane, std::size_t p, std::size_t n, std::uint64_t mark);
  void Send(Part& part);

  ScratchWriter& writer_;
  const platform::ScratchFile& file_;
  std::size_t partitions_;
  std::vector<std::vector<Chunk>> chunksOf_;  // each partition's chunks, lane after lane (after Finish)
  std::size_t chunkBytes_;
  std::vector<Part> parts_;
};

// Plain numbers in a record, in the machine's own byte order: the file never
// leaves the run.
template <class T>
char* Put(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
  return p + sizeof v;
}
template <class T>
const char* Get(const char* p, T& v) {
  std::memcpy(&v, p, sizeof v);
  return p + sizeof v;
}
