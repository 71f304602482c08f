// The partitioned join: split, join partition by partition, merge by left row.
#include "spill/partitioned_join.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "relation/key_hash.h"
#include "spill/chunk_prefetch.h"
#include "spill/line_stream.h"

namespace {

// What the in-memory walk needs besides the file's pages, bytes a right row:
// half its index. Measured in a memory cgroup with the file's pages charged
// (w6_4m, 164 MB, an index of 48 MB): the walk in memory took 2.75 s at 1.0
// times the file against 2.23 s in partitions, and 0.62 s at 1.25 times
// against 2.02 s.
constexpr std::uint64_t kIndexBytesPerRow = 8;
// A partition joined in memory: its records, an entry each (hash, start,
// next), and the table's heads.
constexpr std::uint64_t kTableBytesPerRow = 24 + 8;
// Of the budget, the share that partitions joined at once may take; the rest
// is for the buffers of the partitions, the file's pages read in passing and
// the output's pages on their way to the disk.
constexpr std::uint64_t kPartitionShare = 4;
constexpr std::size_t kMostPartitions = std::size_t{1} << 14;
// A partition joined in memory, at most: the probes of a larger table wait
// on the memory more than on the processor's caches. Measured at ten times
// w6_4m (1.7 GB) in a quarter and half of its size: the partitions' join
// took 1.5 s and 1.2 s against 2.3 s and 4.0 s with partitions as large as
// the budget allows (27 and 54 MB).
constexpr std::uint64_t kMostPartitionBytes = std::uint64_t{4} << 20;
constexpr std::size_t kLeastChunk = 4096, kMostChunk = std::size_t{1} << 20;
// Partitions joined at once, at most: under a memory limit every thread
// that takes a page reclaims one, and many of them at once wait on each
// other more than they join.
constexpr unsigned kMostThreads = 4;
// The blocks that a pass reads the relation file in: each pass holds about
// three (its own and two read ahead), and two passes run at once.
constexpr std::uint64_t kBlockShare = 64;
constexpr std::size_t kLeastBlock = std::size_t{64} << 10, kMostBlock = std::size_t{1} << 20;
// The chunks on their way to the scratch file, at most: a share of the
// budget, within bounds.
constexpr std::uint64_t kWriteAheadShare = 16;
constexpr std::size_t kLeastWriteAhead = std::size_t{256} << 10, kMostWriteAhead = std::size_t{4} << 20;
// The least budget in which the chunks are written on a thread of their
// own. Measured, w6_4m (164 MB) in a cgroup of 24 MB: 0.91 s with it
// against 0.99 without; in one of 16 MB, 1.50 against 1.27.
constexpr std::uint64_t kScratchWriterBudget = std::uint64_t{20} << 20;
// Chunks of joined rows read ahead, at least: the disk takes a few reads at once.
constexpr std::size_t kLeastAhead = 8;

// The one width of every row, when they all have the header's width.
bool AllOfWidth(const Rows& rows, std::size_t width) {
  std::vector<std::size_t> widths;
  return rows.Widths(1, widths) && (widths.empty() || (widths.size() == 1 && widths[0] == width));
}

// A right row set aside: its values, each with a byte of length (most of
// them), the separators and blanks of its line dropped.
std::uint64_t SpilledBytes(const Rows& rows, std::size_t width) {
  return rows.EndRef() - rows.FirstRef() + rows.size() * width;
}

// The lengths of values in a record take a byte for each 7 bits they need:
// they are mostly small, and every byte set aside is written to the disk
// and read back.
std::size_t NumberBytes(std::uint64_t n) {
  std::size_t bytes = 1;
  for (; n >= 128; n >>= 7) ++bytes;
  return bytes;
}
char* PutNumber(char* p, std::uint64_t n) {
  for (; n >= 128; n >>= 7) *p++ = static_cast<char>((n & 127) | 128);
  *p++ = static_cast<char>(n);
  return p;
}
const char* GetNumber(const char* p, std::uint64_t& n) {
  n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::uint64_t>(b & 127) << shift;
    if (b < 128) return p;
  }
}

// A row's place in a record takes the same bytes in every record of a run,
// as few as the relation's places need, the lowest first: a number of
// varying length would cost the readers a mispredicted branch a record.
unsigned PlaceBytes(std::uint64_t most) {
  unsigned bytes = 1;
  for (; most >= 256; most >>= 8) ++bytes;
  return bytes;
}
char* PutPlace(char* p, std::uint64_t n, unsigned bytes) {
  for (unsigned k = 0; k < bytes; ++k, n >>= 8) *p++ = static_cast<char>(n & 255);
  return p;
}
const char* GetPlace(const char* p, std::uint64_t& n, unsigned bytes) {
  n = 0;
  for (unsigned k = 0; k < bytes; ++k) n |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  return p + bytes;
}

// A record of values: each one's length, then its bytes. How many they are
// is known to the reader: every row of a relation has its header's width.
std::size_t ValuesBytes(Values v) {
  std::size_t n = 0;
  for (std::string_view s : v) n += NumberBytes(s.size()) + s.size();
  return n;
}
char* PutValues(char* p, Values v) {
  for (std::string_view s : v) {
    p = PutNumber(p, s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  return p;
}
// Appends the n values of the record at p to `out`; returns where it ends.
const char* GetValues(const char* p, std::size_t n, std::vector<std::string_view>& out) {
  for (std::size_t k = 0; k < n; ++k) {
    std::uint64_t len;
    p = GetNumber(p, len);
    out.emplace_back(p, static_cast<std::size_t>(len));
    p += len;
  }
  return p;
}

}  // namespace

bool PartitionedJoin::FitsInMemory(const Chain& chain, std::uint64_t fileBytes, std::uint64_t budget) {
  if (budget == 0) return true;
  std::uint64_t index = 0;
  for (const ChainStep& s : chain.StepList()) index += kIndexBytesPerRow * s.step->rightRows().size();
  return budget >= fileBytes + index;
}

std::unique_ptr<PartitionedJoin> PartitionedJoin::For(const Chain& chain, const platform::InputBytes& file,
                                                      std::uint64_t budget, unsigned threads) {
  const egyrel* first = chain.First();
  if (first == nullptr || chain.StepList().size() != 1) return nullptr;
  const JoinStep& step = *chain.StepList()[0].step;
  const Rows& left = first->rows;
  const Rows& right = step.rightRows();
  const std::size_t leftWidth = first->columns.size();
  const std::size_t rightWidth = step.columns().count - leftWidth;
  if (!left.HeldAsLines() || !right.HeldAsLines() || !AllOfWidth(left, leftWidth) || !AllOfWidth(right, rightWidth))
    return nullptr;
  JoinPlan plan = MakePlan(step.columns(), leftWidth);
  if (plan.leftKey.empty() || !plan.leftEqual.empty() || !plan.rightEqual.empty() || !plan.leftRemoved.empty() ||
      plan.width != leftWidth || plan.rightMinWidth > rightWidth)
    return nullptr;
  // Partitions small enough that `threads` of them fit in the budget's share.
  threads = std::clamp(threads, 1u, kMostThreads);
  const std::uint64_t need = SpilledBytes(right, rightWidth) + kTableBytesPerRow * right.size();
  const std::uint64_t room = std::clamp<std::uint64_t>(budget / kPartitionShare / threads, 1, kMostPartitionBytes);
  const std::uint64_t wanted = std::clamp<std::uint64_t>((need + room - 1) / room, 1, kMostPartitions);
  const std::size_t partitions = std::bit_ceil(static_cast<std::size_t>(wanted));
  // Threads that each split a stretch of their own under a limit below the
  // file wait on each other's pages and on the scratch file more than they
  // split: then one thread reads the relations, from start to end.
  const unsigned lanes = budget >= left.File().size() ? threads : 1;
  // Two partitioned streams hold a chunk a partition and lane each; the
  // joined rows a chunk a partition, and as many again read ahead.
  const std::size_t chunk =
      std::clamp<std::size_t>(static_cast<std::size_t>(budget / 8 / partitions / lanes), kLeastChunk, kMostChunk);
  const std::size_t ahead = std::max<std::size_t>(kLeastAhead, partitions / 2);
  std::unique_ptr<PartitionedJoin> join(
      new PartitionedJoin(left, right, file, rightWidth, std::move(plan), partitions, chunk, ahead, threads, lanes));
  join->budget_ = budget;
  join->block_ = std::clamp<std::size_t>(static_cast<std::size_t>(budget / kBlockShare), kLeastBlock, kMostBlock);
  return join;
}

PartitionedJoin::PartitionedJoin(const Rows& left, const Rows& right, const platform::InputBytes& file,
                                 std::size_t rightWidth, JoinPlan plan, std::size_t partitions, std::size_t chunk,
                                 std::size_t ahead, unsigned threads, unsigned lanes)
    : left_(left),
      right_(right),
      file_bytes_(file),
      plan_(std::move(plan)),
      partitions_(partitions),
      shift_(64 - static_cast<unsigned>(std::countr_zero(partitions))),
      chunk_(chunk),
      ahead_(ahead),
      threads_(threads),
      lanes_(lanes),
      // Readers besides the run's threads only where their stacks cannot
      // take the address space that the run needs (ulimit -v).
      ownThreads_(threads > 1 && platform::FitThreadsToAddressSpace(threads) == threads) {
  // From the header, not from a row: a right relation without rows still
  // has the key positions that the joined row drops.
  kept_.assign(rightWidth, true);
  for (std::uint32_t r : plan_.rightRemoved) kept_[r] = false;
  keptCount_ = static_cast<std::size_t>(std::count(kept_.begin(), kept_.end(), true));
  for (std::uint32_t k = 0; k < plan_.leftKey.size(); ++k) keyInOrder_.push_back(k);
  placeBytes_ = PlaceBytes(left_.EndRef() - left_.FirstRef());
}

bool PartitionedJoin::Prepare(const std::string& outputPath, Workers& workers) {
  if (!file_.Open(outputPath)) return false;
  const auto ahead =
      std::clamp<std::size_t>(static_cast<std::size_t>(budget_ / kWriteAheadShare), kLeastWriteAhead, kMostWriteAhead);
  writer_ = std::make_unique<ScratchWriter>(file_, ahead, ownThreads_ && budget_ >= kScratchWriterBudget);
  rightParts_ = std::make_unique<PartitionFile>(*writer_, partitions_, chunk_, lanes_);
  leftParts_ = std::make_unique<PartitionFile>(*writer_, partitions_, chunk_, lanes_);
  results_ = std::make_unique<PartitionFile>(*writer_, partitions_, chunk_ * lanes_);
  // Both relations are split at once, each in its lanes.
  workers.ForEach(2 * lanes_, [this](std::size_t task, unsigned) {
    if (task % 2 == 0)
      SplitRight(task / 2);
    else
      SplitLeft(task / 2);
  });
  rightParts_->Finish();
  leftParts_->Finish();
  writer_->Drain();
  // The partitions' buffers were the split threads'; the tables go on others.
  platform::ReturnFreedMemory();
  // Each of a few threads joins every so many partitions, reusing its memory.
  workers.ForEach(threads_, [this](std::size_t lane, unsigned) {
    PartitionTable table;
    for (std::size_t p = lane; p < partitions_; p += threads_) {
      // The next partition's right rows come from the disk while this one is joined.
      rightParts_->WillReadAll(p + threads_);
      JoinPartition(p, table);
    }
  });
  results_->Finish();
  writer_->Drain();
  platform::ReturnFreedMemory();
  return true;
}

namespace {

// Where the rows of stretch `lane` of `threads` stretches start: the first
// row at or after its share of the lines' bytes.
RowRef StretchStart(const Rows& rows, std::size_t lane, unsigned threads) {
  const std::uint64_t span = rows.EndRef() - rows.FirstRef();
  if (lane >= threads) return rows.EndRef();
  return rows.RefFrom(rows.FirstRef() + span / threads * lane);
}

}  // namespace

// A right record: the row's values (the partition's join hashes the key
// again).
void PartitionedJoin::SplitRight(std::size_t lane) {
  std::vector<std::string_view> row;
  LineStream rows(file_bytes_, StretchStart(right_, lane, lanes_), StretchStart(right_, lane + 1, lanes_), ownThreads_,
                  block_);
  for (RowRef ref; rows.Next(ref, row); row.clear()) {
    const std::uint64_t h = KeyHash(row, plan_.rightKey);
    PutValues(rightParts_->Reserve(lane, PartOf(h), ValuesBytes(row)), row);
  }
}

// A left record: where the row starts after the relation's first, then the
// key's values.
void PartitionedJoin::SplitLeft(std::size_t lane) {
  std::vector<std::string_view> row, key;
  LineStream rows(file_bytes_, StretchStart(left_, lane, lanes_), StretchStart(left_, lane + 1, lanes_), ownThreads_,
                  block_);
  for (RowRef at; rows.Next(at, row); row.clear()) {
    const std::uint64_t h = KeyHash(row, plan_.leftKey);
    key.clear();
    for (std::uint32_t k : plan_.leftKey) key.push_back(row[k]);
    const std::uint64_t place = at - left_.FirstRef();
    PutValues(PutPlace(leftParts_->Reserve(lane, PartOf(h), placeBytes_ + ValuesBytes(key)), place, placeBytes_), key);
  }
}

// The right rows of partition p in a table by key, each chain in right-row
// order.
bool PartitionedJoin::TableOf(std::size_t p, PartitionTable& t) const {
  std::string& right = t.right;
  rightParts_->ReadAll(p, right);
  t.entries.clear();
  std::vector<std::string_view> values;
  for (const char* at = right.data(); at < right.data() + right.size();) {
    const auto start = static_cast<std::uint64_t>(at - right.data());
    values.clear();
    at = GetValues(at, kept_.size(), values);
    t.entries.push_back({KeyHash(values, plan_.rightKey), start, 0});
  }
  if (t.entries.empty()) return false;
  if (t.entries.size() >= UINT32_MAX) throw SpillFailed("a partition of too many rows");
  t.heads.assign(std::bit_ceil(2 * t.entries.size()), 0);
  const std::size_t mask = t.heads.size() - 1;
  // Rows are put in front of their chain from the last, so a chain reads in row order.
  for (std::size_t r = t.entries.size(); r-- > 0;) {
    std::uint32_t& head = t.heads[t.entries[r].hash & mask];
    t.entries[r].next = head;
    head = static_cast<std::uint32_t>(r + 1);
  }
  return true;
}

// Each left row of partition p in left order, and for each the right rows
// of its key, set aside as the row's place and the values the joined row
// keeps of the right row.
void PartitionedJoin::JoinPartition(std::size_t p, PartitionTable& t) const {
  if (!TableOf(p, t)) return;
  const std::size_t mask = t.heads.size() - 1;
  std::vector<std::string_view> key, values, kept;
  PartitionFile::Reader lefts(*leftParts_, p, true);
  for (std::string_view chunk = lefts.Available(); !chunk.empty(); chunk = lefts.Available()) {
    std::uint64_t place;
    key.clear();
    const char* end = GetValues(GetPlace(chunk.data(), place, placeBytes_), keyInOrder_.size(), key);
    const std::uint64_t h = KeyHash(key, keyInOrder_);
    lefts.Take(static_cast<std::size_t>(end - chunk.data()));
    for (std::uint32_t r = t.heads[h & mask]; r != 0; r = t.entries[r - 1].next) {
      const PartitionTable::Entry& e = t.entries[r - 1];
      if (e.hash != h) continue;
      values.clear();
      GetValues(t.right.data() + e.start, kept_.size(), values);
      bool same = true;
      for (std::size_t k = 0; same && k < key.size(); ++k) same = values[plan_.rightKey[k]] == key[k];
      if (!same) continue;
      kept.clear();
      for (std::size_t v = 0; v < values.size(); ++v)
        if (kept_[v]) kept.push_back(values[v]);
      const std::size_t n = placeBytes_ + ValuesBytes(kept);
      PutValues(PutPlace(results_->ReserveMarked(p, n, place), place, placeBytes_), kept);
    }
  }
}

// Each left row in order, and after it its joined rows, from its
// partition's chunk; the next chunk of a partition is asked for as soon as
// the last record of one is taken, which is the order they are read ahead in.
void PartitionedJoin::Produce(EmitRow emit) const {
  ChunkPrefetch ahead(*results_, ahead_, ownThreads_ ? threads_ : 0);
  struct Cursor {
    std::string bytes;
    std::size_t at = 0, chunk = 0;
  };
  std::vector<Cursor> cursors(partitions_);
  const auto nextChunk = [&](std::size_t p, std::size_t k) {
    Cursor& c = cursors[p];
    c.at = 0;
    c.chunk = k;
    if (k == results_->ChunkCount(p)) return c.bytes.clear();
    const PartitionFile::ChunkOf got = ahead.Next(c.bytes);
    if (got.p != p || got.k != k) throw SpillFailed("the rows set aside came back out of order");
  };
  for (std::size_t p = 0; p < partitions_; ++p) nextChunk(p, 0);
  std::vector<std::string_view> row;
  LineStream rows(file_bytes_, left_.FirstRef(), left_.EndRef(), ownThreads_, block_);
  for (RowRef number; rows.Next(number, row); row.clear()) {
    const std::size_t width = row.size();
    const std::size_t p = PartOf(KeyHash(row, plan_.leftKey));
    Cursor& c = cursors[p];
    while (c.at < c.bytes.size()) {
      std::uint64_t of;
      const char* values = GetPlace(c.bytes.data() + c.at, of, placeBytes_);
      if (of != number - left_.FirstRef()) break;
      row.resize(width);
      const char* end = GetValues(values, keptCount_, row);
      emit(row);
      c.at = static_cast<std::size_t>(end - c.bytes.data());
      if (c.at == c.bytes.size()) nextChunk(p, c.chunk + 1);
    }
  }
}
