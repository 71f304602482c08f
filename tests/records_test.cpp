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
  egyrel a = Rel("A", {"x", "y"}, {{"1", "2"}, {"3", "4"}});
  egyrel b = a;
  b.rows.Beallit(0, 1, "changed");
  b.columns[0] = "z";
  EXPECT_EQ(Tablaba(a.rows), (Tabla{{"1", "2"}, {"3", "4"}}));
  EXPECT_EQ(a.columns, (std::vector<std::string>{"x", "y"}));
  a.rows.Beallit(1, 0, "source");
  a.rows.push_back({"5", "6"});
  EXPECT_EQ(Tablaba(b.rows), (Tabla{{"1", "changed"}, {"3", "4"}}));
}

TEST(Records, CopyOutlivesItsSource) {
  egyrel b;
  {
    egyrel a = Rel("A", {"x"}, {{"kept after the source is gone"}});
    Relacio db;
    db.Betolt(std::make_shared<const std::string>("L(y)\nloaded value\n"));
    b = a;
    egyrel c = db.relations[0];
    b.rows.TartMind(c.rows);
    b.rows.Hozzafuz(c.rows[0]);
  }
  EXPECT_EQ(Tablaba(b.rows), (Tabla{{"kept after the source is gone"}, {"loaded value"}}));
}

TEST(Records, AssignmentReplacesEveryField) {
  egyrel cel = Rel("T", {"c"}, {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}});
  const egyrel forras = Rel("S", {"a", "b", "c"}, {{"1", "2", "3"}, {"4", "5", "6"}});
  cel = forras;
  EXPECT_EQ(cel.name, "S");
  EXPECT_EQ(cel.columns.size(), 3u);
  EXPECT_EQ(cel.rows.size(), 2u);
  EXPECT_EQ(cel.rows, forras.rows);
}

TEST(Records, RaggedRowsAreHeldCopiedAndAssignedUnchanged) {
  const Tabla t{{"1"}, {"1", "2", "3"}, {}, {"", ""}};
  egyrel a = Rel("A", {"x", "y"}, t);
  egyrel b(a), c;
  c = b;
  EXPECT_EQ(Tablaba(a.rows), t);
  EXPECT_EQ(Tablaba(c.rows), t);
}

}  // namespace

namespace {

// Rows of a relation file past 4 GiB: line positions keep all their bits.
TEST(Records, LinePositionsPastFourGibibytes) {
  static const char bajt = 'x';
  Sorok s;
  // Only positions are asked below; no byte past the first is read.
  s.Vonalak(std::string_view(&bajt, (std::uint64_t{1} << 34)));
  const std::uint64_t helyek[] = {0, 7, (std::uint64_t{1} << 32) - 1, std::uint64_t{1} << 32,
                                  (std::uint64_t{3} << 32) + 5, (std::uint64_t{3} << 32) + 9};
  for (std::uint64_t h : helyek) s.Vonal(h);
  ASSERT_EQ(s.size(), std::size(helyek));
  for (std::size_t i = 0; i < std::size(helyek); ++i) EXPECT_EQ(s.Hol(i), helyek[i]) << i;
}

}  // namespace
