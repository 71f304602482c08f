// The records: a relation's copies and assignments are deep, and the row
// store keeps line positions past 4 GiB.
#include <gtest/gtest.h>

#include <iterator>

#include "relation_builders.h"

namespace {

TEST(Records, CopiesAreIndependentBothWays) {
  egyrel a = MakeRelation("A", {"x", "y"}, {{"1", "2"}, {"3", "4"}});
  egyrel b = a;
  b.rows.SetValue(0, 1, "changed");
  b.columns[0] = "z";
  EXPECT_EQ(AsTable(a.rows), (Table{{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(a.columns, (std::vector<std::string>{"x", "y"}));
  a.rows.SetValue(1, 0, "source");
  a.rows.push_back({"5", "6"});
  EXPECT_EQ(AsTable(b.rows), (Table{{"1", "changed"}, {"3", "4"}}));
}

TEST(Records, CopyOutlivesItsSource) {
  egyrel b;
  {
    egyrel a = MakeRelation("A", {"x"}, {{"kept after the source is gone"}});
    Relacio db = LoadedFrom("L(y)\nloaded value\n");
    b = a;
    const egyrel c = db.relations[0];
    std::vector<std::string_view> values;
    c.rows.AppendValues(0, values);
    b.rows.KeepAliveAllOf(c.rows);
    b.rows.AppendViews(values);
  }
  EXPECT_EQ(AsTable(b.rows), (Table{{"kept after the source is gone"}, {"loaded value"}}));
}

TEST(Records, AssignmentReplacesEveryField) {
  egyrel target = MakeRelation("T", {"c"}, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  const egyrel source = MakeRelation("S", {"a", "b", "c"}, {{"1", "2", "3"}, {"4", "5", "6"}});
  target = source;
  EXPECT_EQ(target.name, "S");
  EXPECT_EQ(target.columns.size(), 3u);
  EXPECT_EQ(target.rows.size(), 2u);
  EXPECT_EQ(AsTable(target.rows), AsTable(source.rows));
}

TEST(Records, RaggedRowsAreHeldCopiedAndAssignedUnchanged) {
  const Table t{{"1"}, {"1", "2", "3"}, {}, {"", ""}};
  egyrel a = MakeRelation("A", {"x", "y"}, t);
  egyrel b(a), c;
  c = b;
  EXPECT_EQ(AsTable(a.rows), t);
  EXPECT_EQ(AsTable(c.rows), t);
}

// A loaded relation changed in place turns into flat rows without losing any.
TEST(Records, ChangingALoadedRelationKeepsItsOtherRows) {
  Relacio db = LoadedFrom("R(a, b)\n1, x\r\n2,y,\n3\n");
  egyrel r = db.relations[0];
  r.rows.SetValue(1, 0, "two");
  EXPECT_EQ(AsTable(r.rows), (Table{{"1", "x"}, {"two", "y"}, {"3"}}));
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1", "x"}, {"2", "y"}, {"3"}}));
}

// Rows of a relation file past 4 GiB: line positions keep all their bits.
TEST(Records, LinePositionsPastFourGibibytes) {
  static const char byte = 'x';
  Rows s;
  // Only positions are asked below; no byte past the first is read.
  s.HoldLinesOf(std::string_view(&byte, (std::uint64_t{1} << 34)));
  const std::uint64_t positions[] = {0,
                                     7,
                                     (std::uint64_t{1} << 32) - 1,
                                     std::uint64_t{1} << 32,
                                     (std::uint64_t{3} << 32) + 5,
                                     (std::uint64_t{3} << 32) + 9};
  for (std::uint64_t h : positions) s.AddLine(h);
  ASSERT_EQ(s.size(), std::size(positions));
  for (std::size_t i = 0; i < std::size(positions); ++i) EXPECT_EQ(s.LineStart(i), positions[i]) << i;
}

}  // namespace
