// The order workloads.  Each shape is built once as numbers: every relation a
// table of ids (a value is its column's prefix and an id), and every joined
// row as one row index per relation, known from how the rows were made.  A
// workload is the shape with a join list: a joined row takes, for each entry
// of the list, the row of the entry's relation, and the result rows come in
// left-major order, which is the lexicographic order of those row indexes in
// the order of the list.  No relation holds a row twice, so every joined row
// has one tuple of indexes.

#include "gen_order.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "gen_support.h"

namespace gen {
namespace {

// A relation as numbers: the value of column c in row r is prefixes[c]
// followed by the decimal id(r, c).
struct Table {
  std::string name;
  std::vector<std::string> cols;
  std::vector<std::string> prefixes;
  std::vector<std::uint32_t> ids;  // row by row

  std::size_t rows() const { return ids.size() / cols.size(); }
  std::uint32_t id(std::size_t r, std::size_t c) const { return ids[r * cols.size() + c]; }
  void add(std::initializer_list<std::uint64_t> row) {
    for (auto v : row) ids.push_back(static_cast<std::uint32_t>(v));
  }
};

// The relations of a shape in file order, and its joined rows: one row index
// per relation, tables.size() numbers a joined row.
struct Shape {
  std::vector<Table> tables;
  std::vector<std::uint32_t> joined;
};

// The text of values, each in a builder of its own so that a row's views
// stay valid together.
class Texts {
 public:
  explicit Texts(std::size_t n) : texts_(n), views_(n) {}
  std::string_view make(std::size_t i, std::string_view prefix, std::uint32_t id) {
    return views_[i] = texts_[i].of(prefix, id);
  }
  Values all() const { return views_; }

 private:
  std::vector<Text> texts_;
  std::vector<std::string_view> views_;
};

void write_table(Workload& w, const Table& t) {
  w.begin({t.name, t.cols});
  Texts text(t.cols.size());
  for (std::size_t r = 0; r < t.rows(); ++r) {
    for (std::size_t c = 0; c < t.cols.size(); ++c) text.make(c, t.prefixes[c], t.id(r, c));
    w.row(text.all());
  }
  w.end();
}

// Where a column of the result comes from: the first entry of the join list
// whose relation has the name, and its position there.  `same` lists the
// later places of the name, whose values a joined row must repeat.
struct Source {
  std::string_view name;
  std::size_t entry, col;
  std::vector<std::pair<std::size_t, std::size_t>> same;
};

std::vector<Source> sources_of(const Shape& s, std::span<const std::size_t> entries) {
  std::vector<Source> out;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Table& t = s.tables[entries[e]];
    for (std::size_t c = 0; c < t.cols.size(); ++c) {
      auto it = std::find_if(out.begin(), out.end(), [&](const Source& x) { return x.name == t.cols[c]; });
      if (it == out.end()) {
        out.push_back({t.cols[c], e, c, {}});
      } else if (s.tables[entries[it->entry]].prefixes[it->col] != t.prefixes[c]) {
        throw std::logic_error("column " + t.cols[c] + " has two kinds of values");
      } else {
        it->same.emplace_back(e, c);
      }
    }
  }
  return out;
}

// The joined rows of the shape for the join list `entries` (indexes into the
// shape's tables), in left-major order.
template <std::size_t K>
std::vector<std::array<std::uint32_t, K>> ordered(const Shape& s, std::span<const std::size_t> entries) {
  const std::size_t n = s.tables.size();
  std::vector<std::array<std::uint32_t, K>> rows(s.joined.size() / n);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t e = 0; e < K; ++e) rows[i][e] = s.joined[i * n + entries[e]];
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <std::size_t K>
void write_result(Workload& w, const Shape& s, std::span<const std::size_t> entries) {
  const auto sources = sources_of(s, entries);
  std::vector<std::string_view> names;
  for (const auto& x : sources) names.push_back(x.name);
  w.result(names);
  Texts text(sources.size());
  for (const auto& row : ordered<K>(s, entries)) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Source& x = sources[i];
      const Table& t = s.tables[entries[x.entry]];
      const std::uint32_t id = t.id(row[x.entry], x.col);
      // A mistake in a shape would show as a joined row that disagrees.
      for (auto [e, c] : x.same)
        if (s.tables[entries[e]].id(row[e], c) != id)
          throw std::logic_error("a joined row disagrees on " + t.cols[x.col]);
      text.make(i, t.prefixes[x.col], id);
    }
    w.result_row(text.all());
  }
  w.finish();
}

void write_workload(const std::filesystem::path& dir, std::string_view name, const Shape& s,
                    std::span<const std::size_t> entries) {
  Workload w(dir, std::string(name));
  for (const Table& t : s.tables) write_table(w, t);
  std::vector<std::string_view> names;
  for (auto e : entries) names.push_back(s.tables[e].name);
  w.join(names);
  switch (entries.size()) {
    case 3:
      return write_result<3>(w, s, entries);
    case 4:
      return write_result<4>(w, s, entries);
    case 6:
      return write_result<6>(w, s, entries);
    default:
      throw std::logic_error("no result writer for this many entries");
  }
}

// ---------------------------------------------------------------- shapes

// Students(sid, name), Courses(cid, title), Enrolled(sid, cid): two distinct
// courses a student, the enrolments shuffled.
Shape enrol(double scale) {
  const std::size_t n = std::max<std::size_t>(2, scaled(16'000, scale));
  Shape s;
  s.tables = {{"Students", {"sid", "name"}, {"s", "n"}, {}},
              {"Courses", {"cid", "title"}, {"c", "t"}, {}},
              {"Enrolled", {"sid", "cid"}, {"s", "c"}, {}}};
  Table &students = s.tables[0], &courses = s.tables[1], &enrolled = s.tables[2];
  const auto sid = permutation(n, 0x5d1), cid = permutation(n, 0xc1d);  // row i holds student sid[i]
  const auto srow = inverse(sid), crow = inverse(cid);
  for (std::size_t i = 0; i < n; ++i) {
    students.add({sid[i], hash2(0x5a, i) % 1'000'000'000});
    courses.add({cid[i], hash2(0xca, i) % 1'000'000'000});
  }
  const auto order = permutation(2 * n, 0xe2);  // Enrolled row e is enrolment order[e]
  for (std::size_t e = 0; e < 2 * n; ++e) {
    const std::uint64_t u = order[e] / 2, first = hash2(0xe3, u) % n;
    const std::uint64_t c = order[e] % 2 == 0 ? first : (first + 1 + hash2(0xe4, u) % (n - 1)) % n;
    enrolled.add({u, c});
    s.joined.insert(s.joined.end(), {srow[u], crow[c], static_cast<std::uint32_t>(e)});
  }
  return s;
}

// Dimensions D1(d1, a1), D2(d2, a2), D3(d3, a3) and Fact(d1, d2, d3, f) with
// 100 facts a D1 row, each naming a random D2 and D3 row.
Shape star(double scale) {
  const std::size_t n = scaled(640, scale), nf = 100 * n;
  Shape s;
  const char* dim_key[] = {"p", "q", "r"};
  const char* dim_val[] = {"g", "h", "i"};
  std::vector<std::vector<std::uint32_t>> rows_of(3);
  for (std::size_t d = 0; d < 3; ++d) {
    const std::string k = std::to_string(d + 1);
    Table t{"D" + k, {"d" + k, "a" + k}, {dim_key[d], dim_val[d]}, {}};
    const auto id = permutation(n, 0xd00 + d);
    for (std::size_t i = 0; i < n; ++i) t.add({id[i], hash2(0xda + d, i) % 1'000'000'000});
    rows_of[d] = inverse(id);
    s.tables.push_back(std::move(t));
  }
  Table fact{"Fact", {"d1", "d2", "d3", "f"}, {"p", "q", "r", "f"}, {}};
  const auto order = permutation(nf, 0xfa);
  for (std::size_t t = 0; t < nf; ++t) {
    const std::uint64_t u = order[t] / 100, v = hash2(0xf2, t) % n, x = hash2(0xf3, t) % n;
    fact.add({u, v, x, hash2(0xf4, t) % 1'000'000'000});
    s.joined.insert(s.joined.end(), {rows_of[0][u], rows_of[1][v], rows_of[2][x], static_cast<std::uint32_t>(t)});
  }
  s.tables.push_back(std::move(fact));
  return s;
}

// R1(x0, x1) ... R6(x5, x6): each a one-to-one map from one level to the
// next, so that every x0 starts one path through all six.
Shape path(double scale) {
  const std::size_t n = scaled(8'000, scale);
  constexpr std::size_t kSteps = 6;
  Shape s;
  std::vector<std::vector<std::uint32_t>> node(kSteps + 1), row_of(kSteps);
  for (std::size_t k = 0; k <= kSteps; ++k) node[k] = permutation(n, 0xa0 + k);  // path p's node at level k
  for (std::size_t i = 1; i <= kSteps; ++i) {
    const std::string from = std::to_string(i - 1), to = std::to_string(i);
    Table t{"R" + to, {"x" + from, "x" + to}, {std::string(1, char('a' + i - 1)), std::string(1, char('a' + i))}, {}};
    const auto order = permutation(n, 0x9a + i);  // row j holds path order[j]
    for (std::size_t j = 0; j < n; ++j) t.add({node[i - 1][order[j]], node[i][order[j]]});
    row_of[i - 1] = inverse(order);
    s.tables.push_back(std::move(t));
  }
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t i = 0; i < kSteps; ++i) s.joined.push_back(row_of[i][p]);
  return s;
}

// R(k, a) and S(k, b), ten rows a key on each side (as w2), every a distinct.
Shape twice(double scale) {
  const std::size_t n = scaled(1'000'000, scale), nk = std::min(n, scaled(100'000, scale));
  Shape s;
  s.tables = {{"R", {"k", "a"}, {"k", "a"}, {}}, {"S", {"k", "b"}, {"k", "b"}, {}}};
  const auto key_name = permutation(nk, 0x7e);
  const auto ra = permutation(n, 0x7a), sa = permutation(n, 0x7b), a = permutation(n, 0x7c);
  for (std::size_t i = 0; i < n; ++i) s.tables[0].add({key_name[ra[i] % nk], a[i]});
  for (std::size_t j = 0; j < n; ++j) s.tables[1].add({key_name[sa[j] % nk], hash2(0x7d, j) % 1'000'000'000});
  // S rows of each key in S order (a counting sort keeps the order).
  std::vector<std::uint32_t> start(nk + 1, 0), rows(n);
  for (std::size_t j = 0; j < n; ++j) ++start[sa[j] % nk + 1];
  for (std::size_t q = 0; q < nk; ++q) start[q + 1] += start[q];
  auto fill = start;
  for (std::size_t j = 0; j < n; ++j) rows[fill[sa[j] % nk]++] = static_cast<std::uint32_t>(j);
  for (std::size_t i = 0; i < n; ++i) {
    const auto q = ra[i] % nk;
    for (auto t = start[q]; t < start[q + 1]; ++t)
      s.joined.insert(s.joined.end(), {static_cast<std::uint32_t>(i), rows[t]});
  }
  return s;
}

// A(x, a), B(x, b), C(a, b) with one heavy value in each column: x0 stands
// with every a in A and every b in B, a0 with every x in A and every b in C,
// b0 with every x in B and every a in C.  Any two of the three joined first
// make about m * m rows; all three agree on only 3m - 2.
Shape cycle(double scale) {
  const std::size_t m = std::max<std::size_t>(2, scaled(8'000, scale)), n = 2 * m - 1;
  Shape s;
  s.tables = {{"A", {"x", "a"}, {"x", "a"}, {}}, {"B", {"x", "b"}, {"x", "b"}, {}}, {"C", {"a", "b"}, {"a", "b"}, {}}};
  const std::array<std::vector<std::uint32_t>, 3> id = {permutation(m, 0xc0), permutation(m, 0xc1),
                                                        permutation(m, 0xc2)};  // ids of x, a, b
  // Row k of a relation over (u, v) in the order made: (u0, v_k) for k < m,
  // then (u_i, v0) for i = k - m + 1.
  std::array<std::vector<std::uint32_t>, 3> row_of;
  const std::array<std::pair<std::size_t, std::size_t>, 3> over = {{{0, 1}, {0, 2}, {1, 2}}};
  for (std::size_t r = 0; r < 3; ++r) {
    const auto order = permutation(n, 0xcc + r);  // file row j holds row order[j] as made
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = order[j], u = k < m ? 0 : k - m + 1, v = k < m ? k : 0;
      s.tables[r].add({id[over[r].first][u], id[over[r].second][v]});
    }
    row_of[r] = inverse(order);
  }
  auto joined = [&](std::size_t ka, std::size_t kb, std::size_t kc) {
    s.joined.insert(s.joined.end(), {row_of[0][ka], row_of[1][kb], row_of[2][kc]});
  };
  for (std::size_t j = 0; j < m; ++j) joined(0, j, j);                  // x0, a0, b_j
  for (std::size_t i = 1; i < m; ++i) joined(i, 0, m + i - 1);          // x0, a_i, b0
  for (std::size_t i = 1; i < m; ++i) joined(m + i - 1, m + i - 1, 0);  // x_i, a0, b0
  return s;
}

// A(k, a) and R(k, r), one-to-one on k, with R named `times` times after A:
// every R after the first agrees with the row so far on both its columns.
void many(const std::filesystem::path& dir, double scale) {
  const std::size_t n = 20'000, times = scaled(10'000, scale);
  Shape s;
  s.tables = {{"A", {"k", "a"}, {"k", "a"}, {}}, {"R", {"k", "r"}, {"k", "r"}, {}}};
  const auto ka = permutation(n, 0x3a), kr = permutation(n, 0x3b), row_r = inverse(kr);
  for (std::size_t i = 0; i < n; ++i) s.tables[0].add({ka[i], hash2(0x3c, i) % 1'000'000'000});
  for (std::size_t j = 0; j < n; ++j) s.tables[1].add({kr[j], hash2(0x3d, j) % 1'000'000'000});
  Workload w(dir, "many");
  for (const Table& t : s.tables) write_table(w, t);
  std::vector<std::string_view> names(times + 1, "R");
  names[0] = "A";
  w.join(names);
  w.result({"k", "a", "r"});
  Texts text(3);
  for (std::size_t i = 0; i < n; ++i) {
    text.make(0, "k", ka[i]);
    text.make(1, "a", s.tables[0].id(i, 1));
    text.make(2, "r", s.tables[1].id(row_r[ka[i]], 1));
    w.result_row(text.all());
  }
  w.finish();
}

struct Written {
  std::string_view name;
  Shape (*shape)(double);
  std::vector<std::size_t> entries;  // the join list, as indexes into the shape's relations
};

const std::vector<Written>& written() {
  static const std::vector<Written> all = {
      {"enrol_bad", enrol, {0, 1, 2}},
      {"enrol_good", enrol, {0, 2, 1}},
      {"star_bad", star, {0, 1, 2, 3}},
      {"star_good", star, {3, 0, 1, 2}},
      {"path_bad", path, {0, 5, 1, 4, 2, 3}},
      {"path_good", path, {0, 1, 2, 3, 4, 5}},
      {"twice", twice, {0, 1, 0}},
      {"cycle", cycle, {0, 1, 2}},
  };
  return all;
}

}  // namespace

const std::vector<std::string_view>& order_workloads() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& w : written()) v.push_back(w.name);
    v.insert(v.end() - 1, "many");
    return v;
  }();
  return names;
}

void order_workload(std::string_view name, const std::filesystem::path& dir, double scale) {
  if (name == "many") return many(dir, scale);
  for (const auto& w : written())
    if (w.name == name) return write_workload(dir, w.name, w.shape(scale), w.entries);
  throw std::logic_error("unknown order workload " + std::string(name));
}

}  // namespace gen
