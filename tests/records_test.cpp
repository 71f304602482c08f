#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(Records, NewRecordsAreEmpty) {
  egyrel r;
  EXPECT_TRUE(r.name.empty());
  EXPECT_TRUE(r.rows.empty());
  EXPECT_TRUE(r.columns.empty());
  Relacio db;
  EXPECT_TRUE(db.relations.empty());
  EXPECT_TRUE(db.joinList.empty());
}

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
    Relacio db;
    db.LoadBytes(std::make_shared<const std::string>("L(y)\nloaded value\n"));
    b = a;
    egyrel c = db.relations[0];
    b.rows.KeepAliveAllOf(c.rows);
    b.rows.AppendViews(c.rows[0]);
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
  EXPECT_EQ(target.rows, source.rows);
}

TEST(Records, RaggedRowsAreHeldCopiedAndAssignedUnchanged) {
  const Table t{{"1"}, {"1", "2", "3"}, {}, {"", ""}};
  egyrel a = MakeRelation("A", {"x", "y"}, t);
  egyrel b(a), c;
  c = b;
  EXPECT_EQ(AsTable(a.rows), t);
  EXPECT_EQ(AsTable(c.rows), t);
}

}  // namespace

namespace {

// Rows of a relation file past 4 GiB: line positions keep all their bits.
TEST(Records, LinePositionsPastFourGibibytes) {
  static const char byte = 'x';
  Rows s;
  // Only positions are asked below; no byte past the first is read.
  s.HoldLinesOf(std::string_view(&byte, (std::uint64_t{1} << 34)));
  const std::uint64_t positions[] = {0, 7, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32,
                                  (std::uint64_t{3} << 32) + 5, (std::uint64_t{3} << 32) + 9};
  for (std::uint64_t h : positions) s.AddLine(h);
  ASSERT_EQ(s.size(), std::size(positions));
  for (std::size_t i = 0; i < std::size(positions); ++i) EXPECT_EQ(s.LineStart(i), positions[i]) << i;
}

}  // namespace
