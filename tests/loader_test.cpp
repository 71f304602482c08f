#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "diagnostics/diagnostics.h"
#include "parallel/workers.h"
#include "relation/text.h"
#include "relation_builders.h"
#include "support.h"

namespace {

// Shared by the header, tuple and join line suites. Each reads the values in its own sense: column
// names, the values of one tuple, or the names in the join list.
struct LineCase {
  // Held without its line feed, which the tests add.
  std::string row;
  // Checked for header lines only; the other two tables leave it empty.
  std::string name;
  std::vector<std::string> values;
};

// The quotes make leading and trailing blanks visible in a failure message.
void PrintTo(const LineCase& e, std::ostream* os) { *os << '"' << e.row << '"'; }

// ---------------------------------------------------------------- header lines

class HeaderLine : public testing::TestWithParam<LineCase> {};

TEST_P(HeaderLine, GivesNameAndColumns) {
  const LineCase& e = GetParam();
  Relacio db = LoadedFrom(e.row + "\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, e.name);
  EXPECT_EQ(db.relations[0].columns, e.values);
  EXPECT_TRUE(db.relations[0].rows.empty());
  // Shows that a header named join, as in the case with blanks before it, does not also count as a
  // join line.
  EXPECT_TRUE(db.joinList.empty());
}

// The name ends at the first opening parenthesis and the list at the last character of the line,
// so R(a)b) has the one column a)b. With no opening parenthesis, as in abc), the name is empty. A
// comma ends a value and text after the last comma counts only if there is some: R(a,b,) has two
// columns, R(,) has one empty column, and R(a, ) has a second column of one blank.
INSTANTIATE_TEST_SUITE_P(Table, HeaderLine,
                         testing::Values(LineCase{"R(a, b)", "R", {"a", "b"}}, LineCase{"  R (a)", "R", {"a"}},
                                         LineCase{"R(a,b,)", "R", {"a", "b"}}, LineCase{"R()", "R", {}},
                                         LineCase{"R( )", "R", {" "}}, LineCase{"R(,)", "R", {""}},
                                         LineCase{"R(,a)", "R", {"", "a"}}, LineCase{"R(a,,b)", "R", {"a", "", "b"}},
                                         LineCase{"R(a, )", "R", {"a", " "}}, LineCase{"R(a)b)", "R", {"a)b"}},
                                         LineCase{"R(a(b)", "R", {"a(b"}}, LineCase{"(a)", "", {"a"}},
                                         LineCase{"abc)", "", {"abc"}}, LineCase{")", "", {}},
                                         LineCase{"f(x)", "f", {"x"}}, LineCase{"R(\ta )", "R", {"\ta"}},
                                         LineCase{"  join(A, B)", "join", {"A", "B"}},
                                         LineCase{"JOIN(A,B)", "JOIN", {"A", "B"}}));

// ---------------------------------------------------------------- tuple lines

class TupleLine : public testing::TestWithParam<LineCase> {};

TEST_P(TupleLine, GivesValues) {
  const LineCase& e = GetParam();
  // The header puts the loader inside a relation, where the line under test can only be a tuple.
  // Its one column does not limit how many values the tuple may have.
  Relacio db = LoadedFrom("R(a)\n" + e.row + "\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(AsTable(db.relations[0].rows), Table{e.values});
}

// A last comma adds no value, so 1,2, gives two values and a lone comma gives one empty value. A
// blank after the last comma does count, as a value of one blank. Tabs and inner carriage returns
// stay part of the value.
INSTANTIATE_TEST_SUITE_P(Table, TupleLine,
                         testing::Values(LineCase{"1, 2", "", {"1", "2"}}, LineCase{" a , b ", "", {"a", "b"}},
                                         LineCase{"a b, c", "", {"a b", "c"}}, LineCase{"1,2,", "", {"1", "2"}},
                                         LineCase{",1", "", {"", "1"}}, LineCase{"a,,b", "", {"a", "", "b"}},
                                         LineCase{",", "", {""}}, LineCase{",,", "", {"", ""}},
                                         LineCase{"a, ", "", {"a", " "}}, LineCase{"   ", "", {"   "}},
                                         LineCase{"\tx, y", "", {"\tx", "y"}}, LineCase{"a\rb", "", {"a\rb"}},
                                         LineCase{"join(R1, R2)", "", {"join(R1", "R2)"}}));

// ---------------------------------------------------------------- join lines

class JoinLine : public testing::TestWithParam<LineCase> {};

TEST_P(JoinLine, GivesNames) {
  const LineCase& e = GetParam();
  Relacio db = LoadedFrom(e.row + "\n");
  EXPECT_TRUE(db.relations.empty());
  EXPECT_EQ(db.joinList, e.values);
}

// Here each comma and each closing parenthesis ends a name, unlike in headers and tuples. So
// join(A,B,) gives three names, the last one empty, join() gives one empty name, and join(A) x)
// gives A and x.
INSTANTIATE_TEST_SUITE_P(Table, JoinLine,
                         testing::Values(LineCase{"join(A, B)", "", {"A", "B"}},
                                         LineCase{"join( A , B )", "", {"A", "B"}},
                                         LineCase{"join(A,,B)", "", {"A", "", "B"}},
                                         LineCase{"join(A,B,)", "", {"A", "B", ""}}, LineCase{"join()", "", {""}},
                                         LineCase{"join( )", "", {" "}}, LineCase{"join(A,B))", "", {"A", "B", ""}},
                                         LineCase{"join(A) x)", "", {"A", "x"}}));

TEST(CutWS, TrimsBlanksOnly) {
  EXPECT_EQ(CutWS("  a b  "), "a b");
  // Text of blanks alone comes back whole instead of empty. This is where the one-blank column of
  // R( ) and the one-blank name of join( ) come from.
  EXPECT_EQ(CutWS("   "), "   ");
  EXPECT_EQ(CutWS(""), "");
  // The literal is a tab followed by ab: the tab stays and only the blank at the end goes.
  EXPECT_EQ(CutWS("\tab "), "\tab");
  EXPECT_EQ(CutWS(" x"), "x");
}

// ---------------------------------------------------------------- whole files

TEST(Loader, EmptyFileAndLoneLineFeedLoadNothing) {
  for (const char* s : {"", "\n", "\xEF\xBB\xBF"}) {
    Relacio db = LoadedFrom(s);
    EXPECT_TRUE(db.relations.empty());
    EXPECT_TRUE(db.joinList.empty());
  }
}

TEST(Loader, WellFormedFile) {
  Relacio db =
      LoadedFrom("Item(ino, colour)\n1, red\n2, blue\n\nSupply(sno, ino)\n10, 1\n11, 2\n\njoin(Supply, Item)\n");
  ASSERT_EQ(db.relations.size(), 2u);
  EXPECT_EQ(db.relations[0].name, "Item");
  // The outer parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the comma inside the braces.
  EXPECT_EQ(db.relations[0].columns, (std::vector<std::string>{"ino", "colour"}));
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1", "red"}, {"2", "blue"}}));
  EXPECT_EQ(db.relations[1].name, "Supply");
  EXPECT_EQ(AsTable(db.relations[1].rows), (Table{{"10", "1"}, {"11", "2"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"Supply", "Item"}));
}

TEST(Loader, CrLfLoadsLikeLf) {
  const std::string lf = "R(a, b)\n1, 2\n3,4\n\njoin(R)\n";
  std::string crlf;
  // Builds the same file with two-byte line ends, so any difference between the two loads comes
  // from the line ends alone.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Relacio a = LoadedFrom(lf), b = LoadedFrom(crlf);
  ASSERT_EQ(b.relations.size(), 1u);
  EXPECT_EQ(b.relations[0].columns, a.relations[0].columns);
  EXPECT_EQ(AsTable(b.relations[0].rows), AsTable(a.relations[0].rows));
  EXPECT_EQ(b.joinList, a.joinList);
}

TEST(Loader, OnlyTheCarriageReturnBeforeALineFeedEndsALine) {
  // One carriage return goes with the line feed and the other stays, so the first line is no
  // header. No relation is open then, and the lines after it are skipped as well.
  Relacio db = LoadedFrom("R(a)\r\r\nx\ry\r\n1\r");
  ASSERT_EQ(db.relations.size(), 0u) << "the header line ends in a carriage return, not ')'";
  db = LoadedFrom("R(a)\nx\ry\r\n1\r");
  ASSERT_EQ(db.relations.size(), 1u);
  // The carriage return inside x, y is kept, the one before the line feed is not, and the one at
  // the end of the file stays since no line feed follows it.
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"x\ry"}, {"1\r"}}));
}

TEST(Loader, LastLineWithoutLineFeedAndHeaderWithoutRows) {
  Relacio db = LoadedFrom("R(a)\n1\n2");
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1"}, {"2"}}));
  for (const char* s : {"R(a)", "R(a)\n", "R(a)\n\n", "R(a)\n\nS(b)\n"}) {
    db = LoadedFrom(s);
    ASSERT_GE(db.relations.size(), 1u) << s;
    EXPECT_TRUE(db.relations[0].rows.empty()) << s;
  }
}

TEST(Loader, BlankLineDoesNotEndARelation) {
  // Only an empty line closes a relation. The line of three blanks is a tuple, so R stays open and
  // S(b) is stored as a row of it instead of starting a relation.
  Relacio db = LoadedFrom("R(a)\n1\n   \nS(b)\n2\n\njoin(R, S)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1"}, {"   "}, {"S(b)"}, {"2"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"R", "S"}));
}

TEST(Loader, JoinLineUnderTuplesIsATuple) {
  Relacio db = LoadedFrom("R(a)\n1\njoin(R)\n");
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1"}, {"join(R)"}}));
  EXPECT_TRUE(db.joinList.empty());
}

TEST(Loader, LinesBetweenRelationsThatDoNotEndInParenAreSkipped) {
  // R(a) and join(f) each have a blank after the parenthesis and so are skipped, and so is the 3
  // below R, which has no relation to belong to. The two join lines that count add to one list,
  // although a skipped line stands between them.
  Relacio db = LoadedFrom("just text\n1, 2\nR(a) \n3\n\nf(x)\n4\n\njoin(f) \njoin(A, B)\nmore\njoin(C)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, "f");
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"4"}}));
  EXPECT_EQ(db.joinList, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(Loader, RelationsOfOneNameAreAllKeptInFileOrder) {
  Relacio db = LoadedFrom("A(x)\n1\n\nA(y)\n2\n");
  ASSERT_EQ(db.relations.size(), 2u);
  EXPECT_EQ(db.relations[0].columns, std::vector<std::string>{"x"});
  EXPECT_EQ(db.relations[1].columns, std::vector<std::string>{"y"});
}

TEST(Loader, ByteOrderMarkIsNoPartOfTheFirstName) {
  Relacio db = LoadedFrom("\xEF\xBB\xBFR(a)\n1\n\njoin(R)\n");
  ASSERT_EQ(db.relations.size(), 1u);
  EXPECT_EQ(db.relations[0].name, "R");
  EXPECT_EQ(db.File().substr(0, 3), "\xEF\xBB\xBF") << "the bytes themselves stay for the copy";
  db = LoadedFrom("\xEF\xBB\xBFjoin(R)\n");
  EXPECT_EQ(db.joinList, std::vector<std::string>{"R"});
  // Anywhere else the three bytes are ordinary text and become part of the name.
  db = LoadedFrom("x\xEF\xBB\xBFR(a)\n");
  EXPECT_EQ(db.relations[0].name, "x\xEF\xBB\xBFR") << "only at the very start of the file";
}

// Rows are neither padded nor cut to the two declared columns, which is why a join has to cope
// with rows of other widths.
TEST(Loader, RaggedTuplesAreStoredAsRead) {
  Relacio db = LoadedFrom("R(a, b)\n1\n1,2,3\n");
  EXPECT_EQ(AsTable(db.relations[0].rows), (Table{{"1"}, {"1", "2", "3"}}));
}

// ---------------------------------------------------------------- reading files

class LoaderFile : public testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so no test finds the files of another.
  TempDir dir_;
};

TEST_F(LoaderFile, ReadsTheFileAndKeepsItsBytes) {
  // Mixes CR LF line ends with a last line that has no line end, so a copy that was tidied in any
  // way would differ from these bytes.
  const std::string bytes = "R(a)\r\n1\r\n\r\njoin(R)";
  WriteBytes(dir_ / "in.txt", bytes);
  Relacio db;
  ASSERT_TRUE(db.Feltolt(Utf8(dir_ / "in.txt").c_str()));
  EXPECT_EQ(db.File(), bytes);
  EXPECT_EQ(db.joinList, std::vector<std::string>{"R"});
}

// The file is read in binary, under any name: the bytes loaded are the bytes
// on disk, whatever a text mode would make of them.
struct FileCase {
  const char* what;
  // UTF-8 by type, so that the path is built correctly whatever the system's narrow encoding is.
  const char8_t* name;
  std::string bytes;
  Table rows;  // the rows of the first relation
};

TEST_F(LoaderFile, BytesAndNamesAsOnDisk) {
  // The literals with 1A are split before the 2 because a hex escape takes in every hex digit that
  // follows it. The case with the NUL gives its length, 9, because a plain literal would end the
  // string at the NUL. A read in text mode on Windows would stop at the 1A byte and lose the rows
  // after it.
  const FileCase cases[] = {
      {"crlf lines", u8"in.txt", "R(a)\r\n1\r\n2\r\n", {{"1"}, {"2"}}},
      {"ctrl-z is an ordinary byte",
       u8"in.txt",
       "R(a)\n1\x1A"
       "2\n\x1A\n3\n",
       {{"1\x1A"
         "2"},
        {"\x1A"},
        {"3"}}},
      {"ctrl-z first", u8"in.txt", "\x1AR(a)\n1\n\nR(a)\n2\n", {{"1"}}},
      {"nul bytes", u8"in.txt", std::string("R(a)\n\0\n1\n", 9), {{std::string(1, '\0')}, {"1"}}},
      {"hungarian name", u8"árvíztűrő tükörfúrógép.txt", "R(a)\n1\n", {{"1"}}},
      {"japanese name", u8"日本語.txt", "R(a)\n1\n", {{"1"}}},
  };
  for (const auto& e : cases) {
    const std::filesystem::path p = dir_.path() / e.name;
    WriteBytes(p, e.bytes);
    Relacio db;
    ASSERT_TRUE(db.Feltolt(Utf8(p).c_str())) << e.what;
    EXPECT_EQ(db.File(), e.bytes) << e.what;
    ASSERT_FALSE(db.relations.empty()) << e.what;
    EXPECT_EQ(AsTable(db.relations[0].rows), e.rows) << e.what;
    // Four of the cases use the name in.txt, so each one starts without the file of the case
    // before.
    std::filesystem::remove(p);
  }
}

TEST_F(LoaderFile, MissingFileOrFolderIsRefusedAndNothingLoaded) {
  // A missing file cannot be opened, while a folder may open on some systems and fail only when
  // read. Both have to end in the same refusal.
  for (const auto& p : {dir_ / "missing.txt", dir_.path()}) {
    Relacio db;
    Diagnostics d;
    EXPECT_FALSE(db.Feltolt(Utf8(p).c_str(), &d)) << p;
    EXPECT_TRUE(db.relations.empty());
    EXPECT_TRUE(db.joinList.empty());
    // Which file, and the system's reason.
    EXPECT_EQ(d.failure.path, Utf8(p));
    EXPECT_FALSE(d.failure.reason.empty());
  }
}

// ---------------------------------------------------------------- the shape of a line

// The one pass that finds the line ends also counts the commas and sees the
// tabs, sixteen bytes at a time: it must find the same lines as LineAt, and
// the count of values it gives must be what the cutter cuts, wherever the
// line feeds, the commas and the end of the file fall within the sixteen.
TEST(LineShape, AgreesWithLineAtAndTheCutter) {
  // The fixed seed gives the same files on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // Commas and line feeds stand in twice, so each makes up about a quarter of the bytes. Empty
  // lines, runs of commas and trailing commas are therefore frequent.
  const char bytes[] = {'a', ',', ',', '\t', '\n', '\n', '\r', ' '};
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 79, which covers the empty file, files shorter than one block of
    // sixteen, and blocks that are only partly filled.
    std::string file(random() % 80, ' ');
    for (char& c : file) c = bytes[random() % sizeof bytes];
    LineReader reader(file);
    std::size_t pos = 0, number = 0;
    std::string_view text;
    // Starts with values that a line this short cannot have, or that are often wrong, so a field
    // that Next fails to set shows up in the comparisons.
    LineShape shape{99, true};
    while (reader.Next(text, shape)) {
      const Line line = LineAt(file, pos);
      ASSERT_EQ(text, line.text) << '"' << file << "\" at " << pos;
      // Lines are numbered from one, and the empty ones count.
      EXPECT_EQ(reader.Number(), ++number);
      EXPECT_EQ(shape.commas, static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')));
      EXPECT_EQ(shape.tab, text.find('\t') != std::string_view::npos);
      std::vector<std::string_view> values;
      CutValues(text, values);
      // The count is not simply the commas plus one: a,b has one comma and two values, but a,b,
      // has two commas and still two values.
      EXPECT_EQ(ValueCount(text, shape), values.size()) << '"' << text << '"';
      pos = line.next;
    }
    // The reader must stop exactly where stepping with LineAt reaches the end of the file. If it
    // stopped early, pos would fall short.
    EXPECT_EQ(pos, file.size());
  }
}

}  // namespace

// A file of every kind of line, long enough to be read in many stretches:
// long relations, bursts of small ones (a stretch where most lines need a
// look of their own is read line by line), lines skipped between relations,
// join lines, blank lines inside relations, CR LF line ends, rows of other
// widths and tabs.
std::string EveryKindOfLine() {
  // Seeded with a constant, and no statement draws more than one number, so the file is the same
  // on every run.
  std::mt19937 g(2026);
  std::string s = "\xEF\xBB\xBF";
  s += "join(R0, S3)\n";
  // Every third block is one relation of 20000 rows, the others are 3000 small relations each.
  // That makes 20 large and 120000 small ones.
  for (int block = 0; block < 60; ++block) {
    if (block % 3 == 0) {
      s += "Big" + std::to_string(block) + "(k, v, w)\n";
      for (int i = 0; i < 20000; ++i) {
        s += std::to_string(g() % 1000) + ", v" + std::to_string(i);
        if (g() % 97 == 0) s += ", extra";
        if (g() % 89 == 0) s += "\t";
        s += g() % 2 ? ", w\n" : ", w\r\n";
      }
      s += "\n";
    } else {
      for (int i = 0; i < 3000; ++i) {
        s += g() % 5 == 0 ? 'S' : 'R';
        s += std::to_string(i % 7);
        s += "(a, b)\n1, x\n";
        if (g() % 50 == 0) s += "   \nT(c)\n";  // blank line: the header below is a row
        s += "\n";
        if (g() % 40 == 0) s += "a note between relations\n";
        if (g() % 60 == 0) s += "join(R1, Big0)\n";
      }
    }
  }
  // The last block ends in an empty line, so this is read as a join line. No relation in the file
  // is called Missing.
  return s + "join(S2, Missing)\n";
}

// However the file is cut into stretches, it loads the same: the same
// relations, rows, join list and warnings as when read in one stretch.
TEST(Loader, StretchesOfAnyCutLoadTheSame) {
  const std::string file = EveryKindOfLine();
  ASSERT_GT(file.size(), std::size_t{6} << 20);
  Relacio one, many;
  Diagnostics oneSaid, manySaid;
  // Without workers the file is read in one stretch, which gives the result the other load is
  // measured against.
  one.LoadBytes(file, &oneSaid);
  Workers eight(8);
  many.LoadBytes(file, &manySaid, &eight);
  ASSERT_EQ(one.relations.size(), many.relations.size());
  EXPECT_GT(one.relations.size(), std::size_t{100000});
  EXPECT_EQ(one.joinList, many.joinList);
  for (std::size_t i = 0; i < one.relations.size(); ++i) {
    const egyrel &a = one.relations[i], &b = many.relations[i];
    ASSERT_EQ(a.name, b.name) << i;
    ASSERT_EQ(a.columns, b.columns) << i;
    ASSERT_EQ(a.rows.size(), b.rows.size()) << i;
    // Compares the values of every large relation but only of every 97th small one. For the rest,
    // name, columns and number of rows are still checked.
    if (i % 97 == 0 || a.rows.size() > 100) {
      ASSERT_EQ(AsTable(a.rows), AsTable(b.rows)) << i;
    }
  }
  // Both reports get the same file name, so they can differ only in what was recorded and in its
  // order.
  EXPECT_EQ(oneSaid.Report("f"), manySaid.Report("f"));
  // The relations were counted before they were stored, however the file
  // was cut: the list was made once, at its size.
  EXPECT_EQ(one.relations.capacity(), one.relations.size());
  EXPECT_EQ(many.relations.capacity(), many.relations.size());
}

// The loader notes whether a line ends in CR LF, for the writer's copy: on
// one thread and on seven, where the file is cut into stretches and a CR LF
// stands in one of them only (the last line, a line in the middle).
TEST(Loader, SeesWhetherALineEndsInCrLf) {
  // Two halves of many rows, and the file made of them in three ways.
  std::string half[2];
  for (int i = 0; i < 600000; ++i) half[i % 2].append("r").append(std::to_string(i)).append(", v\n");
  const auto file = [&](std::string_view between, std::string_view after) {
    return std::string("R(a, b)\n").append(half[0]).append(between).append(half[1]).append(after);
  };
  const std::string big = file("", ""), middle = file("x, y\r\n", ""), last = file("", "x, y\r\n");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no line end at all", "R(a)"},
      {"LF only", "R(a)\n1\n"},
      {"CR LF only", "R(a)\r\n1\r\n"},
      {"a lone CR, and a CR at the end without LF", "R(a)\nx\ry\n1\r"},
      {"one CR LF on the last line", "R(a)\n1\r\n"},
      {"a large file, LF only", big},
      {"a large file, one CR LF in the middle", middle},
      {"a large file, one CR LF on its last line", last},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 7u}) {
      Workers workers(threads);
      Relacio db;
      db.LoadBytes(c.bytes, nullptr, &workers);
      EXPECT_EQ(db.crLf, c.bytes.find("\r\n") != std::string::npos) << c.what << ", " << threads << " threads";
    }
  }
}
