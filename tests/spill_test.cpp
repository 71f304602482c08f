// The partitioned join in-process: which chains it takes, and that the rows
// it produces are those of the chain's own walk, value for value and in the
// same order, however many partitions and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "join/chain.h"
#include "parallel/workers.h"
#include "platform/scratch.h"
#include "relation/key_hash.h"
#include "relation/records.h"
#include "spill/line_stream.h"
#include "spill/partitioned_join.h"
#include "spill/scratch_writer.h"
#include "support.h"

#if defined(__linux__)
#include <sys/statfs.h>
#endif

namespace {

using Rows2 = std::vector<std::vector<std::string>>;

Rows2 Collected(FunctionRef<void(EmitRow)> produce) {
  Rows2 rows;
  produce([&rows](Values row) { rows.emplace_back(row.begin(), row.end()); });
  return rows;
}

// Appends the pieces to `s`, numbers in decimal.
void Add(std::string& s, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) s += p;
}
std::string N(int i) { return std::to_string(i); }

// Left rows whose keys repeat, miss, or meet a group of right rows; keys of
// two columns; values with blanks around them.
std::string Mixed() {
  std::string s = "L(k, j, a)\n";
  for (int i = 0; i < 3000; ++i) Add(s, {"k", N(i * 7 % 1009), ",  j", N(i % 3), " , a", N(i), "\n"});
  s += "\nR(j, b, k)\n";
  for (int i = 0; i < 2500; ++i) Add(s, {"j", N(i % 4), ", b", N(i), ", k", N(i % 1200), "\n"});
  return s + "\njoin(L, R)\n";
}

struct SpillCase {
  const char* what;
  std::string input;
};
void PrintTo(const SpillCase& c, std::ostream* os) { *os << c.what; }

// Where the system makes no unnamed scratch files (Windows), a run keeps its
// rows in memory and there is nothing to partition into.
bool ScratchFilesHere(const TempDir& folder) {
  platform::ScratchFile probe;
  return probe.Open(Utf8(folder / "out.txt"));
}

#if defined(__linux__)
// The folders that this process's unnamed files are in.
std::vector<std::string> UnnamedFilesFolders() {
  std::vector<std::string> folders;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code e;
    const std::string to = std::filesystem::read_symlink(fd.path(), e).string();
    const std::size_t hash = to.rfind("/#");
    if (!e && hash != std::string::npos && to.ends_with(" (deleted)")) folders.push_back(to.substr(0, hash));
  }
  return folders;
}

bool HeldInMemory(const std::filesystem::path& folder) {
  struct statfs fs;
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
}

// Beside an output sent to a device or a folder in memory, the rows set
// aside would stay in the memory that the run has too little of.
TEST(ScratchFile, LeavesAFolderInMemoryForOneOnADisk) {
  TempDir disk;
  if (!HeldInMemory("/dev/shm") || HeldInMemory(disk.path()) || !ScratchFilesHere(disk))
    GTEST_SKIP() << "no folder in memory and one on a disk to choose from";
  const char* const kept = std::getenv("TMPDIR");
  const std::string keptValue = kept != nullptr ? kept : "";
  ::setenv("TMPDIR", disk.path().c_str(), 1);
  {
    platform::ScratchFile file;
    ASSERT_TRUE(file.Open("/dev/shm/out.txt"));
    const std::vector<std::string> folders = UnnamedFilesFolders();
    EXPECT_NE(std::find(folders.begin(), folders.end(), disk.path().string()), folders.end());
    EXPECT_EQ(std::find(folders.begin(), folders.end(), "/dev/shm"), folders.end());
  }
  if (kept != nullptr)
    ::setenv("TMPDIR", keptValue.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
#endif

// Every relation's rows read through a buffer of any size are those cut from
// the mapped file, with the same refs.
TEST(LineStream, GivesTheRowsOfTheMapping) {
  const std::string longValue(3000, 'w');
  const std::string inputs[] = {
      "A(k, a)\nk1, a1\nk2,  a2 \n\nB(k, b)\nk1, b1\n\njoin(A, B)\n",
      "A(k, a)\r\nk1, a1\r\nk2, a2\r\n\r\nB(k, b)\r\nk1, b1\r\n",
      "A(k, a)\nk1, " + longValue + "\nk2, a2\n\nB(k, b)\nk1, b1",
  };
  TempDir t;
  for (const std::string& input : inputs) {
    WriteBytes(t / "in.txt", input);
    Relacio db;
    db.LoadBytes(platform::InputBytes::Open(Utf8(t / "in.txt").c_str()));
    for (const egyrel& r : db.relations) {
      Rows2 mapped;
      std::vector<RowRef> mappedRefs;
      std::vector<std::string_view> row;
      for (RowRef ref = r.rows.FirstRef(); ref < r.rows.EndRef(); row.clear()) {
        mappedRefs.push_back(ref);
        ref = r.rows.AppendRow(ref, row);
        mapped.emplace_back(row.begin(), row.end());
      }
      for (const std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{1} << 20}) {
        for (const bool ahead : {false, true}) {
          LineStream stream(*db.fileBytes, r.rows.FirstRef(), r.rows.EndRef(), ahead, block);
          Rows2 read;
          std::vector<RowRef> refs;
          for (RowRef ref; stream.Next(ref, row); row.clear()) {
            refs.push_back(ref);
            read.emplace_back(row.begin(), row.end());
          }
          EXPECT_EQ(read, mapped) << r.name << ", blocks of " << block << (ahead ? ", read ahead" : "");
          EXPECT_EQ(refs, mappedRefs) << r.name << ", blocks of " << block << (ahead ? ", read ahead" : "");
        }
      }
    }
  }
}

// Chunks sent from several threads at once, written on the writer's own
// thread or where they are sent, each read back at the place it was told,
// and each sender's chunks in the order it sent them; with room for a few
// chunks on their way only, so that senders wait for the writer.
TEST(ScratchWriter, PutsEachChunkWhereItTold) {
  TempDir dir;
  if (!ScratchFilesHere(dir)) GTEST_SKIP() << "no unnamed scratch files on this system";
  for (const bool ownThread : {false, true}) {
    platform::ScratchFile file;
    ASSERT_TRUE(file.Open(Utf8(dir / "out.txt")));
    ScratchWriter writer(file, 3000, ownThread);
    constexpr std::size_t kSenders = 3;
    constexpr int kChunks = 200;
    std::vector<std::vector<std::pair<std::uint64_t, std::string>>> sent(kSenders);
    std::vector<std::thread> senders;
    for (std::size_t t = 0; t < kSenders; ++t)
      senders.emplace_back([&, t] {
        const int n = static_cast<int>(t);
        std::string bytes;
        for (int k = 0; k < kChunks; ++k) {
          // Sizes from 1 to over a thousand bytes, each chunk's bytes its own.
          bytes.assign(static_cast<std::size_t>(1 + (k * 37 + n * 11) % 1200), static_cast<char>('a' + (k + n) % 26));
          bytes += N(n) + "/" + N(k);
          const std::string kept = bytes;
          try {
            sent[t].emplace_back(writer.Append(bytes), kept);
          } catch (const SpillFailed& e) {
            ADD_FAILURE() << e.what();
            return;
          }
          EXPECT_TRUE(bytes.empty());
        }
      });
    for (std::thread& s : senders) s.join();
    ASSERT_NO_THROW(writer.Drain());
    for (const auto& chunks : sent)
      for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (k > 0) {
          EXPECT_LT(chunks[k - 1].first, chunks[k].first);
        }
        std::string back(chunks[k].second.size(), '\0');
        ASSERT_TRUE(file.ReadAt(chunks[k].first, back.data(), back.size()));
        EXPECT_EQ(back, chunks[k].second) << (ownThread ? "own thread, " : "") << "chunk " << k;
      }
  }
}

// A file that takes nothing fails the run where it looks: at the chunk that
// was sent, or at the latest once the writer drains.
TEST(ScratchWriter, FailsWhenTheFileTakesNothing) {
  for (const bool ownThread : {false, true}) {
    platform::ScratchFile unopened;
    ScratchWriter writer(unopened, 1 << 20, ownThread);
    std::string bytes = "records";
    EXPECT_THROW(
        {
          writer.Append(bytes);
          writer.Drain();
        },
        SpillFailed)
        << (ownThread ? "own thread" : "where sent");
  }
}

class PartitionedRows : public testing::TestWithParam<SpillCase> {};

TEST_P(PartitionedRows, AreTheWalksRowsAtEveryBudgetAndThreadCount) {
  Relacio db;
  db.LoadBytes(GetParam().input);
  Chain chain(db);
  Workers one;
  chain.Prepare(one);
  const Rows2 walked = Collected([&chain](EmitRow emit) { chain.Walk(emit); });
  TempDir t;
  if (!ScratchFilesHere(t)) GTEST_SKIP() << "no unnamed scratch files on this system";
  for (const std::uint64_t budget : {std::uint64_t{1}, std::uint64_t{64} << 10, std::uint64_t{1} << 30}) {
    for (const unsigned threads : {1u, 3u}) {
      Workers workers(threads);
      const auto join = PartitionedJoin::For(chain, *db.fileBytes, budget, threads);
      ASSERT_NE(join, nullptr);
      ASSERT_TRUE(join->Prepare(Utf8(t / "out.txt"), workers));
      EXPECT_EQ(Collected([&join](EmitRow emit) { join->Produce(emit); }), walked)
          << "budget " << budget << ", " << threads << " threads, " << join->Partitions() << " partitions";
    }
  }
}

std::string OneToOne(int n) {
  std::string s = "A(id, x)\n";
  for (int i = 0; i < n; ++i) Add(s, {"u", N(i * 7919 % n), ", x", N(i), "\n"});
  s += "\nB(id, y)\n";
  for (int i = 0; i < n; ++i) Add(s, {"u", N(i), ", y", N(i), "\n"});
  return s + "\njoin(A, B)\n";
}

// Groups of right rows whose joined rows fill many chunks of a partition,
// one left row's running over from one chunk to the next.
std::string Groups() {
  std::string s = "A(k, a)\n";
  for (int i = 0; i < 2000; ++i) Add(s, {"k", N(i * 13 % 97), ", a", N(i), "\n"});
  s += "\nB(k, b)\n";
  for (int i = 0; i < 6000; ++i)
    Add(s, {"k", N(i % 97), ", b", N(i), "-", std::string(static_cast<std::size_t>(i % 40), 'v'), "\n"});
  return s + "\njoin(A, B)\n";
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionedRows,
                         testing::Values(SpillCase{"a key of two columns, groups and misses", Mixed()},
                                         SpillCase{"joined rows over many chunks of a partition", Groups()},
                                         SpillCase{"one to one, probed at random", OneToOne(5000)},
                                         SpillCase{"no left row joins",
                                                   "A(k, a)\nk1, a\n\nB(k, b)\nk2, b\n\njoin(A, B)\n"},
                                         SpillCase{"a name twice in the right header: both compared",
                                                   "A(k, a)\n1, a\n2, b\n\nB(k, k)\n1, 1\n1, 2\n2, 2\n\njoin(A, B)\n"},
                                         SpillCase{"a row of empty values",
                                                   "A(k, a)\n, \nk, a\n\nB(k, b)\n, b0\nk, b1\n, b2\n\njoin(A, B)\n"}),
                         [](const auto& p) { return "case_" + std::to_string(p.index); });

// Keys that all share one hash are told apart by their values alone.
TEST(PartitionedRowsOfOneHash, AreTheWalksRows) {
  if (TempDir probe; !ScratchFilesHere(probe)) GTEST_SKIP() << "no unnamed scratch files on this system";
  const std::uint64_t kept = key_hash::g_maskForTesting;
  key_hash::g_maskForTesting = 0;
  Relacio db;
  db.LoadBytes(Mixed());
  Chain chain(db);
  Workers one;
  chain.Prepare(one);
  const Rows2 walked = Collected([&chain](EmitRow emit) { chain.Walk(emit); });
  TempDir t;
  const auto join = PartitionedJoin::For(chain, *db.fileBytes, 1, 1);
  ASSERT_NE(join, nullptr);
  ASSERT_TRUE(join->Prepare(Utf8(t / "out.txt"), one));
  EXPECT_EQ(Collected([&join](EmitRow emit) { join->Produce(emit); }), walked);
  key_hash::g_maskForTesting = kept;
}

// Chains of another shape are left to the walk in memory.
struct OtherShape {
  const char* what;
  const char* input;
};
void PrintTo(const OtherShape& c, std::ostream* os) { *os << c.what; }
class NotPartitioned : public testing::TestWithParam<OtherShape> {};

TEST_P(NotPartitioned, LeavesTheChainToTheWalk) {
  Relacio db;
  db.LoadBytes(std::string(GetParam().input));
  const Chain chain(db);
  EXPECT_EQ(PartitionedJoin::For(chain, *db.fileBytes, 1, 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NotPartitioned,
    testing::Values(OtherShape{"three relations", "A(k)\n1\n\nB(k)\n1\n\nC(k)\n1\n\njoin(A, B, C)\n"},
                    OtherShape{"one relation", "A(k)\n1\n\njoin(A)\n"},
                    OtherShape{"no shared name: a product", "A(a)\n1\n\nB(b)\n2\n\njoin(A, B)\n"},
                    OtherShape{"a left row wider than its header", "A(k)\n1, 2\n\nB(k, b)\n1, b\n\njoin(A, B)\n"},
                    OtherShape{"a right row narrower than its header", "A(k)\n1\n\nB(k, b)\n1\n\njoin(A, B)\n"},
                    OtherShape{"a name twice in the left header", "A(k, k)\n1, 1\n\nB(k)\n1\n\njoin(A, B)\n"},
                    OtherShape{"the first name matches nothing", "B(k)\n1\n\njoin(Z, B)\n"}),
    [](const auto& p) { return "case_" + std::to_string(p.index); });

}  // namespace
