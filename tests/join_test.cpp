/*
 * Checks the hash join against tables worked out by hand: first two relations at a time, then keys
 * whose hashes collide, then whole chains named by join lines. Relations are either built flat by
 * MakeRelation or parsed from relation text by LoadedFrom. Expected rows are compared in order, so
 * a swapped row fails just as a missing one does. The parameterised tests take cases that carry
 * both the input and the expected table. The colliding-key test changes a global hash mask, which
 * has to be back at its full value before any other test hashes keys.
 */
#include <gtest/gtest.h>

#include <optional>

#include "join/chain.h"
#include "join/join_plan.h"
#include "relation/key_hash.h"
#include "relation_builders.h"

namespace {

using Names = std::vector<std::string>;

// ---------------------------------------------------------------- two relations

struct TwoRelations {
  const char* what;
  egyrel left, right;
  // Both headers, left then right, with a repeated name kept only at its first position.
  Names columns;
  // In the order the join must yield them: left rows outermost and, for each, the matching right
  // rows in their own order.
  Table rows;
};

// gtest finds this overload through the namespace of its argument, so it has to stay in the same
// one as the type. Without it, a failing case would be shown as raw bytes.
void PrintTo(const TwoRelations& e, std::ostream* os) { *os << e.what; }

class JoinTwo : public testing::TestWithParam<TwoRelations> {};

TEST_P(JoinTwo, ColumnsAndRowsInProductOrder) {
  const TwoRelations& e = GetParam();
  // Stays empty: the two relations are passed as arguments, so nothing has to be stored or named
  // in a join list.
  Relacio db;
  egyrel r = db.join(e.left, e.right);
  // A joined relation has no name, although both inputs have one.
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.columns, e.columns);
  EXPECT_EQ(AsTable(r.rows), e.rows);
}

// A pair compares positions in the concatenated row, not values under their own headers, which
// decides the ragged cases. With L(A) and R(A, B) the joined header is A, A, B, so positions 0 and
// 1 must agree. The left row 1,2 followed by 1,x has 1 and 2 there and is dropped; 1,1 followed by
// 1,x passes, loses position 1 and leaves 1,1,x. Likewise, a left row one value short moves the
// right values forward, so that two of them are compared with each other.
INSTANTIATE_TEST_SUITE_P(
    Table, JoinTwo,
    testing::Values(TwoRelations{"no shared name: the product, left-major",
                                 MakeRelation("L", {"A", "B"}, {{"1", "2"}, {"3", "4"}}),
                                 MakeRelation("R", {"C"}, {{"x"}, {"y"}}),
                                 {"A", "B", "C"},
                                 {{"1", "2", "x"}, {"1", "2", "y"}, {"3", "4", "x"}, {"3", "4", "y"}}},
                    TwoRelations{"one shared name",
                                 MakeRelation("L", {"A", "B"}, {{"1", "a"}, {"2", "b"}}),
                                 MakeRelation("R", {"B", "C"}, {{"a", "X"}, {"c", "Y"}}),
                                 {"A", "B", "C"},
                                 {{"1", "a", "X"}}},
                    TwoRelations{"one shared name, no value in common",
                                 MakeRelation("L", {"A", "B"}, {{"1", "a"}}),
                                 MakeRelation("R", {"B", "C"}, {{"b", "X"}}),
                                 {"A", "B", "C"},
                                 {}},
                    TwoRelations{"two shared names",
                                 MakeRelation("L", {"A", "B", "C"}, {{"1", "2", "c1"}, {"1", "3", "c2"}}),
                                 MakeRelation("R", {"A", "B", "D"}, {{"1", "2", "d1"}, {"1", "9", "d2"}}),
                                 {"A", "B", "C", "D"},
                                 {{"1", "2", "c1", "d1"}}},
                    TwoRelations{"shared names in the opposite order",
                                 MakeRelation("L", {"A", "B"}, {{"1", "2"}, {"3", "4"}}),
                                 MakeRelation("R", {"B", "A"}, {{"2", "1"}, {"4", "1"}, {"4", "3"}}),
                                 {"A", "B"},
                                 {{"1", "2"}, {"3", "4"}}},
                    TwoRelations{"a name repeated within the left",
                                 MakeRelation("L", {"A", "A"}, {{"1", "1"}, {"1", "2"}}),
                                 MakeRelation("R", {"B"}, {{"x"}}),
                                 {"A", "B"},
                                 {{"1", "x"}}},
                    TwoRelations{"a name at three positions",
                                 MakeRelation("L", {"A"}, {{"1"}, {"2"}}),
                                 MakeRelation("R", {"A", "A"}, {{"1", "1"}, {"1", "2"}, {"2", "2"}}),
                                 {"A"},
                                 {{"1"}, {"2"}}},
                    TwoRelations{"no left rows: columns still reduced",
                                 MakeRelation("L", {"A", "B", "C"}, {}),
                                 MakeRelation("R", {"A", "B", "D"}, {{"1", "2", "3"}}),
                                 {"A", "B", "C", "D"},
                                 {}},
                    TwoRelations{
                        "no right rows", MakeRelation("L", {"A"}, {{"1"}}), MakeRelation("R", {"A"}, {}), {"A"}, {}},
                    TwoRelations{"fewer than two names: the product",
                                 MakeRelation("L", {}, {{"1"}, {"2"}}),
                                 MakeRelation("R", {"A"}, {{"x"}}),
                                 {"A"},
                                 {{"1", "x"}, {"2", "x"}}},
                    TwoRelations{"exact comparison of values",
                                 MakeRelation("L", {"A"}, {{"x"}, {""}, {"x "}}),
                                 MakeRelation("R", {"A"}, {{"X"}, {""}, {"x"}}),
                                 {"A"},
                                 {{"x"}, {""}}},
                    TwoRelations{"names differing in case do not pair",
                                 MakeRelation("L", {"a"}, {{"1"}}),
                                 MakeRelation("R", {"A"}, {{"2"}}),
                                 {"a", "A"},
                                 {{"1", "2"}}},
                    TwoRelations{"a wide left row shifts the right values",
                                 MakeRelation("L", {"A"}, {{"1", "2"}, {"1", "1"}}),
                                 MakeRelation("R", {"A", "B"}, {{"1", "x"}}),
                                 {"A", "B"},
                                 {{"1", "1", "x"}}},
                    TwoRelations{"a short left row compares right values with each other",
                                 MakeRelation("L", {"A", "B"}, {{"1"}, {"2"}}),
                                 MakeRelation("R", {"B", "C"}, {{"a", "a"}, {"a", "b"}, {"q", "q", "z"}}),
                                 {"A", "B", "C"},
                                 {{"1", "a"}, {"1", "q", "z"}, {"2", "a"}, {"2", "q", "z"}}},
                    TwoRelations{"a row too short for a pair does not survive",
                                 MakeRelation("L", {"A", "B"}, {{"1", "a"}, {"2"}}),
                                 MakeRelation("R", {"B", "C"}, {{"a", "X"}, {}}),
                                 {"A", "B", "C"},
                                 {{"1", "a", "X"}}},
                    TwoRelations{"duplicate rows all join, in order",
                                 MakeRelation("L", {"K", "V"}, {{"1", "a"}, {"1", "a"}}),
                                 MakeRelation("R", {"K", "W"}, {{"1", "x"}, {"2", "y"}, {"1", "z"}}),
                                 {"K", "V", "W"},
                                 {{"1", "a", "x"}, {"1", "a", "z"}, {"1", "a", "x"}, {"1", "a", "z"}}}));

// Positions count from 0, and pairs are ordered by the first position of their name, not by where
// the repeat stands: in A, B, B, A the pair of A (0, 3) comes before that of B (1, 2), though B
// repeats earlier.
TEST(JoinTwo, PairsAreFoundInOrder) {
  std::vector<oszloppar> p = FindPairs({"A", "B", "B", "A"});
  // An assertion that ends the test, because the lines below index into the result.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, 0);
  EXPECT_EQ(p[0].second, 3);
  EXPECT_EQ(p[1].first, 1);
  EXPECT_EQ(p[1].second, 2);
  // A name at three positions pairs its two later ones with the first.
  std::vector<oszloppar> three = FindPairs({"A", "A", "A"});
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].first, 0);
  EXPECT_EQ(three[0].second, 1);
  EXPECT_EQ(three[1].first, 0);
  EXPECT_EQ(three[1].second, 2);
  EXPECT_TRUE(FindPairs({"A"}).empty());
}

// ---------------------------------------------------------------- colliding keys

// While it lives, every key hashes alike, so that only the comparison of the
// keys' values tells one key from another, when the index is built (rows of
// different keys must not share a group) and when it is probed (a left key
// must not take the rows of a different key that shares its slot's tag).
class CollidingHashes {
 public:
  // The mask is global, so it affects every key hashed while this object lives, not just those of
  // one join.
  CollidingHashes() { key_hash::g_maskForTesting = 0; }
  // All bits set again, so hashes count in full. Being in a destructor, this also happens when a
  // failed assertion leaves the test early.
  ~CollidingHashes() { key_hash::g_maskForTesting = ~std::uint64_t{0}; }
  // A copy would restore the mask when it died, while the first object was still meant to hold it
  // at 0.
  CollidingHashes(const CollidingHashes&) = delete;
  CollidingHashes& operator=(const CollidingHashes&) = delete;
};

struct KeyCase {
  const char* what;
  // Its join line serves the loaded run only; the flat run passes L and R directly.
  const char* relationFile;  // relations L and R, joined as join(L, R)
  Names columns;
  Table rows;
};

void PrintTo(const KeyCase& e, std::ostream* os) { *os << e.what; }

class CollidingKeys : public testing::TestWithParam<KeyCase> {};

// Loaded relations (rows held as lines) and the same relations held flat.
TEST_P(CollidingKeys, JoinOnlyEqualKeys) {
  const KeyCase& e = GetParam();
  for (bool colliding : {false, true}) {
    // Filled only in the second round, and destroyed at the end of it. It is declared before the
    // load and both joins, so the mask covers all of them.
    std::optional<CollidingHashes> collide;
    if (colliding) collide.emplace();
    Relacio db = LoadedFrom(e.relationFile);
    // Guards the indexing of relations 0 and 1 below.
    ASSERT_EQ(db.relations.size(), 2u);
    const egyrel loaded = db.Join();
    EXPECT_EQ(loaded.columns, e.columns);
    EXPECT_EQ(AsTable(loaded.rows), e.rows) << (colliding ? "colliding hashes" : "real hashes") << ", loaded";
    // Rebuilds a loaded relation from its separate values, so the same data goes through the join
    // in the other storage form.
    const auto flat = [](const egyrel& r) { return MakeRelation(r.name, r.columns, AsTable(r.rows)); };
    const egyrel held = db.join(flat(db.relations[0]), flat(db.relations[1]));
    EXPECT_EQ(AsTable(held.rows), e.rows) << (colliding ? "colliding hashes" : "real hashes") << ", flat";
  }
}

// Keys are compared by name, not by column order: for L(k, m) and R(m, k, w) the left row a,b
// takes only the right row b,a,1, and c,b,2 and b,b,3 are refused for agreeing in one value.
// Blanks around a value are dropped on loading, but an inner one counts, so "x y" does not match
// "xy". A line starting with a comma has an empty first value, which matches another empty value.
INSTANTIATE_TEST_SUITE_P(
    Table, CollidingKeys,
    testing::Values(KeyCase{"keys that differ do not join, keys that agree join in right-row order",
                            "L(k, v)\n1, a\n2, b\n3, c\n\nR(k, w)\n2, x\n1, y\n4, z\n1, q\n\njoin(L, R)\n",
                            {"k", "v", "w"},
                            {{"1", "a", "y"}, {"1", "a", "q"}, {"2", "b", "x"}}},
                    KeyCase{"a left key that no right key equals finds nothing",
                            "L(k)\n5\n\nR(k, w)\n1, x\n2, y\n\njoin(L, R)\n",
                            {"k", "w"},
                            {}},
                    KeyCase{"keys of different lengths with a common start",
                            "L(k)\nab\na\nabcdefghi\n\nR(k, w)\na, 1\nabcdefgh, 2\nab, 3\nabcdefghi, 4\n\njoin(L, R)\n",
                            {"k", "w"},
                            {{"ab", "3"}, {"a", "1"}, {"abcdefghi", "4"}}},
                    KeyCase{"two-value keys that agree in one value only",
                            "L(k, m)\na, b\na, c\n\nR(m, k, w)\nb, a, 1\nc, b, 2\nb, b, 3\nc, a, 4\n\njoin(L, R)\n",
                            {"k", "m", "w"},
                            {{"a", "b", "1"}, {"a", "c", "4"}}},
                    KeyCase{"values that differ only in case or by an inner blank",
                            "L(k)\nx\nX\nx y\n\nR(k, w)\nX, 1\nxy, 2\nx, 3\n\njoin(L, R)\n",
                            {"k", "w"},
                            {{"x", "3"}, {"X", "1"}}},
                    KeyCase{"an empty value is a key like any other",
                            "L(k, v)\n,a\nz, b\n\nR(k, w)\nz, 1\n,2\n\njoin(L, R)\n",
                            {"k", "v", "w"},
                            {{"", "a", "2"}, {"z", "b", "1"}}}));

// ---------------------------------------------------------------- the chain

const char* const kRelationsABC =
    "A(x, y)\n1, 10\n2, 20\n2, 20\n3\n\n"
    "B(y, z)\n10, p\n20, q\n20, r\n\n"
    "C(z, w)\np, P\nr, R\n\n";

struct ChainCase {
  // Appended to kRelationsABC; may hold several join lines, or none.
  const char* joinLines;
  // Non-empty only when the join list is a single existing relation, which then comes through
  // under its own name.
  std::string name;
  Names columns;
  Table rows;
};

// The quotes make the case with no join line visible as "".
void PrintTo(const ChainCase& e, std::ostream* os) { *os << '"' << e.joinLines << '"'; }

class JoinChain : public testing::TestWithParam<ChainCase> {};

TEST_P(JoinChain, JoinsFromLeftToRight) {
  const ChainCase& e = GetParam();
  Relacio db = LoadedFrom(std::string(kRelationsABC) + e.joinLines);
  egyrel r = db.Join();
  EXPECT_EQ(r.name, e.name);
  EXPECT_EQ(r.columns, e.columns);
  EXPECT_EQ(AsTable(r.rows), e.rows);
  // The walk that the writer uses gives the same rows.
  Chain chain(db);
  Table walked;
  // Prepare is not called, so this walk also covers indexes built when first asked for. Each row
  // is copied into strings as it arrives, which keeps the order of the walk for the comparison.
  chain.Walk([&](Values row) { walked.emplace_back(row.begin(), row.end()); });
  EXPECT_EQ(walked, e.rows);
  EXPECT_EQ(chain.columns(), e.columns);
}

// A's row 2,20 occurs twice and meets both B rows with 20, giving four rows. The row 3 has no y,
// so B's values move forward: 3 followed by 10,p compares 10 with p and fails, as do the others.
const Table kJoinedAB{{"1", "10", "p"}, {"2", "20", "q"}, {"2", "20", "r"}, {"2", "20", "q"}, {"2", "20", "r"}};

// Q exists nowhere. After the first place it is skipped, so join(A, Q, B) equals join(A, B); in
// first place it counts as a relation without columns or rows, so join(Q, B) has B's columns but
// no rows. Several join lines form one list. In join(A, B, C) the rows with z = q find no partner
// in C, leaving three of five.
INSTANTIATE_TEST_SUITE_P(
    Table, JoinChain,
    testing::Values(ChainCase{"join(A)", "A", {"x", "y"}, {{"1", "10"}, {"2", "20"}, {"2", "20"}, {"3"}}},
                    ChainCase{"join(A, B)", "", {"x", "y", "z"}, kJoinedAB},
                    ChainCase{"join(A, Q, B)", "", {"x", "y", "z"}, kJoinedAB},
                    ChainCase{"join(A)\njoin(B)", "", {"x", "y", "z"}, kJoinedAB},
                    ChainCase{"join(A, B, C)",
                              "",
                              {"x", "y", "z", "w"},
                              {{"1", "10", "p", "P"}, {"2", "20", "r", "R"}, {"2", "20", "r", "R"}}},
                    ChainCase{"join(Q, B)", "", {"y", "z"}, {}}, ChainCase{"join(Q)", "", {}, {}},
                    ChainCase{"join(Q, Q)", "", {}, {}}, ChainCase{"join(a)", "", {}, {}}, ChainCase{"", "", {}, {}},
                    ChainCase{"join(C, C)", "", {"z", "w"}, {{"p", "P"}, {"r", "R"}}}));

// Were the second A(y) used, the shared y would give one column and the row 2. The first, A(x),
// shares no name with B(y), so the product 1,2 comes out.
TEST(JoinChain, TheFirstRelationOfANameIsUsed) {
  Relacio db = LoadedFrom("A(x)\n1\n\nA(y)\n2\n\nB(y)\n2\n\njoin(A, B)\n");
  egyrel r = db.Join();
  EXPECT_EQ(r.columns, (Names{"x", "y"}));
  EXPECT_EQ(AsTable(r.rows), (Table{{"1", "2"}}));
}

TEST(JoinChain, NoRelationsWhateverTheJoinList) {
  Relacio db = LoadedFrom("join(A, B)\n");
  egyrel r = db.Join();
  EXPECT_TRUE(r.name.empty());
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.rows.empty());
}

// Nothing of one walk (indexes, cut rows) leaks into the next.
TEST(JoinChain, ASecondJoinGivesTheSameRows) {
  Relacio db = LoadedFrom(std::string(kRelationsABC) + "join(A, B, C)\n");
  egyrel r1 = db.Join();
  egyrel r2 = db.Join();
  EXPECT_EQ(AsTable(r2.rows), AsTable(r1.rows));
  // Without this, two empty results would agree and the test would prove nothing.
  EXPECT_FALSE(r1.rows.empty());
}

TEST(JoinChain, ResultOutlivesTheDatabase) {
  // Declared outside the block so that the database and the text loaded into it are destroyed
  // before the rows are read. The result must therefore not depend on the database staying alive.
  egyrel r;
  {
    Relacio db = LoadedFrom(std::string(kRelationsABC) + "join(A, B)\n");
    r = db.Join();
  }
  EXPECT_EQ(AsTable(r.rows), kJoinedAB);
}

}  // namespace
