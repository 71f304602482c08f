#include <gtest/gtest.h>

#include "kapcsolo.h"
#include "test_util.h"

namespace {

using Nevek = std::vector<std::string>;

// ---------------------------------------------------------------- two relations

struct KetRel {
  const char* mit;
  egyrel bal, jobb;
  Nevek oszlopok;
  Tabla sorok;
};

void PrintTo(const KetRel& e, std::ostream* os) { *os << e.mit; }

class Join2 : public testing::TestWithParam<KetRel> {};

TEST_P(Join2, ColumnsAndRowsInProductOrder) {
  const KetRel& e = GetParam();
  Relacio db;
  egyrel r = db.join(e.bal, e.jobb);
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.columns, e.oszlopok);
  EXPECT_EQ(Tablaba(r.rows), e.sorok);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Join2,
    testing::Values(
        KetRel{"no shared name: the product, left-major", Rel("L", {"A", "B"}, {{"1", "2"}, {"3", "4"}}),
               Rel("R", {"C"}, {{"x"}, {"y"}}), {"A", "B", "C"},
               {{"1", "2", "x"}, {"1", "2", "y"}, {"3", "4", "x"}, {"3", "4", "y"}}},
        KetRel{"one shared name", Rel("L", {"A", "B"}, {{"1", "a"}, {"2", "b"}}),
               Rel("R", {"B", "C"}, {{"a", "X"}, {"c", "Y"}}), {"A", "B", "C"}, {{"1", "a", "X"}}},
        KetRel{"one shared name, no value in common", Rel("L", {"A", "B"}, {{"1", "a"}}),
               Rel("R", {"B", "C"}, {{"b", "X"}}), {"A", "B", "C"}, {}},
        KetRel{"two shared names", Rel("L", {"A", "B", "C"}, {{"1", "2", "c1"}, {"1", "3", "c2"}}),
               Rel("R", {"A", "B", "D"}, {{"1", "2", "d1"}, {"1", "9", "d2"}}), {"A", "B", "C", "D"},
               {{"1", "2", "c1", "d1"}}},
        KetRel{"shared names in the opposite order", Rel("L", {"A", "B"}, {{"1", "2"}, {"3", "4"}}),
               Rel("R", {"B", "A"}, {{"2", "1"}, {"4", "1"}, {"4", "3"}}), {"A", "B"}, {{"1", "2"}, {"3", "4"}}},
        KetRel{"a name repeated within the left", Rel("L", {"A", "A"}, {{"1", "1"}, {"1", "2"}}),
               Rel("R", {"B"}, {{"x"}}), {"A", "B"}, {{"1", "x"}}},
        KetRel{"a name at three positions", Rel("L", {"A"}, {{"1"}, {"2"}}),
               Rel("R", {"A", "A"}, {{"1", "1"}, {"1", "2"}, {"2", "2"}}), {"A"}, {{"1"}, {"2"}}},
        KetRel{"no left rows: columns still reduced", Rel("L", {"A", "B", "C"}, {}),
               Rel("R", {"A", "B", "D"}, {{"1", "2", "3"}}), {"A", "B", "C", "D"}, {}},
        KetRel{"no right rows", Rel("L", {"A"}, {{"1"}}), Rel("R", {"A"}, {}), {"A"}, {}},
        KetRel{"fewer than two names: the product", Rel("L", {}, {{"1"}, {"2"}}), Rel("R", {"A"}, {{"x"}}), {"A"},
               {{"1", "x"}, {"2", "x"}}},
        KetRel{"exact comparison of values", Rel("L", {"A"}, {{"x"}, {""}, {"x "}}),
               Rel("R", {"A"}, {{"X"}, {""}, {"x"}}), {"A"}, {{"x"}, {""}}},
        KetRel{"names differing in case do not pair", Rel("L", {"a"}, {{"1"}}), Rel("R", {"A"}, {{"2"}}),
               {"a", "A"}, {{"1", "2"}}},
        KetRel{"a wide left row shifts the right values", Rel("L", {"A"}, {{"1", "2"}, {"1", "1"}}),
               Rel("R", {"A", "B"}, {{"1", "x"}}), {"A", "B"}, {{"1", "1", "x"}}},
        KetRel{"a short left row compares right values with each other", Rel("L", {"A", "B"}, {{"1"}, {"2"}}),
               Rel("R", {"B", "C"}, {{"a", "a"}, {"a", "b"}, {"q", "q", "z"}}), {"A", "B", "C"},
               {{"1", "a"}, {"1", "q", "z"}, {"2", "a"}, {"2", "q", "z"}}},
        KetRel{"a row too short for a pair does not survive", Rel("L", {"A", "B"}, {{"1", "a"}, {"2"}}),
               Rel("R", {"B", "C"}, {{"a", "X"}, {}}), {"A", "B", "C"}, {{"1", "a", "X"}}},
        KetRel{"duplicate rows all join, in order", Rel("L", {"K", "V"}, {{"1", "a"}, {"1", "a"}}),
               Rel("R", {"K", "W"}, {{"1", "x"}, {"2", "y"}, {"1", "z"}}), {"K", "V", "W"},
               {{"1", "a", "x"}, {"1", "a", "z"}, {"1", "a", "x"}, {"1", "a", "z"}}}));

TEST(Join2, PairsAreFoundInOrder) {
  std::vector<oszloppar> p = Parkereses({"A", "B", "B", "A"});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, 0);
  EXPECT_EQ(p[0].second, 3);
  EXPECT_EQ(p[1].first, 1);
  EXPECT_EQ(p[1].second, 2);
  // A name at three positions pairs its two later ones with the first.
  std::vector<oszloppar> harom = Parkereses({"A", "A", "A"});
  ASSERT_EQ(harom.size(), 2u);
  EXPECT_EQ(harom[0].first, 0);
  EXPECT_EQ(harom[0].second, 1);
  EXPECT_EQ(harom[1].first, 0);
  EXPECT_EQ(harom[1].second, 2);
  EXPECT_TRUE(Parkereses({"A"}).empty());
}

TEST(Join2, InputsStayUnchanged) {
  const egyrel l = Rel("L", {"A", "B"}, {{"1", "a"}, {"2", "b"}});
  const egyrel r = Rel("R", {"B", "C"}, {{"a", "X"}});
  egyrel l2 = l, r2 = r;
  Relacio db;
  db.join(l2, r2);
  EXPECT_EQ(l2.rows, l.rows);
  EXPECT_EQ(l2.columns, l.columns);
  EXPECT_EQ(r2.rows, r.rows);
  EXPECT_EQ(l2.name, "L");
}

// ---------------------------------------------------------------- the chain

const char* const kABC =
    "A(x, y)\n1, 10\n2, 20\n2, 20\n3\n\n"
    "B(y, z)\n10, p\n20, q\n20, r\n\n"
    "C(z, w)\np, P\nr, R\n\n";

struct LancEset {
  const char* joinSor;
  std::string nev;
  Nevek oszlopok;
  Tabla sorok;
};

void PrintTo(const LancEset& e, std::ostream* os) { *os << '"' << e.joinSor << '"'; }

class Chain : public testing::TestWithParam<LancEset> {};

TEST_P(Chain, JoinsFromLeftToRight) {
  const LancEset& e = GetParam();
  Relacio db = Betoltve(std::string(kABC) + e.joinSor);
  egyrel r = db.Join();
  EXPECT_EQ(r.name, e.nev);
  EXPECT_EQ(r.columns, e.oszlopok);
  EXPECT_EQ(Tablaba(r.rows), e.sorok);
  // The walk that the writer uses gives the same rows.
  Lanc l = db.Lancol();
  Tabla bejart;
  l.Bejar([&](Ertekek s) { bejart.emplace_back(s.begin(), s.end()); });
  EXPECT_EQ(bejart, e.sorok);
  EXPECT_EQ(l.columns(), e.oszlopok);
}

const Tabla kAB{{"1", "10", "p"}, {"2", "20", "q"}, {"2", "20", "r"}, {"2", "20", "q"}, {"2", "20", "r"}};

INSTANTIATE_TEST_SUITE_P(
    Table, Chain,
    testing::Values(LancEset{"join(A)", "A", {"x", "y"}, {{"1", "10"}, {"2", "20"}, {"2", "20"}, {"3"}}},
                    LancEset{"join(A, B)", "", {"x", "y", "z"}, kAB},
                    LancEset{"join(A, Q, B)", "", {"x", "y", "z"}, kAB},
                    LancEset{"join(A)\njoin(B)", "", {"x", "y", "z"}, kAB},
                    LancEset{"join(A, B, C)",
                             "",
                             {"x", "y", "z", "w"},
                             {{"1", "10", "p", "P"}, {"2", "20", "r", "R"}, {"2", "20", "r", "R"}}},
                    LancEset{"join(Q, B)", "", {"y", "z"}, {}}, LancEset{"join(Q)", "", {}, {}},
                    LancEset{"join(Q, Q)", "", {}, {}}, LancEset{"join(a)", "", {}, {}},
                    LancEset{"", "", {}, {}},
                    LancEset{"join(C, C)", "", {"z", "w"}, {{"p", "P"}, {"r", "R"}}}));

TEST(Chain, TheFirstRelationOfANameIsUsed) {
  Relacio db = Betoltve("A(x)\n1\n\nA(y)\n2\n\nB(y)\n2\n\njoin(A, B)\n");
  egyrel r = db.Join();
  EXPECT_EQ(r.columns, (Nevek{"x", "y"}));
  EXPECT_EQ(Tablaba(r.rows), (Tabla{{"1", "2"}}));
}

TEST(Chain, NoRelationsWhateverTheJoinList) {
  Relacio db = Betoltve("join(A, B)\n");
  egyrel r = db.Join();
  EXPECT_TRUE(r.name.empty());
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.rows.empty());
}

TEST(Chain, LeavesTheDatabaseUnchangedAndRepeats) {
  Relacio db = Betoltve(std::string(kABC) + "join(A, B, C)\n");
  egyrel r1 = db.Join();
  egyrel r2 = db.Join();
  EXPECT_EQ(r1.rows, r2.rows);
  EXPECT_EQ(db.relations.size(), 3u);
  EXPECT_EQ(db.joinList.size(), 3u);
}

TEST(Chain, ResultOutlivesTheDatabase) {
  egyrel r;
  {
    Relacio db = Betoltve(std::string(kABC) + "join(A, B)\n");
    r = db.Join();
  }
  EXPECT_EQ(Tablaba(r.rows), kAB);
}

}  // namespace
