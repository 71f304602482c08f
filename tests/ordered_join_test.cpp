// The ordered join against the plain chain: the same columns and the same
// rows in the same order, on random files, on every order of a few join
// lists that the written order makes expensive, on several threads and in
// parts of a few rows; and the shapes it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "join/chain.h"
#include "join/planner/join_shape.h"
#include "join/planner/ordered_join.h"
#include "parallel/workers.h"
#include "relation/key_hash.h"

#include "random_join_file.h"
#include "relation_builders.h"

namespace {

class Random {
 public:
  explicit Random(unsigned seed) : g_(seed) {}
  unsigned Upto(unsigned hi) { return std::uniform_int_distribution<unsigned>(0, hi)(g_); }

 private:
  std::mt19937 g_;
};

struct Walking {
  unsigned threads;
  std::uint64_t partUnits;  // 0: parts sized by what they yield
};
const Walking kWalkings[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}};

// Whether the ordered join of `db`, when it takes the list, gives the
// chain's columns and rows on every walking. False when it does not take it.
bool SameAsChain(const Relacio& db, Workers& workers, const std::string& what) {
  const std::unique_ptr<planner::OrderedJoin> ordered = planner::OrderedJoin::Make(db, workers);
  if (!ordered) return false;
  const egyrel expected = Chain(db).Collect();
  const Table expectedRows = AsTable(expected.rows);
  for (const Walking& w : kWalkings) {
    const egyrel got = ordered->Collect(workers, {w.threads, w.partUnits});
    EXPECT_EQ(got.columns, expected.columns) << what;
    EXPECT_EQ(AsTable(got.rows), expectedRows) << what << "\non " << w.threads << " threads, parts of " << w.partUnits;
    if (testing::Test::HasFailure()) return true;
  }
  return true;
}

// Compares `files` random files; returns how many the ordered join took.
int CompareRandomFiles(unsigned seed, int files) {
  Workers workers(8);
  Random source(seed);
  int taken = 0;
  for (int fileNo = 0; fileNo < files && !testing::Test::HasFailure(); ++fileNo) {
    const std::string file = random_join_file::Make(source);
    if (SameAsChain(LoadedFrom(file), workers, "file " + std::to_string(fileNo) + ":\n" + file)) ++taken;
  }
  return taken;
}

TEST(OrderedJoin, AgreesWithTheChainOnRandomFiles) {
  // The files must reach the ordered join often enough to say something.
  const int taken = CompareRandomFiles(2027, 100000);
  EXPECT_GT(taken, 300) << taken;
}

// The random files again with a setting of the ordered join's that tests
// may change, each set by `set(true)` and put back by `set(false)`.
struct Setting {
  const char* what;
  unsigned seed;
  void (*set)(bool on);
};
const std::size_t kHeld = planner::g_mostHeldRowNumbers;
const std::uint64_t kStretch = planner::g_stretchBytes;
const Setting kSettings[] = {
    // Only the comparisons of values tell keys apart, in the groups the
    // walk probes and in the rows kept for them.
    {"every key hash the same", 2028, [](bool on) { key_hash::g_maskForTesting = on ? 0 : ~std::uint64_t{0}; }},
    // A prefix row with more joined rows than are held has them walked as
    // written: a few row numbers held make that the way of most rows.
    {"three row numbers held", 2029, [](bool on) { planner::g_mostHeldRowNumbers = on ? 3 : kHeld; }},
    // Relations cut into their tables in stretches of a line or two.
    {"stretches of five bytes", 2030, [](bool on) { planner::g_stretchBytes = on ? 5 : kStretch; }},
};

TEST(OrderedJoin, AgreesWithTheChainOnRandomFilesWithEachSetting) {
  for (const Setting& setting : kSettings) {
    setting.set(true);
    const int taken = CompareRandomFiles(setting.seed, 30000);
    setting.set(false);
    EXPECT_GT(taken, 100) << setting.what << ": " << taken;
  }
}

// A relation file of the relations `defs` (name, header, rows) joined in the
// order `order`.
std::string FileOf(const std::vector<std::pair<std::string, std::string>>& defs, const std::vector<int>& order,
                   Random& values, int rows, unsigned alphabet) {
  std::string file;
  for (const auto& [name, header] : defs) {
    file += name + "(" + header + ")\n";
    const auto width = static_cast<std::size_t>(std::count(header.begin(), header.end(), ',') + 1);
    for (int r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < width; ++k) {
        if (k > 0) file += ',';
        file += std::to_string(values.Upto(alphabet));
      }
      file += "\n";
    }
    file += "\n";
  }
  file += "join(";
  for (std::size_t i = 0; i < order.size(); ++i)
    file += (i ? ", " : "") + defs[static_cast<std::size_t>(order[i])].first;
  return file + ")\n";
}

struct AcyclicQuery {
  const char* name;
  std::vector<std::pair<std::string, std::string>> relations;
};

// Every order of the join list of acyclic queries gives the chain's rows for
// that order.
TEST(OrderedJoin, EveryOrderOfAcyclicListsAgreesWithTheChain) {
  const AcyclicQuery queries[] = {
      {"path", {{"R1", "x0,x1"}, {"R2", "x1,x2"}, {"R3", "x2,x3"}, {"R4", "x3,x4"}, {"R5", "x4,x5"}, {"R6", "x5,x6"}}},
      {"star", {{"F", "a,b,c,d,v"}, {"D1", "a,p"}, {"D2", "b,q"}, {"D3", "c,r"}, {"D4", "d,s"}}},
      {"snowflake and a product",
       {{"S", "s,n"}, {"E", "s,c,g"}, {"C", "c,t"}, {"T", "t,h"}, {"X", "y"}, {"U", "s,u,u"}}},
  };
  Workers workers(3);
  for (const AcyclicQuery& q : queries) {
    std::vector<int> order(q.relations.size());
    std::iota(order.begin(), order.end(), 0);
    int taken = 0;
    Random values(7);
    do {
      const std::string file = FileOf(q.relations, order, values, 6, 2);
      if (SameAsChain(LoadedFrom(file), workers, std::string(q.name) + ":\n" + file)) ++taken;
      if (testing::Test::HasFailure()) return;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(taken, 0) << q.name;
  }
}

struct ShapeCase {
  const char* what;
  std::vector<std::vector<std::string>> headers;
  bool writtenIsTree;
  bool acyclic;
  std::size_t prefix;  // when acyclic
};

TEST(JoinShape, TellsWhatTheWrittenOrderCostsAndWhatTheTreeAllows) {
  const ShapeCase cases[] = {
      {"a path as written", {{"a", "b"}, {"b", "c"}, {"c", "d"}}, true, true, 3},
      {"students, courses, enrolled", {{"s", "n"}, {"c", "t"}, {"s", "c"}}, false, true, 1},
      {"students, enrolled, courses", {{"s", "n"}, {"s", "c"}, {"c", "t"}}, true, true, 3},
      {"a product that stays", {{"a"}, {"b"}}, true, true, 2},
      {"a product, then a path", {{"a"}, {"b", "c"}, {"c", "d"}}, true, true, 3},
      {"a product that a later entry filters, after a path", {{"a", "b"}, {"b"}, {"x"}, {"b", "x"}}, false, true, 2},
      {"the star with its fact last", {{"a", "p"}, {"b", "q"}, {"a", "b"}}, false, true, 1},
      {"a cycle", {{"x", "a"}, {"x", "b"}, {"a", "b"}}, false, false, 0},
      {"a cycle covered by one entry", {{"a", "b"}, {"b", "c"}, {"a", "c"}, {"a", "b", "c"}}, false, true, 1},
      {"a name repeated within a header", {{"a", "a"}, {"b"}, {"a", "b"}}, false, true, 1},
  };
  for (const ShapeCase& c : cases) {
    std::vector<const std::vector<std::string>*> headers;
    for (const auto& h : c.headers) headers.push_back(&h);
    planner::JoinShape shape = planner::ShapeOf(headers);
    EXPECT_EQ(planner::WrittenOrderIsTree(shape), c.writtenIsTree) << c.what;
    ASSERT_EQ(planner::BuildJoinTree(shape), c.acyclic) << c.what;
    if (!c.acyclic) continue;
    planner::ChoosePrefix(shape);
    EXPECT_EQ(shape.prefix, c.prefix) << c.what;
    EXPECT_EQ(shape.prefix + shape.rest.size(), c.headers.size()) << c.what;
  }
}

}  // namespace
