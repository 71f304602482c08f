// Warnings on standard error. In-process: the diagnostics keep a few warnings
// of each kind and count the rest, and ask for a warning's text only when it
// is shown. On the real binary: a table of the mistakes that users make in a
// relation file, each with the exact warnings it must give, while standard
// output, the exit status and the output file stay exactly what they are
// without warnings (the result column of the table); the same run with
// standard error unwritable gives the same; and a file of a million ragged
// rows gives a handful of lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "diagnostics/near_names.h"
#include "relation/records.h"
#include "support.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- in-process

TEST(Diagnostics, ShowsAFewOfEachKindAndCountsTheRest) {
  Diagnostics d;
  int asked = 0;
  for (std::size_t line = 10; line > 0; --line)
    d.Warn(Warning::kRowWidth, line, [&] { return "row " + std::to_string(++asked); });
  // The warning for the end of the file goes in before the one for its start, so their places in
  // the report cannot come from the order of the calls. Neither position is printed as a line
  // number.
  d.Warn(Warning::kNoJoinLine, Diagnostics::kFileEnd, [] { return std::string("end"); });
  d.Warn(Warning::kEncoding, Diagnostics::kFileStart, [] { return std::string("start"); });
  d.Warn(Warning::kTabAtEdge, 9, [] { return std::string("tab"); });

  // Must equal the number of row warnings that the report shows. A text built for each warning and
  // then thrown away would make this 10, and on a file with a million mistakes would cost a string
  // for each.
  EXPECT_EQ(asked, 3);  // the text of a warning not shown is never made
  EXPECT_EQ(d.Report("in.txt"), (std::vector<std::string>{
                                    "in.txt: warning: start",
                                    "in.txt:8: warning: row 3",
                                    "in.txt:9: warning: row 2",
                                    "in.txt:9: warning: tab",
                                    "in.txt:10: warning: row 1",
                                    "in.txt: warning: end",
                                    "in.txt: warning: 7 more warnings about rows of another width than their "
                                    "header, not shown",
                                }));
}

TEST(Diagnostics, OneMoreIsCountedInTheSingular) {
  Diagnostics d;
  for (int i = 0; i < 4; ++i) d.Warn(Warning::kRelationAgain, 1, [] { return std::string("again"); });
  // The tally is the last entry of the report, hence back(). With a count of one the wording is "1
  // more warning", where the test above has "7 more warnings".
  EXPECT_EQ(d.Report("f").back(), "f: warning: 1 more warning about relation names defined again, not shown");
}

TEST(Diagnostics, LoaderWithoutDiagnosticsLoadsTheSame) {
  // Holds one mistake for each count checked below: a column named twice, a row of one value and a
  // row of three under two columns, a second R, and a join name Q that no relation has.
  const std::string bytes = "R(a, a)\n1\n1, 2, 3\n\nR(b)\n\njoin(R, Q)\n";
  Relacio quiet, told;
  Diagnostics d;
  // Without the second argument the loader has nowhere to report to. It must still accept the same
  // mistakes and come to the same relations and join list.
  quiet.LoadBytes(bytes);
  told.LoadBytes(bytes, &d);
  // Only the number of relations and the join list are compared between the two loads; the rows
  // themselves are not compared here.
  ASSERT_EQ(told.relations.size(), quiet.relations.size());
  EXPECT_EQ(told.joinList, quiet.joinList);
  // One for the row that is too short and one for the row that is too long. Rows of the same
  // relation that err in the same direction share one warning, as the test with a million rows at
  // the end of the file shows.
  EXPECT_EQ(d.Noted(Warning::kRowWidth), 2u);
  EXPECT_EQ(d.Noted(Warning::kColumnAgain), 1u);
  EXPECT_EQ(d.Noted(Warning::kRelationAgain), 1u);
  EXPECT_EQ(d.Noted(Warning::kJoinNameUnknown), 1u);
}

// How near two names are: edits counted within a band, and the kinds of
// difference that a warning names.
struct Edits {
  std::string a, b;
  // `expected` is the exact distance while that is within `limit`, and limit + 1 for anything
  // beyond. So "" against "abc" under limit 2 gives 3, and "sid" against "sdi" under limit 0 gives
  // 1.
  std::size_t limit, expected;
};
class BoundedEdits : public testing::TestWithParam<Edits> {};
TEST_P(BoundedEdits, CountsUpToTheLimit) {
  const Edits& e = GetParam();
  EXPECT_EQ(BoundedEditDistance(e.a, e.b, e.limit), e.expected);
  // The distance has to be the same both ways round. With names of different length, the swapped
  // call also exchanges which of the two is the longer, so the band is tried on either side.
  EXPECT_EQ(BoundedEditDistance(e.b, e.a, e.limit), e.expected);
}
// Letter case costs nothing ("Students" and "students" are 0 apart), and two neighbouring letters
// swapped cost one edit, not two ("sid" and "sdi"). "kitten" and "sitting" are 3 apart: limit 3
// gives the true distance, limit 2 gives 3 as well, now meaning "more than 2". The pairs with 300
// x's put the edits at the start, at the end or at both ends of long names; the last needs two
// swaps and an added "e", one more than its limit of 2.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedEdits,
    testing::Values(Edits{"", "", 0, 0}, Edits{"", "ab", 2, 2}, Edits{"", "abc", 2, 3},
                    Edits{"Students", "students", 0, 0}, Edits{"kitten", "sitting", 3, 3},
                    Edits{"kitten", "sitting", 2, 3}, Edits{"Enrolment", "Enrolments", 2, 1}, Edits{"sid", "sdi", 1, 1},
                    Edits{"sid", "dsi", 1, 2}, Edits{"sid", "sdi", 0, 1}, Edits{"abcdef", "bcdefa", 2, 2},
                    Edits{"abcdef", "fedcba", 2, 3},
                    Edits{std::string(300, 'x') + "ab", std::string(300, 'x') + "ba", 2, 1},
                    Edits{"ab" + std::string(300, 'x'), "ba" + std::string(299, 'x'), 2, 2},
                    Edits{"ab" + std::string(300, 'x') + "cd", "ba" + std::string(300, 'x') + "dce", 2, 3}));

TEST(NearNames, HowTheyDiffer) {
  // Differences in case, quotes and blanks are named before any letters are counted. An underscore
  // counts as a blank here, which is why "student id" and "student_id" differ "in blanks only".
  EXPECT_EQ(HowNear("sid", "SID"), "differ in case only");
  EXPECT_EQ(HowNear("\"sid\"", "sid"), "differ in quotes only");
  EXPECT_EQ(HowNear("student id", "student_id"), "differ in blanks only");
  EXPECT_EQ(HowNear("\"Student ID\"", "student_id"), "differ in case, quotes and blanks only");
  EXPECT_EQ(HowNear("sid", "sdi"), "differ in 1 letter");
  // Two edits: the "o" is dropped and a "2" is added at the end. Names this long may be two edits
  // apart and still count as near.
  EXPECT_EQ(HowNear("customer", "custmer2"), "differ in 2 letters");
  // Also two edits, "p" to "b" and an added "s", but names of four and five letters are allowed
  // only one, so nothing is said.
  EXPECT_EQ(HowNear("dept", "debts"), "");
  EXPECT_EQ(HowNear("city", "cty"), "differ in 1 letter");
  EXPECT_EQ(HowNear("sid", "dsi"), "");
  // A single edit, which the length would allow, yet it is refused because it changes the first
  // letter. "student" and "xtudent" below differ in the first letter too and are near, since they
  // are long enough.
  EXPECT_EQ(HowNear("sid", "cid"), "");  // short names that begin differently
  EXPECT_EQ(HowNear("student", "xtudent"), "differ in 1 letter");
  EXPECT_EQ(HowNear("a", "b"), "");
  EXPECT_EQ(HowNear("name", "dept"), "");
  // Equal names give the empty string just as unrelated ones do. An empty answer therefore means
  // that there is nothing to point out, not that the names are different.
  EXPECT_EQ(HowNear("same", "same"), "");
}

// The edits a name may be away from the one meant grow with its length: none
// up to 2 bytes, 1 up to 5, 2 from 6 on. At each boundary, the suggestion is
// made with as many edits as the name's length allows and not with one more,
// whether the edits replace bytes or make the other name shorter or longer.
struct Allowance {
  // The length of this name sets the number of edits allowed, whatever the length of the
  // candidate.
  const char* name;       // the name looked for
  const char* candidate;  // the only name there is
  bool suggested;
};
// gtest finds this through the namespace of the type and uses it to describe the parameter in its
// messages. Without it, the struct would be shown as raw bytes.
void PrintTo(const Allowance& a, std::ostream* os) { *os << a.name << " -> " << a.candidate; }
class EditAllowance : public testing::TestWithParam<Allowance> {};
TEST_P(EditAllowance, SuggestsWithinTheEditsTheLengthAllows) {
  const Allowance& a = GetParam();
  const std::string_view names[] = {a.candidate};
  // The finder is a temporary that is gone after this statement, while the view it returned is
  // still read below. The view must therefore refer to the characters of the candidate, which are
  // a literal in the table, and not to storage inside the finder.
  const std::optional<std::string_view> nearest = NameFinder(names).Nearest(a.name);
  EXPECT_EQ(nearest.has_value(), a.suggested);
  // EXPECT_EQ goes on after a mismatch, so the optional may be empty here even where a suggestion
  // was due; reading it then would be undefined.
  if (nearest) {
    EXPECT_EQ(*nearest, a.candidate);
  }
}
// Two rows show whose length counts. "abcdef" gets "abcd" suggested, two edits away, although the
// candidate has only four bytes; "abcde" does not get "abcdefg", also two edits away, although
// that has seven. "AB" is suggested for "ab", which is allowed no edits, because case is not an
// edit.
INSTANTIATE_TEST_SUITE_P(Table, EditAllowance,
                         testing::Values(Allowance{"ab", "AB", true}, Allowance{"ab", "ax", false},
                                         Allowance{"ab", "abc", false}, Allowance{"abc", "abx", true},
                                         Allowance{"abc", "ab", true}, Allowance{"abc", "abcd", true},
                                         Allowance{"abc", "axy", false}, Allowance{"abc", "abcde", false},
                                         Allowance{"abcde", "abcdx", true}, Allowance{"abcde", "abcxy", false},
                                         Allowance{"abcde", "abcdefg", false}, Allowance{"abcde", "abc", false},
                                         Allowance{"abcdef", "abcdxy", true}, Allowance{"abcdef", "abcd", true},
                                         Allowance{"abcdef", "abcdefgh", true}, Allowance{"abcdef", "abcxyz", false},
                                         Allowance{"abcdef", "abc", false}, Allowance{"abcdef", "abcdefghi", false}));

TEST(NearNames, FinderTakesTheNearestThenTheEarliest) {
  // The order matters. "Enrolmnts", two edits from "Enrolment", stands before "Enrolments" at one
  // edit, so taking the first name within the limit would give the wrong one. "Enrolmentz" is just
  // as near as "Enrolments" but comes later, which tests the tie.
  const std::vector<std::string_view> names{"Courses", "Enrolmnts", "Enrolments", "Enrolmentz", "x", "X"};
  const NameFinder finder(names);
  EXPECT_EQ(finder.Nearest("Enrolment"), std::optional<std::string_view>("Enrolments"));
  // Both "Enrolments" and "Enrolmentz" are one replaced letter away, and the earlier one is taken.
  // "Enrolmnts" needs two edits and drops out.
  EXPECT_EQ(finder.Nearest("Enrolmenta"), std::optional<std::string_view>("Enrolments"));
  EXPECT_EQ(finder.Nearest("courses"), std::optional<std::string_view>("Courses"));
  // "x" and "X" are equally near once case is ignored; the exact name stands first and is the one
  // returned.
  EXPECT_EQ(finder.Nearest("x"), std::optional<std::string_view>("x"));
  EXPECT_EQ(finder.Nearest("y"), std::nullopt);  // one letter is another name
  EXPECT_EQ(finder.Nearest("Teachers"), std::nullopt);
}

TEST(CrossProduct, SizePastWhat64BitsHoldIsSaidSo) {
  // 64 relations of two rows on one shared column: at most 2^64 rows, then
  // a relation that shares nothing. Loaded only: such a join never ends.
  std::string file;
  // Collects the join list while the relations are written, so that both hold the same names in
  // the same order.
  std::string names;
  // 64 is the least number of these relations whose product no longer fits: 2^63 still fits in 64
  // bits, and 2^64 is one more than the largest value, 18446744073709551615.
  for (int i = 0; i < 64; ++i) {
    std::string name = "R";
    name += std::to_string(i);
    // The two rows are equal, so joining each further relation really doubles the rows. The second
    // LF makes the empty line that ends the relation; without it the next header would be read as
    // a row.
    file.append(name).append("(k)\n1\n1\n\n");
    names.append(name).append(", ");
  }
  // `names` ends in ", ", so Z can follow directly as the last name of the list. Z has no column k
  // and is thus the one relation that pairs every row with every row.
  file.append("Z(z)\n1\n2\n\njoin(").append(names).append("Z)\n");
  Relacio db;
  Diagnostics d;
  // The warning has to come from loading alone, worked out from row counts. Nothing here may start
  // the join itself.
  db.LoadBytes(file, &d);
  const std::vector<std::string> report = d.Report("f");
  // Stops the test if the report is empty, since report[0] is read next. It also requires that the
  // 64 relations sharing a column give no warning of their own.
  ASSERT_EQ(report.size(), 1u);
  // Both numbers are past the limit: the 2^64 rows before Z, and that times the 2 rows of Z. A
  // product that wrapped around would show as 0 here.
  EXPECT_NE(report[0].find("(at most more than 18446744073709551615 x 2 = more than 18446744073709551615 rows)"),
            std::string::npos)
      << report[0];
}

// ---------------------------------------------------------------- the binary

// UTF-16 of ASCII text: little endian with its byte order mark, or without
// one in either byte order.
std::string Utf16Le(std::string_view ascii) {
  // The byte order mark U+FEFF, low byte first. It is what sets this input apart from the two made
  // by the function below.
  std::string r = "\xFF\xFE";
  // The braces append exactly two bytes, the character and a zero. A zero byte in a C string would
  // end it, so the pair cannot be appended as a literal without giving its length.
  for (char c : ascii) r += {c, '\0'};
  return r;
}
std::string Utf16WithoutMark(std::string_view ascii, bool bigEndian) {
  std::string r;
  // Braces are needed: std::string{'\0', c} is a string of these two characters, whereas
  // std::string('\0', c) with parentheses would mean zero copies of `c`.
  for (char c : ascii) r += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return r;
}

// The output file for an input: the copy (each line with an LF), the added
// empty line and the result; in the platform's line ends.
std::string OutputOf(std::string_view input, std::string_view result) {
  // Works on bytes, also for the UTF-16 inputs. There the little-endian text ends in LF and a zero
  // byte, so the lone zero after the last LF counts as one more line and gets an LF of its own in
  // the copy.
  std::string copy;
  // An input that ends in LF leaves `pos` at its size and the loop stops, so no extra empty line
  // is copied. An empty input gives no copied lines at all.
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t lf = input.find('\n', pos);
    const std::size_t stop = lf == std::string_view::npos ? input.size() : lf;
    // A CR is dropped only right before an LF: "1\r\n" is copied as "1\n", but the last line
    // "join(R)\r", which has no LF, keeps its CR. `stop > pos` keeps an empty line from looking at
    // the byte before it, which belongs to the previous line or, at the start, does not exist.
    const std::size_t end = lf != std::string_view::npos && stop > pos && input[stop - 1] == '\r' ? stop - 1 : stop;
    copy.append(input.substr(pos, end - pos)).append("\n");
    pos = lf == std::string_view::npos ? input.size() : lf + 1;
  }
  // The line ends are converted once, over the copy and the result together, so callers pass
  // `result` with plain LFs.
  return PlatformLineEnds(copy + "\n" + std::string(result));
}

// Runs the binary on "input" in the folder `t`, which the caller must have written first, and
// leaves "output" there. `base` can change how the run is set up, except for its working folder.
ProgramRun Reljoin(const TempDir& t, const RunOptions& base = {}) {
  RunOptions options = base;
  // With the test's folder as the working folder, both files can be given by bare names. The
  // warnings then begin with "reljoin: input" on every machine, and the tables can hold their
  // exact text.
  options.cwd = t.path();
  ProgramRun r = RunProgram({RELJOIN_EXE, "input", "output"}, options);
  // The ASSERT macros return without a value and cannot be used in a function that returns one. So
  // the failure is recorded here and the result is still handed to the caller.
  if (!r.started) ADD_FAILURE() << "could not start " << RELJOIN_EXE << " (error " << r.startError << ")";
  return r;
}

struct Mistake {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and must
  // differ from the others in the table.
  std::string name;
  // A std::string and not a C string, because the UTF-16 inputs hold zero bytes.
  std::string input;
  std::string result;  // the output file after the copy and the empty line, as without warnings
  // The whole of standard error, in the order printed and with LF line ends; empty where the
  // program must stay silent.
  std::string warnings;
};
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

class CommonMistake : public testing::TestWithParam<Mistake> {};

// The first run checks everything against the table. The later runs are compared with the output
// of the first, so they show whether losing the warnings alters the result.
TEST_P(CommonMistake, IsWarnedAboutAndChangesNothingElse) {
  const Mistake& m = GetParam();
  TempDir t;
  WriteBytes(t / "input", m.input);

  const ProgramRun r = Reljoin(t);

  EXPECT_EQ(FirstDifference(PlatformLineEnds(m.warnings), r.err), "") << "standard error";
  EXPECT_EQ(r.out, "");
  // Even an input without any relation or join line counts as a successful run: a mistake in the
  // file gives warnings, never a failing status.
  EXPECT_EQ(r.status, 0);
  const std::string output = ReadBytes(t / "output");
  EXPECT_EQ(FirstDifference(OutputOf(m.input, m.result), output), "");

  // Warnings that cannot be written (a full device, a pipe that nobody
  // reads) change nothing either.
#ifdef _WIN32
  const RunOptions full{.errorsTo = "NUL"};
#else
  // A device on which each write fails as if the disk were full, so the warnings are lost while
  // standard output and the output file work as usual.
  const RunOptions full{.errorsTo = "/dev/full"};
#endif
  // Two ways for a write to fail: one returns an error, the other, on POSIX, also raises SIGPIPE,
  // which ends a process that does nothing about it.
  for (const RunOptions& unwritable : {full, RunOptions{.errorsUnread = true}}) {
    SCOPED_TRACE(unwritable.errorsUnread ? "standard error unread" : "standard error full");
    // Takes away the output of the run before, so that a run that writes nothing cannot pass by
    // leaving the old file in place.
    fs::remove(t / "output");
    const ProgramRun again = Reljoin(t, unwritable);
    EXPECT_EQ(again.signal, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(FirstDifference(output, ReadBytes(t / "output")), "");
    // The folder must hold these two files and nothing else, so a temporary file left behind by
    // the run would fail here.
    EXPECT_EQ(t.Names(), (std::set<std::string>{"input", "output"}));
  }
}

const Mistake kMistakes[] = {
    {"join_name_with_a_letter_missing",
     "Students(sid, name)\n1, Anna\n2, Bela\n\nEnrolments(sid, cid)\n1, c1\n\nCourses(cid, title)\nc1, Math\nc2, "
     "Art\n\njoin(Students, Enrolment, Courses)\n",
     "result(sid, name, cid, title)\n1,Anna,c1,Math\n1,Anna,c2,Art\n2,Bela,c1,Math\n2,Bela,c2,Art\n",
     "reljoin: input:12: warning: join name \"Enrolment\" matches no relation and is passed over; did you mean "
     "\"Enrolments\"?\n"
     "reljoin: input:12: warning: joining \"Courses\" pairs every row with every row (2 x 2 = 4 rows): it has no "
     "column name in common with the relations before it (\"Courses\": \"cid\", \"title\"; before it: \"sid\", "
     "\"name\")\n"},
    {"join_name_of_six_letters_with_two_letters_swapped", "Orders(id)\n1\n\njoin(Ordres)\n", "result()\n",
     "reljoin: input:4: warning: join name \"Ordres\" matches no relation; it is the first name of the join list, so "
     "the result starts from no relation and has no rows; did you mean \"Orders\"?\n"},
    {"join_name_in_another_case", "Students(sid, name)\n1, Anna\n\njoin(students)\n", "result()\n",
     "reljoin: input:4: warning: join name \"students\" matches no relation; it is the first name of the join list, "
     "so the result starts from no relation and has no rows; did you mean \"Students\"?\n"},
    {"header_without_closing_paren", "R(a, b\n1, 2\n\nS(b)\n2\n\njoin(R, S)\n", "result(b)\n",
     "reljoin: input:1: warning: skipped: looks like a header line but has no closing \")\" (its rows are skipped "
     "too)\n"
     "reljoin: input:7: warning: join name \"R\" matches no relation; it is the first name of the join list, so the "
     "result starts from no relation and has no rows\n"},
    {"header_with_a_blank_after_paren", "R(a) \n1\n\nS(a)\n1\n\njoin(R, S)\n", "result(a)\n",
     "reljoin: input:1: warning: skipped: looks like a header line but has \" \" after its final \")\" (its rows are "
     "skipped too)\n"
     "reljoin: input:7: warning: join name \"R\" matches no relation; it is the first name of the join list, so the "
     "result starts from no relation and has no rows\n"},
    {"join_line_with_a_blank_after_paren", "R(a)\n1\n\njoin(R) \n", "result()\n",
     "reljoin: input:4: warning: skipped: looks like a join line but has \" \" after its final \")\"\n"
     "reljoin: input: warning: no join line, so the result is empty; a join line such as \"join(R, S)\" lists the "
     "relations to join\n"},
    {"join_in_capitals", "R(a)\n1\n\nJOIN(R)\n", "result()\n",
     "reljoin: input:4: warning: read as the header of a relation named \"JOIN\", not as a join line: a join line "
     "starts with \"join(\" at the very start of the line\n"
     "reljoin: input: warning: no join line, so the result is empty; a join line such as \"join(R, S)\" lists the "
     "relations to join\n"},
    {"join_with_a_blank_before_paren", "R(a)\n1\n\njoin (R)\n", "result()\n",
     "reljoin: input:4: warning: read as the header of a relation named \"join\", not as a join line: a join line "
     "starts with \"join(\" at the very start of the line\n"
     "reljoin: input: warning: no join line, so the result is empty; a join line such as \"join(R, S)\" lists the "
     "relations to join\n"},
    {"blank_line_of_two_spaces_between_relations", "R(a)\n1\n  \nS(a)\n1\n\njoin(R, S)\n",
     "result(a)\n1\n  \nS(a)\n1\n",
     "reljoin: input:3: warning: this line holds only blanks, so it does not end the relation \"R\", and the next "
     "line is read as a row of it; an empty line ends a relation\n"
     "reljoin: input:7: warning: join name \"S\" matches no relation and is passed over\n"},
    {"quoted_value_holding_a_comma",
     "P(id, name)\n1, \"Kovacs, Anna\"\n2, Bela\n\nQ(id, age)\n1, 30\n2, 40\n\njoin(P, Q)\n",
     "result(id, name, age)\n2,Bela,40\n",
     "reljoin: input:2: warning: 1 row has more values than the 2 columns of \"P\"; this is the first (quotes do "
     "not group values: every comma separates two, so its values are shifted, and it joins no row when \"Q\" is "
     "joined, unless shifted values happen to match)\n"},
    // Joined on a column before the quoted comma, the row keeps its place.
    {"quoted_value_in_the_relation_joined_on",
     "Q(id, age)\n1, 30\n2, 40\n\nP(id, name)\n1, \"Kovacs, Anna\"\n2, Bela\n\njoin(Q, P)\n",
     "result(id, age, name)\n1,30,\"Kovacs,Anna\"\n2,40,Bela\n",
     "reljoin: input:6: warning: 1 row has more values than the 2 columns of \"P\"; this is the first (quotes do "
     "not group values: every comma separates two, so its values are shifted; it still joins, with values under "
     "the wrong columns)\n"},
    // Joined on the column the quoted comma shifts.
    {"quoted_value_before_the_column_joined_on",
     "Q(age, name)\n30, x\n\nP(id, name)\n\"Kovacs, Anna\", x\n\njoin(Q, P)\n", "result(age, name, id)\n",
     "reljoin: input:5: warning: 1 row has more values than the 2 columns of \"P\"; this is the first (quotes do "
     "not group values: every comma separates two, so its values are shifted, and it joins no row when \"P\" is "
     "joined, unless shifted values happen to match)\n"
     "reljoin: input:7: warning: the result has no rows: joining \"P\" keeps none of the rows before it, as none has "
     "the same values as a row of \"P\" under \"name\"\n"},
    {"rows_with_fewer_values", "R(a, b)\n1\n2, x\n3\n\nS(b, c)\nx, y\n\njoin(R, S)\n", "result(a, b, c)\n2,x,y\n",
     "reljoin: input:2: warning: 2 rows have fewer values than the 2 columns of \"R\"; this is the first (a join "
     "compares values by their place in the joined row, so the values of a short row do not fall under its "
     "columns)\n"},
    {"column_names_differing_in_case", "R(SID, name)\n1, a\n\nS(sid, c)\n1, x\n\njoin(R, S)\n",
     "result(SID, name, sid, c)\n1,a,1,x\n",
     "reljoin: input:7: warning: joining \"S\" pairs every row with every row (1 x 1 = 1 row): it has no column name "
     "in common with the relations before it (\"S\": \"sid\", \"c\"; before it: \"SID\", \"name\"); \"sid\" and "
     "\"SID\" differ in case only\n"},
    {"column_names_with_a_blank_and_an_underscore",
     "Students(student id, name)\n1, Anna\n2, Bela\n\nEnrolments(student_id, cid)\n1, c1\n2, c2\n3, c3\n\n"
     "join(Students, Enrolments)\n",
     "result(student id, name, student_id, cid)\n1,Anna,1,c1\n1,Anna,2,c2\n1,Anna,3,c3\n2,Bela,1,c1\n2,Bela,2,c2\n2,"
     "Bela,3,c3\n",
     "reljoin: input:10: warning: joining \"Enrolments\" pairs every row with every row (2 x 3 = 6 rows): it has no "
     "column name in common with the relations before it (\"Enrolments\": \"student_id\", \"cid\"; before it: "
     "\"student id\", \"name\"); \"student_id\" and \"student id\" differ in blanks only\n"},
    {"column_names_in_quotes",
     "Students(\"sid\", \"name\")\n1, Anna\n\nEnrolments(sid, cid)\n1, c1\n\njoin(Students, Enrolments)\n",
     "result(\"sid\", \"name\", sid, cid)\n1,Anna,1,c1\n",
     "reljoin: input:7: warning: joining \"Enrolments\" pairs every row with every row (1 x 1 = 1 row): it has no "
     "column name in common with the relations before it (\"Enrolments\": \"sid\", \"cid\"; before it: "
     "\"\\\"sid\\\"\", "
     "\"\\\"name\\\"\"); \"sid\" and \"\\\"sid\\\"\" differ in quotes only\n"},
    {"columns_separated_by_semicolons",
     "Students(sid;name)\n1;Anna\n\nEnrolments(sid;cid)\n1;c1\n\njoin(Students, Enrolments)\n",
     "result(sid;name, sid;cid)\n1;Anna,1;c1\n",
     "reljoin: input:7: warning: joining \"Enrolments\" pairs every row with every row (1 x 1 = 1 row): it has no "
     "column name in common with the relations before it (\"Enrolments\": \"sid;cid\"; before it: \"sid;name\"); the "
     "header of \"Enrolments\" holds \";\", but only \",\" separates columns\n"},
    {"key_column_name_with_two_letters_swapped",
     "Students(sid, name)\n1, Anna\n\nEnrolments(sdi, cid)\n1, c1\n\njoin(Students, Enrolments)\n",
     "result(sid, name, sdi, cid)\n1,Anna,1,c1\n",
     "reljoin: input:7: warning: joining \"Enrolments\" pairs every row with every row (1 x 1 = 1 row): it has no "
     "column name in common with the relations before it (\"Enrolments\": \"sdi\", \"cid\"; before it: \"sid\", "
     "\"name\"); \"sdi\" and \"sid\" differ in 1 letter\n"},
    {"two_join_lines_meant_as_two_queries",
     "A(k, x)\n1, a\n2, b\n\nB(k, y)\n1, c\n\nC(m, n)\n5, 6\n7, 8\n\nD(m, z)\n5, d\n\njoin(A, B)\njoin(C, D)\n",
     "result(k, x, y, m, n, z)\n1,a,c,5,6,d\n",
     "reljoin: input:16: warning: joining \"C\" pairs every row with every row (at most 2 x 2 = 4 rows): it has no "
     "column name in common with the relations before it (\"C\": \"m\", \"n\"; before it: \"k\", \"x\", \"y\"); all "
     "join lines form one chain: a join line's relations are joined onto those before it\n"
     "reljoin: input:16: warning: all join lines form one chain: this line's relations are joined onto those before "
     "it, as \"A\", \"B\", \"C\", \"D\" from left to right, into one result\n"},
    {"second_join_line_sharing_columns_with_the_first",
     "S(sid, name)\n1, Anna\n\nE(sid, cid)\n1, C1\n\nC(cid, title)\nC1, Math\n\njoin(S, E)\njoin(E, C)\n",
     "result(sid, name, cid, title)\n1,Anna,C1,Math\n",
     "reljoin: input:11: warning: all join lines form one chain: this line's relations are joined onto those before "
     "it, as \"S\", \"E\", \"E\", \"C\" from left to right, into one result\n"},
    {"row_after_an_empty_line_too_many",
     "S(sid, name)\n1, Anna\n2, Ben\n\n3, Chloe\n4, Dan\n\nE(sid, cid)\n1, C101\n3, C103\n\njoin(S, E)\n",
     "result(sid, name, cid)\n1,Anna,C101\n",
     "reljoin: input:5: warning: skipped: looks like a row of \"S\", but the empty line above it ended \"S\"; between "
     "relations, lines are skipped up to the next header line\n"},
    // A note of another width after a relation is no row of it.
    {"note_after_a_relation", "R(a, b)\n1, 2\n\nnotes: none\n\njoin(R)\n", "result(a, b)\n1,2\n", ""},
    {"csv_file_as_the_relation_file", "sid,name\n1,Anna\n2,Ben\n", "result()\n",
     "reljoin: input: warning: the file holds no relation, so the output file is replaced by a copy of it and an "
     "empty result; a relation is a header line such as \"Name(col, col)\", its rows, and an empty line; nor is there "
     "a join line such as \"join(R, S)\"; its lines look like CSV, which reljoin does not read: each relation needs a "
     "header line\n"},
    {"join_line_without_any_relation", "join(S, E)\n", "result()\n",
     "reljoin: input:1: warning: join name \"S\" matches no relation; it is the first name of the join list, so the "
     "result starts from no relation and has no rows\n"
     "reljoin: input:1: warning: join name \"E\" matches no relation and is passed over\n"
     "reljoin: input: warning: the file holds no relation, so the output file is replaced by a copy of it and an "
     "empty result; a relation is a header line such as \"Name(col, col)\", its rows, and an empty line\n"},
    {"many_columns_on_both_sides",
     "L(a1, a2, a3, a4, a5, a6)\n1,2,3,4,5,6\n\nM(b1, b2, b3, b4, b5)\n7,8,9,10,11\n\njoin(L, M)\n",
     "result(a1, a2, a3, a4, a5, a6, b1, b2, b3, b4, b5)\n1,2,3,4,5,6,7,8,9,10,11\n",
     "reljoin: input:7: warning: joining \"M\" pairs every row with every row (1 x 1 = 1 row): it has no column name "
     "in common with the relations before it (\"M\": \"b1\", \"b2\", \"b3\", \"b4\" and 1 more; before it: \"a1\", "
     "\"a2\", \"a3\", \"a4\" and 2 more)\n"},
    {"empty_line_missing_before_a_header",
     "Students(sid, name)\n1, Anna\n2, Bela\nEnrolments(sid, cid)\n1, c1\n\njoin(Students, Enrolments)\n",
     "result(sid, name)\n1,Anna\n2,Bela\nEnrolments(sid,cid)\n1,c1\n",
     "reljoin: input:4: warning: this line looks like the header of a relation \"Enrolments\", but it is read as a row "
     "of \"Students\": an empty line must end the relation above it\n"
     "reljoin: input:7: warning: join name \"Enrolments\" matches no relation and is passed over; line 4 looks like "
     "its "
     "header but is read as a row\n"},
    {"relation_defined_again", "R(a)\n1\n\nR(b)\n2\n\njoin(R)\n", "result(a)\n1\n",
     "reljoin: input:4: warning: relation \"R\" is defined again (first at line 1); joins use the first\n"},
    // Exactly as many as are shown: no line counts the rest.
    {"relation_defined_again_three_times", "R(a)\n1\n\nR(b)\n\nR(c)\n\nR(d)\n\njoin(R)\n", "result(a)\n1\n",
     "reljoin: input:4: warning: relation \"R\" is defined again (first at line 1); joins use the first\n"
     "reljoin: input:6: warning: relation \"R\" is defined again (first at line 1); joins use the first\n"
     "reljoin: input:8: warning: relation \"R\" is defined again (first at line 1); joins use the first\n"},
    {"column_named_twice", "R(a, b, a)\n1, x, 1\n2, y, 3\n\njoin(R)\n", "result(a, b, a)\n1,x,1\n2,y,3\n",
     "reljoin: input:1: warning: column \"a\" is named more than once in the header of \"R\"; a join keeps only the "
     "rows whose values under it are equal\n"},
    {"tab_before_a_column_name", "R(a,\tb)\n1, 2\n\nS(b, c)\n2, 3\n\njoin(R, S)\n", "result(a, \tb, b, c)\n1,2,2,3\n",
     "reljoin: input:1: warning: column \"\\tb\" begins with a tab; only blanks (spaces) are trimmed, so it does not "
     "equal \"b\"\n"
     "reljoin: input:7: warning: joining \"S\" pairs every row with every row (1 x 1 = 1 row): it has no column name "
     "in common with the relations before it (\"S\": \"b\", \"c\"; before it: \"a\", \"\\tb\"); \"b\" and "
     "\"\\tb\" differ in blanks only\n"},
    {"tab_after_a_value", "R(a, b)\n1\t, 2\n\nS(a)\n1\n\njoin(R, S)\n", "result(a, b)\n",
     "reljoin: input:2: warning: value \"1\\t\" ends with a tab; only blanks (spaces) are trimmed, so it does not "
     "equal \"1\"\n"
     "reljoin: input:7: warning: the result has no rows: joining \"S\" keeps none of the rows before it, as none has "
     "the same values as a row of \"S\" under \"a\"; values that nearly match (before it, in \"S\"): \"1\\t\" and "
     "\"1\" (blanks or tabs at an edge)\n"},
    {"tab_in_a_join_name", "R(a)\n1\n\njoin(\tR)\n", "result()\n",
     "reljoin: input:4: warning: join name \"\\tR\" begins with a tab; only blanks (spaces) are trimmed, so it does "
     "not equal \"R\"\n"
     "reljoin: input:4: warning: join name \"\\tR\" matches no relation; it is the first name of the join list, so "
     "the result starts from no relation and has no rows\n"},
    {"utf16_file", Utf16Le("R(a)\n1\n\njoin(R)\n"), "result()\n",
     "reljoin: input: warning: the file looks like UTF-16 text; reljoin reads bytes, so its names match nothing "
     "(save it as UTF-8)\n"},
    {"utf16_without_byte_order_mark", Utf16WithoutMark("R(a)\n1\n\njoin(R)\n", false), "result()\n",
     "reljoin: input: warning: the file looks like UTF-16 text; reljoin reads bytes, so its names match nothing "
     "(save it as UTF-8)\n"},
    {"utf16_big_endian_without_byte_order_mark", Utf16WithoutMark("R(a)\n1\n\njoin(R)\n", true), "result()\n",
     "reljoin: input: warning: the file looks like UTF-16 text; reljoin reads bytes, so its names match nothing "
     "(save it as UTF-8)\n"},
    {"cr_line_ends", "R(a)\r1\r\rjoin(R)\r", "result()\n",
     "reljoin: input: warning: the lines of the file end in CR alone; reljoin ends a line at LF (or CR LF), so it "
     "reads the file as one line\n"},
    // One line whose CR comes last holds no line end of any kind: the CR is
    // a byte of the line, not a sign of CR line ends.
    {"one_line_ending_in_cr", "join(R)\r", "result()\n",
     "reljoin: input:1: warning: skipped: looks like a join line but has \"\\r\" after its final \")\"\n"
     "reljoin: input: warning: the file holds no relation, so the output file is replaced by a copy of it and an "
     "empty result; a relation is a header line such as \"Name(col, col)\", its rows, and an empty line; nor is there "
     "a join line such as \"join(R, S)\"\n"},
    {"no_join_line", "R(a)\n1\n", "result()\n",
     "reljoin: input: warning: no join line, so the result is empty; a join line such as \"join(R, S)\" lists the "
     "relations to join\n"},
};

// Makes one test for each entry and names it after the entry, so a single mistake can be run or
// found by name. An entry added to the table needs no change here.
INSTANTIATE_TEST_SUITE_P(Table, CommonMistake, testing::ValuesIn(kMistakes),
                         [](const auto& p) { return p.param.name; });

TEST(ManyMistakes, AMillionRaggedRowsGiveAHandfulOfLines) {
  // Rows too narrow, too wide, with a tab at an edge, and well-formed, in
  // turn; relations defined again; join names that match nothing.
  constexpr int kRows = 1000000;
  const char* const kinds[] = {"1\n", "1, 2, 3\n", "\t1, 2\n", "1, 2\n"};
  std::string input = "R(a, b)\n";
  // The longest kind of row takes 8 bytes, so this holds all the rows without the string growing
  // while they are added.
  input.reserve(8 * kRows);
  for (int i = 0; i < kRows; ++i) input += kinds[i % 4];
  input += "\n";
  for (int i = 0; i < 1000; ++i) input += "R(c)\n\n";
  input += "join(R";
  // R comes first and exists, so each Q is a later name that is passed over, which has a shorter
  // warning than an unknown first name.
  for (int i = 0; i < 1000; ++i) input += ", Q" + std::to_string(i);
  input += ")\n";
  TempDir t;
  WriteBytes(t / "input", input);

  const ProgramRun r = Reljoin(t);

  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  // The header, the rows and the empty line make kRows + 2 lines, the repeated relations 2000, and
  // the join line is the next: 1002003.
  const std::string joinLine = std::to_string(kRows + 2 + 2000 + 1);
  EXPECT_EQ(
      FirstDifference(
          PlatformLineEnds(
              "reljoin: input:2: warning: 250000 rows have fewer values than the 2 columns of \"R\"; this is "
              "the first (a join compares values by their place in the joined row, so the values of a short row do not "
              "fall under its columns)\n"
              "reljoin: input:3: warning: 250000 rows have more values than the 2 columns of \"R\"; this is the "
              "first\n"
              "reljoin: input:4: warning: value \"\\t1\" begins with a tab; only blanks (spaces) are trimmed, so "
              "it does not equal \"1\"\n"
              "reljoin: input:8: warning: value \"\\t1\" begins with a tab; only blanks (spaces) are trimmed, so "
              "it does not equal \"1\"\n"
              "reljoin: input:12: warning: value \"\\t1\" begins with a tab; only blanks (spaces) are trimmed, "
              "so it does not equal \"1\"\n"
              "reljoin: input:1000003: warning: relation \"R\" is defined again (first at line 1); joins use "
              "the first\n"
              "reljoin: input:1000005: warning: relation \"R\" is defined again (first at line 1); joins use "
              "the first\n"
              "reljoin: input:1000007: warning: relation \"R\" is defined again (first at line 1); joins use "
              "the first\n"
              "reljoin: input:" +
              joinLine + ": warning: join name \"Q0\" matches no relation and is passed over\n" +
              "reljoin: input:" + joinLine + ": warning: join name \"Q1\" matches no relation and is passed over\n" +
              "reljoin: input:" + joinLine + ": warning: join name \"Q2\" matches no relation and is passed over\n" +
              "reljoin: input: warning: 997 more warnings about relation names defined again, not shown\n"
              "reljoin: input: warning: 249997 more warnings about tabs at the edge of a name or value, not "
              "shown\n"
              "reljoin: input: warning: 997 more warnings about join names that match no relation, not shown\n"),
          r.err),
      "");
}

}  // namespace
