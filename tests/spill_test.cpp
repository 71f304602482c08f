// The partitioned join in-process: which chains it takes, and that the rows
// it produces are those of the chain's own walk, value for value and in the
// same order, however many partitions and threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "join/chain.h"
#include "parallel/workers.h"
#include "platform/scratch.h"
#include "relation/key_hash.h"
#include "relation/records.h"
#include "spill/partitioned_join.h"
#include "support.h"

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
      const auto join = PartitionedJoin::For(chain, budget, threads);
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

INSTANTIATE_TEST_SUITE_P(Table, PartitionedRows,
                         testing::Values(SpillCase{"a key of two columns, groups and misses", Mixed()},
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
  const auto join = PartitionedJoin::For(chain, 1, 1);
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
  EXPECT_EQ(PartitionedJoin::For(chain, 1, 1), nullptr);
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
