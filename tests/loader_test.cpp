#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_util.h"

namespace {

struct SorEset {
  std::string sor;
  std::string nev;
  std::vector<std::string> ertekek;
};

void PrintTo(const SorEset& e, std::ostream* os) { *os << '"' << e.sor << '"'; }

// ---------------------------------------------------------------- header lines

class FejSor : public testing::TestWithParam<SorEset> {};

TEST_P(FejSor, GivesNameAndColumns) {
  const SorEset& e = GetParam();
  Relacio db = Betoltve(e.sor + "\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, e.nev);
  EXPECT_EQ(db.relations[0].columns, e.ertekek);
  EXPECT_TRUE(db.relations[0].rows.empty());
  EXPECT_TRUE(db.joinList.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, FejSor,
                         testing::Values(SorEset{"R(a, b)", "R", {"a", "b"}}, SorEset{"  R (a)", "R", {"a"}},
                                         SorEset{"R(a,b,)", "R", {"a", "b"}}, SorEset{"R()", "R", {}},
                                         SorEset{"R( )", "R", {" "}}, SorEset{"R(,)", "R", {""}},
                                         SorEset{"R(,a)", "R", {"", "a"}}, SorEset{"R(a,,b)", "R", {"a", "", "b"}},
                                         SorEset{"R(a, )", "R", {"a", " "}}, SorEset{"R(a)b)", "R", {"a)b"}},
                                         SorEset{"R(a(b)", "R", {"a(b"}}, SorEset{"(a)", "", {"a"}},
                                         SorEset{"abc)", "", {"abc"}}, SorEset{")", "", {}},
                                         SorEset{"f(x)", "f", {"x"}}, SorEset{"R(\ta )", "R", {"\ta"}},
                                         SorEset{"  join(A, B)", "join", {"A", "B"}},
                                         SorEset{"JOIN(A,B)", "JOIN", {"A", "B"}}));

// ---------------------------------------------------------------- tuple lines

class TupleSor : public testing::TestWithParam<SorEset> {};

TEST_P(TupleSor, GivesValues) {
  const SorEset& e = GetParam();
  Relacio db = Betoltve("R(a)\n" + e.sor + "\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(Tablaba(db.relations[0].rows), Tabla{e.ertekek});
}

INSTANTIATE_TEST_SUITE_P(Table, TupleSor,
                         testing::Values(SorEset{"1, 2", "", {"1", "2"}}, SorEset{" a , b ", "", {"a", "b"}},
                                         SorEset{"a b, c", "", {"a b", "c"}}, SorEset{"1,2,", "", {"1", "2"}},
                                         SorEset{",1", "", {"", "1"}}, SorEset{"a,,b", "", {"a", "", "b"}},
                                         SorEset{",", "", {""}}, SorEset{",,", "", {"", ""}},
                                         SorEset{"a, ", "", {"a", " "}}, SorEset{"   ", "", {"   "}},
                                         SorEset{"\tx, y", "", {"\tx", "y"}}, SorEset{"a\rb", "", {"a\rb"}},
                                         SorEset{"join(R1, R2)", "", {"join(R1", "R2)"}}));

// ---------------------------------------------------------------- join lines

class JoinSor : public testing::TestWithParam<SorEset> {};

TEST_P(JoinSor, GivesNames) {
  const SorEset& e = GetParam();
  Relacio db = Betoltve(e.sor + "\n");
  EXPECT_TRUE(db.relations.empty());
  EXPECT_EQ(db.joinList, e.ertekek);
}

INSTANTIATE_TEST_SUITE_P(Table, JoinSor,
                         testing::Values(SorEset{"join(A, B)", "", {"A", "B"}}, SorEset{"join( A , B )", "", {"A", "B"}},
                                         SorEset{"join(A,,B)", "", {"A", "", "B"}},
                                         SorEset{"join(A,B,)", "", {"A", "B", ""}}, SorEset{"join()", "", {""}},
                                         SorEset{"join( )", "", {" "}}, SorEset{"join(A,B))", "", {"A", "B", ""}},
                                         SorEset{"join(A) x)", "", {"A", "x"}}));

TEST(CutWS, TrimsBlanksOnly) {
  EXPECT_EQ(CutWS("  a b  "), "a b");
  EXPECT_EQ(CutWS("   "), "   ");
  EXPECT_EQ(CutWS(""), "");
  EXPECT_EQ(CutWS("\tab "), "\tab");
  EXPECT_EQ(CutWS(" x"), "x");
}

// ---------------------------------------------------------------- whole files

TEST(Loader, EmptyFileAndLoneLineFeedLoadNothing) {
  for (const char* s : {"", "\n", "\xEF\xBB\xBF"}) {
    Relacio db = Betoltve(s);
    EXPECT_TRUE(db.relations.empty());
    EXPECT_TRUE(db.joinList.empty());
  }
}

TEST(Loader, WellFormedFile) {
  Relacio db = Betoltve("Item(ino, colour)\n1, red\n2, blue\n\nSupply(sno, ino)\n10, 1\n11, 2\n\njoin(Supply, Item)\n");
  ASSERT_EQ(db.relations.size(), 2u);
  EXPECT_EQ(db.relations[0].name, "Item");
  EXPECT_EQ(db.relations[0].columns, (std::vector<std::string>{"ino", "colour"}));
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"1", "red"}, {"2", "blue"}}));
  EXPECT_EQ(db.relations[1].name, "Supply");
  EXPECT_EQ(Tablaba(db.relations[1].rows), (Tabla{{"10", "1"}, {"11", "2"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"Supply", "Item"}));
}

TEST(Loader, CrLfLoadsLikeLf) {
  const std::string lf = "R(a, b)\n1, 2\n3,4\n\njoin(R)\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Relacio a = Betoltve(lf), b = Betoltve(crlf);
  ASSERT_EQ(b.relations.size(), 1u);
  EXPECT_EQ(b.relations[0].columns, a.relations[0].columns);
  EXPECT_EQ(b.relations[0].rows, a.relations[0].rows);
  EXPECT_EQ(b.joinList, a.joinList);
}

TEST(Loader, OnlyTheCarriageReturnBeforeALineFeedEndsALine) {
  Relacio db = Betoltve("R(a)\r\r\nx\ry\r\n1\r");
  ASSERT_EQ(db.relations.size(), 0u) << "the header line ends in a carriage return, not ')'";
  db = Betoltve("R(a)\nx\ry\r\n1\r");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"x\ry"}, {"1\r"}}));
}

TEST(Loader, LastLineWithoutLineFeedAndHeaderWithoutRows) {
  Relacio db = Betoltve("R(a)\n1\n2");
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"1"}, {"2"}}));
  for (const char* s : {"R(a)", "R(a)\n", "R(a)\n\n", "R(a)\n\nS(b)\n"}) {
    db = Betoltve(s);
    ASSERT_GE(db.relations.size(), 1u) << s;
    EXPECT_TRUE(db.relations[0].rows.empty()) << s;
  }
}

TEST(Loader, BlankLineDoesNotEndARelation) {
  Relacio db = Betoltve("R(a)\n1\n   \nS(b)\n2\n\njoin(R, S)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"1"}, {"   "}, {"S(b)"}, {"2"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"R", "S"}));
}

TEST(Loader, JoinLineUnderTuplesIsATuple) {
  Relacio db = Betoltve("R(a)\n1\njoin(R)\n");
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"1"}, {"join(R)"}}));
  EXPECT_TRUE(db.joinList.empty());
}

TEST(Loader, LinesBetweenRelationsThatDoNotEndInParenAreSkipped) {
  Relacio db = Betoltve("just text\n1, 2\nR(a) \n3\n\nf(x)\n4\n\njoin(f) \njoin(A, B)\nmore\njoin(C)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, "f");
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"4"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(Loader, RelationsOfOneNameAreAllKeptInFileOrder) {
  Relacio db = Betoltve("A(x)\n1\n\nA(y)\n2\n");
  ASSERT_EQ(db.relations.size(), 2u);
  EXPECT_EQ(db.relations[0].columns, std::vector<std::string>{"x"});
  EXPECT_EQ(db.relations[1].columns, std::vector<std::string>{"y"});
}

TEST(Loader, ByteOrderMarkIsNoPartOfTheFirstName) {
  Relacio db = Betoltve("\xEF\xBB\xBFR(a)\n1\n\njoin(R)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, "R");
  EXPECT_EQ(db.forras->substr(0, 3), "\xEF\xBB\xBF") << "the bytes themselves stay for the copy";
  db = Betoltve("\xEF\xBB\xBFjoin(R)\n");
  EXPECT_EQ(db.joinList, std::vector<std::string>{"R"});
  db = Betoltve("x\xEF\xBB\xBFR(a)\n");
  EXPECT_EQ(db.relations[0].name, "x\xEF\xBB\xBFR") << "only at the very start of the file";
}

TEST(Loader, RaggedTuplesAreStoredAsRead) {
  Relacio db = Betoltve("R(a, b)\n1\n1,2,3\n");
  EXPECT_EQ(Tablaba(db.relations[0].rows), (Tabla{{"1"}, {"1", "2", "3"}}));
}

// ---------------------------------------------------------------- reading files

class LoaderFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("reljoin_loader_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LoaderFile, ReadsTheFileAndKeepsItsBytes) {
  const std::string bajtok = "R(a)\r\n1\r\n\r\njoin(R)";
  std::ofstream(dir_ / "in.txt", std::ios::binary) << bajtok;
  Relacio db;
  ASSERT_TRUE(db.Feltolt(Utf8(dir_ / "in.txt").c_str()));
  EXPECT_EQ(*db.forras, bajtok);
  EXPECT_EQ(db.joinList, std::vector<std::string>{"R"});
}

// The file is read in binary, under any name: the bytes loaded are the bytes
// on disk, whatever a text mode would make of them.
struct FajlEset {
  const char* mit;
  const char8_t* nev;
  std::string bajtok;
  Tabla sorok;  // the rows of the first relation
};

TEST_F(LoaderFile, BytesAndNamesAsOnDisk) {
  const FajlEset esetek[] = {
      {"crlf lines", u8"in.txt", "R(a)\r\n1\r\n2\r\n", {{"1"}, {"2"}}},
      {"ctrl-z is an ordinary byte", u8"in.txt", "R(a)\n1\x1A" "2\n\x1A\n3\n", {{"1\x1A" "2"}, {"\x1A"}, {"3"}}},
      {"ctrl-z first", u8"in.txt", "\x1AR(a)\n1\n\nR(a)\n2\n", {{"1"}}},
      {"nul bytes", u8"in.txt", std::string("R(a)\n\0\n1\n", 9), {{std::string(1, '\0')}, {"1"}}},
      {"hungarian name", u8"árvíztűrő tükörfúrógép.txt", "R(a)\n1\n", {{"1"}}},
      {"japanese name", u8"日本語.txt", "R(a)\n1\n", {{"1"}}},
  };
  for (const auto& e : esetek) {
    const std::filesystem::path p = dir_ / e.nev;
    std::ofstream(p, std::ios::binary) << e.bajtok;
    Relacio db;
    ASSERT_TRUE(db.Feltolt(Utf8(p).c_str())) << e.mit;
    EXPECT_EQ(*db.forras, e.bajtok) << e.mit;
    ASSERT_FALSE(db.relations.empty()) << e.mit;
    EXPECT_EQ(Tablaba(db.relations[0].rows), e.sorok) << e.mit;
    std::filesystem::remove(p);
  }
}

TEST_F(LoaderFile, MissingFileOrFolderIsRefusedAndNothingLoaded) {
  for (const auto& p : {dir_ / "missing.txt", dir_}) {
    Relacio db;
    EXPECT_FALSE(db.Feltolt(Utf8(p).c_str())) << p;
    EXPECT_TRUE(db.relations.empty());
    EXPECT_TRUE(db.joinList.empty());
  }
}

}  // namespace
