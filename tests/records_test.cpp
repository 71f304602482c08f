// The records: a relation's copies and assignments are deep, the row store
// keeps line positions past 4 GiB, and the widths of loaded rows are counted
// when the loader kept none.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "parallel/workers.h"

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

// Rows held as lines, walked by where their lines start: a stretch of refs
// begins at a row, whatever byte it is cut at.
TEST(Records, LoadedRowsAreWalkedByTheirLines) {
  const std::string file = "R(a, b)\n1, x\r\n22,y\n\nS(c)\n";
  Rows s;
  s.HoldBlock(nullptr, file, 8, 19, 2, nullptr);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.FirstRef(), 8u);
  EXPECT_EQ(s.EndRef(), 19u);
  EXPECT_EQ(s.LineStart(1), 14u);
  std::vector<std::string_view> values;
  EXPECT_EQ(s.AppendRow(8, values), 14u);
  EXPECT_EQ(s.AppendRow(14, values), 19u);
  EXPECT_EQ(values, (std::vector<std::string_view>{"1", "x", "22", "y"}));
  EXPECT_EQ(s.NextRef(8), 14u);
  const std::pair<std::uint64_t, RowRef> cuts[] = {{0, 8}, {8, 8}, {9, 14}, {14, 14}, {15, 19}, {19, 19}, {40, 19}};
  for (const auto& [at, ref] : cuts) EXPECT_EQ(s.RefFrom(at), ref) << at;
}

// Rows of widths 1 to `kinds` in turn, `lines` of them; the loader keeps the
// widths of a relation of one or two only.
std::string RowsOfWidths(int kinds, int lines) {
  std::string s = "R(a)\n";
  for (int i = 0; i < lines; ++i) {
    s += "v";
    for (int w = 1; w < i % kinds + 1; ++w) s += ",v";
    s += i % 7 == 0 ? ",\r\n" : "\n";  // a final comma adds no value; CR LF ends a line as LF does
  }
  return s + "\njoin(R)\n";
}

struct WidthsRow {
  const char* what;
  int kinds, lines;
  std::size_t most;
  bool counted;
};
void PrintTo(const WidthsRow& r, std::ostream* os) { *os << r.what; }
class CountedWidths : public testing::TestWithParam<WidthsRow> {};

TEST_P(CountedWidths, AreTheWidthsOfTheRowsUpToTheMost) {
  const WidthsRow& row = GetParam();
  const Relacio db = LoadedFrom(RowsOfWidths(row.kinds, row.lines));
  ASSERT_TRUE(db.relations[0].rows.HeldAsLines());
  Workers workers(3);
  std::vector<std::size_t> widths;
  ASSERT_EQ(db.relations[0].rows.CountWidths(row.most, widths, workers), row.counted);
  if (!row.counted) return;
  std::vector<std::size_t> expected;
  for (int w = 1; w <= row.kinds && w <= row.lines; ++w) expected.push_back(static_cast<std::size_t>(w));
  EXPECT_EQ(widths, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CountedWidths,
                         testing::Values(WidthsRow{"two widths, kept by the loader", 2, 100, 8, true},
                                         WidthsRow{"five widths", 5, 100, 8, true},
                                         WidthsRow{"as many widths as the most", 8, 100, 8, true},
                                         WidthsRow{"one more than the most", 9, 100, 8, false},
                                         WidthsRow{"five widths over stretches of many threads", 5, 400000, 8, true},
                                         WidthsRow{"nine widths over many stretches", 9, 400000, 8, false}));

}  // namespace
