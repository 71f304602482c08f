// Records set aside by partition in one scratch file.
#include "spill/partition_file.h"

#include <algorithm>

#include "spill/scratch_writer.h"

PartitionFile::PartitionFile(ScratchWriter& writer, std::size_t partitions, std::size_t chunkBytes, std::size_t lanes)
    : writer_(writer),
      file_(writer.File()),
      partitions_(partitions),
      chunkBytes_(chunkBytes),
      parts_(partitions * lanes) {}

char* PartitionFile::Reserve(std::size_t lane, std::size_t p, std::size_t n, std::uint64_t mark) {
  // Lanes lie one after another: with 4 partitions, partition 2 of lane 1 is part 6.
  Part& part = parts_[lane * partitions_ + p];
  if (part.buffer.capacity() < chunkBytes_) part.buffer.reserve(chunkBytes_);
  // With chunks of 100 bytes and 90 gathered, a 20-byte record sends the 90 first, while a 10-byte
  // one still fits.
  if (!part.buffer.empty() && part.buffer.size() + n > chunkBytes_) Send(part);
  const std::size_t at = part.buffer.size();
  // A record larger than a chunk makes a chunk of its own.
  part.buffer.resize(at + n);
  // Set only after Send(), so that the chunk just sent carries the mark of its own last record and
  // not of the one that did not fit.
  part.lastMark = mark;
  return part.buffer.data() + at;
}

void PartitionFile::Send(Part& part) {
  if (part.buffer.empty()) return;
  const std::size_t size = part.buffer.size();
  const std::uint64_t offset = writer_.Append(part.buffer);
  part.chunks.push_back({offset, size, part.lastMark});
}

void PartitionFile::Finish() {
  for (Part& part : parts_) {
    Send(part);
    // The swap gives the buffer's memory back, which clear() need not do.
    std::string().swap(part.buffer);
  }
  chunksOf_.assign(partitions_, {});
  for (std::size_t k = 0; k < parts_.size(); ++k) {
    // k passes through lane 0 first, so each partition's chunks line up lane after lane: with 4
    // partitions, parts 2 and 6 both go to partition 2, in that order.
    std::vector<Chunk>& chunks = chunksOf_[k % partitions_];
    chunks.insert(chunks.end(), parts_[k].chunks.begin(), parts_[k].chunks.end());
  }
  parts_.clear();
}

void PartitionFile::WillReadAll(std::size_t p) const {
  // Before Finish() there are no chunk lists, and the hint does nothing.
  if (p >= chunksOf_.size()) return;
  for (const Chunk& c : chunksOf_[p]) file_.WillRead(c.offset, c.size);
}

void PartitionFile::ReadAll(std::size_t p, std::string& out) const {
  // The sizes are summed first, so that `out` gets its full length once and each chunk is read
  // straight to its place.
  std::size_t bytes = 0;
  for (const Chunk& c : chunksOf_[p]) bytes += c.size;
  out.resize(bytes);
  WillReadAll(p);
  std::size_t at = 0;
  for (const Chunk& c : chunksOf_[p]) {
    if (!file_.ReadAt(c.offset, out.data() + at, c.size))
      throw SpillFailed("cannot read back the rows set aside in a temporary file");
    at += c.size;
  }
}

std::vector<PartitionFile::ChunkOf> PartitionFile::WantedOrder() const {
  // A chunk after the first is wanted when the last record of the chunk before it is taken, so it
  // sorts by that chunk's mark. If partition 0 has chunks marked 10, 30, 50 and partition 1 has
  // 20, 40, the order is (0,0), (1,0), (0,1), (1,1), (0,2).
  std::vector<ChunkOf> firsts, nexts;
  for (std::size_t p = 0; p < partitions_; ++p) {
    if (!chunksOf_[p].empty()) firsts.push_back({p, 0});
    for (std::size_t k = 1; k < chunksOf_[p].size(); ++k) nexts.push_back({p, k});
  }
  // Marks may repeat within a partition (one row's records over several
  // chunks) but not across partitions, whose rows differ.
  std::sort(nexts.begin(), nexts.end(), [this](ChunkOf a, ChunkOf b) {
    const std::uint64_t ma = chunksOf_[a.p][a.k - 1].lastMark, mb = chunksOf_[b.p][b.k - 1].lastMark;
    // On equal marks k decides within a partition, which keeps its chunks in the order they were
    // written.
    return ma != mb ? ma < mb : a.p != b.p ? a.p < b.p : a.k < b.k;
  });
  firsts.insert(firsts.end(), nexts.begin(), nexts.end());
  return firsts;
}

void PartitionFile::ReadChunk(ChunkOf c, std::string& out) const {
  const Chunk& chunk = chunksOf_[c.p][c.k];
  out.resize(chunk.size);
  if (!file_.ReadAt(chunk.offset, out.data(), chunk.size))
    throw SpillFailed("cannot read back the rows set aside in a temporary file");
}

std::string_view PartitionFile::Reader::Available() {
  // Until Take() has used up the chunk, calls return what is left of it. Send() records no empty
  // chunk, so an empty view can only mean the end. Reading the next chunk overwrites bytes_, and
  // with it the views returned before.
  if (at_ == bytes_.size()) {
    const std::vector<Chunk>& chunks = file_->chunksOf_[p_];
    if (chunk_ == chunks.size()) return {};
    const std::size_t k = chunk_++;
    // The next chunk is read from the disk while this one is taken.
    if (readAhead_ && chunk_ < chunks.size()) file_->file_.WillRead(chunks[chunk_].offset, chunks[chunk_].size);
    file_->ReadChunk({p_, k}, bytes_);
    at_ = 0;
  }
  return std::string_view(bytes_).substr(at_);
}
