// The hash join against a deliberately simple join that builds the whole
// product and then filters it, pair by pair, on many random small relations.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "join/chain.h"
#include "parallel/workers.h"

#include "reference_join.h"
#include "relation_builders.h"

namespace {

using reference::Names;
using reference::SimpleJoin;
using reference::SimpleRelation;

class Random {
 public:
  explicit Random(unsigned seed) : g_(seed) {}
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }

  // A relation of 0 to 4 columns over a few names, and `fewest` to `most`
  // rows over a few values.
  SimpleRelation Relacio(int fewest = 0, int most = 5) {
    static const char* const names[] = {"A", "B", "C", "a"};
    static const char* const values[] = {"", "1", "2", "x", "X"};
    SimpleRelation r;
    const int n = Between(0, 4);
    for (int i = 0; i < n; ++i) r.columns.push_back(names[Between(0, 3)]);
    const int rows = Between(fewest, most);
    for (int i = 0; i < rows; ++i) {
      if (i > 0 && Between(0, 4) == 0) {  // a duplicate row
        r.rows.push_back(r.rows[static_cast<std::size_t>(Between(0, i - 1))]);
        continue;
      }
      int w = n;
      if (Between(0, 3) == 0) w = std::max(0, n + Between(-2, 2));  // a ragged row
      std::vector<std::string> row;
      for (int k = 0; k < w; ++k) row.push_back(values[Between(0, 4)]);
      r.rows.push_back(row);
    }
    return r;
  }

 private:
  std::mt19937 g_;
};

// How the joins walk: on how many threads, in parts of how many units (left
// rows of flat relations, bytes of the lines of loaded ones), with the
// indexes built ahead or when first asked for. Parts of one or two units let
// part boundaries fall everywhere: between the joined rows of one left row's
// group, and across every step of a chain.
struct Walking {
  unsigned threads;
  std::uint64_t partUnits;  // 0: parts sized by what they yield
  bool prepared;
};
const Walking kWalkings[] = {{1, 0, true}, {3, 1, true}, {2, 2, false}, {8, 3, true}};

std::string WalkingName(const Walking& w) {
  return std::to_string(w.threads) + "threads_parts_of_" + std::to_string(w.partUnits) +
         (w.prepared ? "_prepared" : "_planned_when_met");
}
void PrintTo(const Walking& w, std::ostream* os) { *os << WalkingName(w); }

// Joins as a walking says.
class WalkingAs {
 public:
  explicit WalkingAs(const Walking& w) : w_(w), workers_(w.threads) {}
  egyrel Join(const Relacio& db) { return Collect(Chain(db)); }
  egyrel join(const egyrel& left, const egyrel& right) { return Collect(Chain(left, right)); }

 private:
  egyrel Collect(Chain&& chain) {
    if (w_.prepared) chain.Prepare(workers_);
    return chain.Collect(workers_, {w_.threads, w_.partUnits});
  }
  Walking w_;
  Workers workers_;
};

egyrel FromSimple(const SimpleRelation& e, std::string name = "") {
  return MakeRelation(std::move(name), e.columns, e.rows);
}

class ReferenceJoin : public testing::TestWithParam<Walking> {};

TEST_P(ReferenceJoin, AgreesOnRandomPairs) {
  WalkingAs walking(GetParam());
  Random v(12345);
  Relacio db;
  // Threads are started for every join: fewer cases keep the run short.
  const int cases = GetParam().threads > 1 ? 4000 : 20000;
  for (int caseNo = 0; caseNo < cases; ++caseNo) {
    const SimpleRelation l = v.Relacio(), r = v.Relacio();
    const SimpleRelation expected = SimpleJoin(l, r);
    const egyrel got = walking.join(FromSimple(l, "L"), FromSimple(r, "R"));
    ASSERT_EQ(got.columns, expected.columns) << "case " << caseNo;
    ASSERT_EQ(AsTable(got.rows), expected.rows) << "case " << caseNo;
    ASSERT_EQ(got.name, "");
  }
}

// A relation as the lines of a relation file. A row without values has no
// tuple line, so it is left out of the relation too.
std::string AsText(const std::string& name, SimpleRelation& r) {
  std::string s = name + "(";
  for (std::size_t i = 0; i < r.columns.size(); ++i) s += (i ? ", " : "") + r.columns[i];
  s += ")\n";
  std::erase_if(r.rows, [](const std::vector<std::string>& row) { return row.empty(); });
  for (const auto& row : r.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + row[i];
    // A last empty value needs a comma after it, or it would be no value.
    if (row.back().empty()) s += ",";
    s += (row.size() % 2 ? "\n" : "\r\n");
  }
  return s + "\n";
}

class ReferenceChain : public testing::TestWithParam<std::tuple<bool, Walking>> {};

// Relations held flat, or loaded from a relation file and held as lines.
TEST_P(ReferenceChain, AgreesOnRandomChains) {
  const bool fromFile = std::get<0>(GetParam());
  WalkingAs walking(std::get<1>(GetParam()));
  Random v(fromFile ? 910 : 678);
  static const char* const names[] = {"P", "Q", "R", "S"};
  const int cases = std::get<1>(GetParam()).threads > 1 ? 2000 : 5000;
  for (int caseNo = 0; caseNo < cases; ++caseNo) {
    Relacio db;
    std::string file;
    std::vector<reference::NamedRelation> rel;
    const int n = v.Between(0, 4);
    for (int i = 0; i < n; ++i) {
      rel.emplace_back(names[v.Between(0, 2)], v.Relacio());  // S never exists
      if (fromFile)
        file += AsText(rel.back().first, rel.back().second);
      else
        db.relations.push_back(FromSimple(rel.back().second, rel.back().first));
    }
    const int m = v.Between(0, 4);
    std::vector<std::string> list;
    for (int i = 0; i < m; ++i) list.push_back(names[v.Between(0, 3)]);
    if (fromFile) {
      if (m > 0) {
        file += "join(";
        for (int i = 0; i < m; ++i) file += (i ? ", " : "") + list[static_cast<std::size_t>(i)];
        file += ")\n";
      }
      db = LoadedFrom(file);
    } else {
      db.joinList = list;
    }

    std::string expectedName;
    const SimpleRelation expected = reference::SimpleChain(rel, db.joinList, &expectedName);
    const egyrel got = walking.Join(db);
    ASSERT_EQ(got.columns, expected.columns) << "case " << caseNo;
    ASSERT_EQ(AsTable(got.rows), expected.rows) << "case " << caseNo;
    ASSERT_EQ(got.name, expectedName) << "case " << caseNo;
  }
}

// The first relation's rows are prepared some rows ahead of the row being
// joined: a first relation of a few hundred rows, walked in parts longer
// than that distance, reaches well past it. The relations joined onto it stay
// small, so that the reference's products stay small too.
class ReferenceChainOfHundreds : public testing::TestWithParam<std::tuple<bool, Walking>> {};

TEST_P(ReferenceChainOfHundreds, AgreesPastTheRowsPreparedAhead) {
  const bool fromFile = std::get<0>(GetParam());
  WalkingAs walking(std::get<1>(GetParam()));
  Random v(fromFile ? 4242 : 2424);
  for (int caseNo = 0; caseNo < 40; ++caseNo) {
    std::vector<reference::NamedRelation> rel;
    rel.emplace_back("P", v.Relacio(100, 400));
    rel.emplace_back("Q", v.Relacio(0, 6));
    rel.emplace_back("R", v.Relacio(0, 6));
    std::vector<std::string> list{"P"};
    static const char* const further[] = {"Q", "R", "S"};  // S never exists
    for (int i = v.Between(1, 3); i > 0; --i) list.emplace_back(further[v.Between(0, 2)]);
    Relacio db;
    if (fromFile) {
      std::string file;
      for (auto& [name, r] : rel) file += AsText(name, r);
      file += "join(";
      for (std::size_t i = 0; i < list.size(); ++i) file += (i ? ", " : "") + list[i];
      db = LoadedFrom(file + ")\n");
    } else {
      for (const auto& [name, r] : rel) db.relations.push_back(FromSimple(r, name));
      db.joinList = list;
    }
    const SimpleRelation expected = reference::SimpleChain(rel, list);
    const egyrel got = walking.Join(db);
    ASSERT_EQ(got.columns, expected.columns) << "case " << caseNo;
    ASSERT_EQ(AsTable(got.rows), expected.rows) << "case " << caseNo;
  }
}

INSTANTIATE_TEST_SUITE_P(Walkings, ReferenceJoin, testing::ValuesIn(kWalkings),
                         [](const testing::TestParamInfo<Walking>& i) { return WalkingName(i.param); });

INSTANTIATE_TEST_SUITE_P(StorageAndWalkings, ReferenceChain,
                         testing::Combine(testing::Values(false, true), testing::ValuesIn(kWalkings)),
                         [](const testing::TestParamInfo<std::tuple<bool, Walking>>& i) {
                           return (std::get<0>(i.param) ? "lines_" : "flat_") + WalkingName(std::get<1>(i.param));
                         });

// Whole parts on one thread, and on two threads parts of 64 units (64 rows
// of a flat relation: past the rows prepared ahead, and cut within them) and
// of 2,048 (about two hundred rows of lines).
const Walking kLongWalkings[] = {{1, 0, true}, {2, 64, true}, {2, 2048, false}};

INSTANTIATE_TEST_SUITE_P(StorageAndWalkings, ReferenceChainOfHundreds,
                         testing::Combine(testing::Values(false, true), testing::ValuesIn(kLongWalkings)),
                         [](const testing::TestParamInfo<std::tuple<bool, Walking>>& i) {
                           return (std::get<0>(i.param) ? "lines_" : "flat_") + WalkingName(std::get<1>(i.param));
                         });

}  // namespace
