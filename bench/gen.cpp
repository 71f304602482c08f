// reljoin_gen: deterministic workload generator for the reljoin benchmarks.
//
// Usage: reljoin_gen WORKLOAD SCALE OUTDIR
//   WORKLOAD  w1 | w2 | w3 | w4 | w5 | w6_100k | w6_1m | w6_4m | w6 | probe_4m | all
//             enrol_bad | enrol_good | star_bad | star_good | path_bad |
//             path_good | twice | many | cycle | order (gen_order.cpp)
//   SCALE     multiplies every row count (1.0 = full size, 0.001 = smoke size);
//             for many, the number of times R is named
//   OUTDIR    created if missing
//
// For a workload <w> it writes:
//   OUTDIR/<w>.txt          the relation file given to reljoin
//   OUTDIR/<w>_<Rel>.csv    one CSV per relation (header row, no blanks) for the peers
//   OUTDIR/<w>.expected     the exact bytes reljoin must write for <w>.txt
//   OUTDIR/<w>.result       the part of <w>.expected after the copy of <w>.txt
//   OUTDIR/<w>.rows         the number of result rows, then a line feed (written last)
//
// The expected rows come from how the data is built: the generator knows which
// rows match (inverse permutations and key-to-rows indexes), and emits them in
// left-major order: for each left row in file order, its matching right rows in
// right file order.  Everything is seeded with fixed constants, and the random
// numbers come from splitmix64 with our own shuffle, so the bytes are the same
// on every platform and standard library.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gen_order.h"
#include "gen_support.h"

namespace {

using namespace gen;

// ---------------------------------------------------------------- W1 chain

// Emp(name, dept, city) -> Dept(dept, city, boss) -> Boss(boss, phone).
// Dept rows are unique (dept, city) pairs over ten cities; about 1 % of the
// Emp rows name a city that no Dept row has, so they match nothing.
void w1(const std::filesystem::path& dir, double scale) {
  static constexpr std::string_view kCity[] = {"North", "South", "East", "West",  "Harbor", "Hill", "Lake",
                                               "Ridge", "Mill",  "Bay",  "Marsh", "Cliff"};  // last two: no Dept row
  const std::size_t ne = scaled(2'000'000, scale), nd = scaled(100'000, scale), nb = scaled(10'000, scale);
  const std::size_t ndept = (nd + 9) / 10;

  Workload w(dir, "w1");
  Text a, b, c, d;

  // Emp: row i is matched to pair p (or -1).
  std::vector<std::int64_t> emp_pair(ne);
  std::vector<std::uint32_t> emp_dept(ne);
  std::vector<std::uint8_t> emp_city(ne);
  Rng r(0x1e3a11);
  w.begin({"Emp", {"name", "dept", "city"}});
  const int nw = std::max(8, digits(ne));
  for (std::size_t i = 0; i < ne; ++i) {
    if (r.below(100) == 0) {
      emp_pair[i] = -1;
      emp_dept[i] = static_cast<std::uint32_t>(r.below(ndept));
      emp_city[i] = static_cast<std::uint8_t>(10 + r.below(2));
    } else {
      auto p = r.below(nd);
      emp_pair[i] = static_cast<std::int64_t>(p);
      emp_dept[i] = static_cast<std::uint32_t>(p / 10);
      emp_city[i] = static_cast<std::uint8_t>(p % 10);
    }
    w.row({a.of("e", i, nw), b.of("d", emp_dept[i]), kCity[emp_city[i]]});
  }
  w.end();

  // Dept: row j holds pair dept_of_row[j]; its boss is Boss row boss_of_dept[j].
  auto dept_of_row = permutation(nd, 0xde97);
  auto row_of_pair = inverse(dept_of_row);
  auto boss_id = permutation(nb, 0xb055);  // Boss row k is named "b<boss_id[k]>"
  std::vector<std::uint32_t> boss_of_dept(nd);
  w.begin({"Dept", {"dept", "city", "boss"}});
  for (std::size_t j = 0; j < nd; ++j) {
    auto p = dept_of_row[j];
    boss_of_dept[j] = static_cast<std::uint32_t>(hash2(0xd1, j) % nb);
    w.row({a.of("d", p / 10), kCity[p % 10], b.of("b", boss_id[boss_of_dept[j]])});
  }
  w.end();

  auto phone = [&](std::size_t k) { return d.of("555-", hash2(0xf0, k) % 10'000'000, 7); };
  w.begin({"Boss", {"boss", "phone"}});
  for (std::size_t k = 0; k < nb; ++k) w.row({a.of("b", boss_id[k]), phone(k)});
  w.end();
  w.join({"Emp", "Dept", "Boss"});

  w.result({"name", "dept", "city", "boss", "phone"});
  for (std::size_t i = 0; i < ne; ++i) {
    if (emp_pair[i] < 0) continue;
    auto j = row_of_pair[static_cast<std::size_t>(emp_pair[i])];
    auto k = boss_of_dept[j];
    w.result_row({a.of("e", i, nw), b.of("d", emp_dept[i]), kCity[emp_city[i]], c.of("b", boss_id[k]), phone(k)});
  }
  w.finish();
}

// ---------------------------------------------------------------- W2 many-to-many

// A(k, x) and B(k, y): each key appears rows/keys times on each side.
void w2(const std::filesystem::path& dir, double scale) {
  const std::size_t n = scaled(300'000, scale), nk = std::min(n, scaled(30'000, scale));
  Workload w(dir, "w2");
  Text a, b, c;

  auto key_name = permutation(nk, 0x4e75);  // key q is written "k<key_name[q]>"
  auto keys_for = [&](std::uint64_t seed) {
    auto perm = permutation(n, seed);
    std::vector<std::uint32_t> k(n);
    for (std::size_t i = 0; i < n; ++i) k[i] = static_cast<std::uint32_t>(perm[i] % nk);
    return k;
  };
  auto ka = keys_for(0xa2), kb = keys_for(0xb2);
  auto xval = [&](std::size_t i) { return b.of("x", hash2(0xa3, i) % 1'000'000'000); };
  auto yval = [&](std::size_t j) { return c.of("y", hash2(0xb3, j) % 1'000'000'000); };

  w.begin({"A", {"k", "x"}});
  for (std::size_t i = 0; i < n; ++i) w.row({a.of("k", key_name[ka[i]]), xval(i)});
  w.end();
  w.begin({"B", {"k", "y"}});
  for (std::size_t j = 0; j < n; ++j) w.row({a.of("k", key_name[kb[j]]), yval(j)});
  w.end();
  w.join({"A", "B"});

  // B rows of each key, in B file order (counting sort keeps the order).
  std::vector<std::uint32_t> start(nk + 1, 0), rows(n);
  for (auto q : kb) ++start[q + 1];
  for (std::size_t q = 0; q < nk; ++q) start[q + 1] += start[q];
  {
    auto fill = start;
    for (std::size_t j = 0; j < n; ++j) rows[fill[kb[j]]++] = static_cast<std::uint32_t>(j);
  }

  w.result({"k", "x", "y"});
  for (std::size_t i = 0; i < n; ++i) {
    auto q = ka[i];
    auto key = a.of("k", key_name[q]);
    auto x = xval(i);
    for (auto t = start[q]; t < start[q + 1]; ++t) w.result_row({key, x, yval(rows[t])});
  }
  w.finish();
}

// ---------------------------------------------------------------- W3 product

void w3(const std::filesystem::path& dir, double scale) {
  const std::size_t n = scaled(2'000, scale);
  Workload w(dir, "w3");
  Text a, b, c, d;
  auto av = [&](std::size_t i) { return a.of("a", i); };
  auto bv = [&](std::size_t i) { return b.of("b", hash2(0x3b, i) % 100'000); };
  auto cv = [&](std::size_t j) { return c.of("c", j); };
  auto dv = [&](std::size_t j) { return d.of("d", hash2(0x3d, j) % 100'000); };

  w.begin({"A", {"a", "b"}});
  for (std::size_t i = 0; i < n; ++i) w.row({av(i), bv(i)});
  w.end();
  w.begin({"B", {"c", "d"}});
  for (std::size_t j = 0; j < n; ++j) w.row({cv(j), dv(j)});
  w.end();
  w.join({"A", "B"});

  w.result({"a", "b", "c", "d"});
  for (std::size_t i = 0; i < n; ++i) {
    auto x = av(i), y = bv(i);
    for (std::size_t j = 0; j < n; ++j) w.result_row({x, y, cv(j), dv(j)});
  }
  w.finish();
}

// ---------------------------------------------------------------- W4 / W5 / W6 one-to-one

// Letters and blanks, exactly len characters, never a blank at either edge
// nor two blanks in a row; a function of seed only.
std::string_view long_text(std::string& s, std::string_view prefix, std::uint64_t seed) {
  Rng r(seed);
  const std::size_t len = 50 + r.below(151);  // 50..200
  s.assign(prefix);
  s.push_back(' ');
  while (s.size() < len) {
    bool blank_ok = s.back() != ' ' && s.size() + 1 < len;
    if (blank_ok && r.below(6) == 0)
      s.push_back(' ');
    else
      s.push_back(static_cast<char>('a' + r.below(26)));
  }
  return s;
}

// A(id, x) and B(id, y) with the same unique ids, each side in its own order.
void one_to_one(const std::filesystem::path& dir, const std::string& name, std::size_t n, bool long_values) {
  Workload w(dir, name);
  Text a, b, c;
  std::string sa, sb, sc;
  const std::uint64_t salt = hash2(n, long_values ? 5 : 4);

  auto ida = permutation(n, salt ^ 0xa4);  // A row i has id ida[i]
  auto idb = permutation(n, salt ^ 0xb4);  // B row j has id idb[j]
  auto row_b = inverse(idb);

  auto id = [&](std::uint32_t v) -> std::string_view {
    if (!long_values) return a.of("u", v);
    auto pre = a.of("u", v);
    return long_text(sa, pre, hash2(0x1d, v));
  };
  auto xv = [&](std::size_t i) -> std::string_view {
    if (!long_values) return b.of("x", hash2(salt ^ 0xa5, i) % 1'000'000'000);
    return long_text(sb, "x", hash2(salt ^ 0xa5, i));
  };
  auto yv = [&](std::size_t j) -> std::string_view {
    if (!long_values) return c.of("y", hash2(salt ^ 0xb5, j) % 1'000'000'000);
    return long_text(sc, "y", hash2(salt ^ 0xb5, j));
  };

  w.begin({"A", {"id", "x"}});
  for (std::size_t i = 0; i < n; ++i) w.row({id(ida[i]), xv(i)});
  w.end();
  w.begin({"B", {"id", "y"}});
  for (std::size_t j = 0; j < n; ++j) w.row({id(idb[j]), yv(j)});
  w.end();
  w.join({"A", "B"});

  w.result({"id", "x", "y"});
  for (std::size_t i = 0; i < n; ++i) w.result_row({id(ida[i]), xv(i), yv(row_b[ida[i]])});
  w.finish();
}

// ---------------------------------------------------------------- random probe

// L(k, a, b) whose keys are a permutation of R(k, c)'s, R in key order: every
// left row joins one right row, and consecutive left rows reach right rows
// far apart in the file, so the probe touches the right relation's pages at
// random (what a memory limit below the file's size makes expensive).
void random_probe(const std::filesystem::path& dir, const std::string& name, std::size_t n) {
  Workload w(dir, name);
  Text k, a, b, c;
  auto key = permutation(n, hash2(n, 0x9b) ^ 0x1ef);
  auto av = [&](std::size_t i) { return a.of("a", hash2(0xa7, i) % 100'000); };
  auto bv = [&](std::size_t i) { return b.of("b", hash2(0xb7, i) % 100'000); };
  auto cv = [&](std::size_t j) { return c.of("c", hash2(0xc7, j) % 1'000'000); };

  w.begin({"L", {"k", "a", "b"}});
  for (std::size_t i = 0; i < n; ++i) w.row({k.of("k", key[i]), av(i), bv(i)});
  w.end();
  w.begin({"R", {"k", "c"}});
  for (std::size_t j = 0; j < n; ++j) w.row({k.of("k", j), cv(j)});
  w.end();
  w.join({"L", "R"});

  w.result({"k", "a", "b", "c"});
  for (std::size_t i = 0; i < n; ++i) w.result_row({k.of("k", key[i]), av(i), bv(i), cv(key[i])});
  w.finish();
}

void usage() {
  std::fprintf(stderr,
               "usage: reljoin_gen WORKLOAD SCALE OUTDIR\n"
               "  WORKLOAD: w1 w2 w3 w4 w5 w6_100k w6_1m w6_4m w6 probe_4m all (these nine),\n"
               "            enrol_bad enrol_good star_bad star_good path_bad path_good\n"
               "            twice many cycle order (these nine)\n"
               "  SCALE: row-count factor, 1.0 = full size\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    usage();
    return 2;
  }
  const std::string what = argv[1];
  char* end = nullptr;
  const double scale = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) {
    std::fprintf(stderr, "reljoin_gen: bad scale '%s'\n", argv[2]);
    return 2;
  }
  const std::filesystem::path dir = argv[3];
  try {
    std::filesystem::create_directories(dir);
    bool all = what == "all", any = false;
    auto want = [&](std::string_view w) {
      bool yes = all || what == w || (what == "w6" && w.substr(0, 3) == "w6_");
      any = any || yes;
      return yes;
    };
    if (want("w1")) w1(dir, scale);
    if (want("w2")) w2(dir, scale);
    if (want("w3")) w3(dir, scale);
    if (want("w4")) one_to_one(dir, "w4", scaled(1'000'000, scale), false);
    if (want("w5")) one_to_one(dir, "w5", scaled(200'000, scale), true);
    if (want("w6_100k")) one_to_one(dir, "w6_100k", scaled(100'000, scale), false);
    if (want("w6_1m")) one_to_one(dir, "w6_1m", scaled(1'000'000, scale), false);
    if (want("w6_4m")) one_to_one(dir, "w6_4m", scaled(4'000'000, scale), false);
    if (want("probe_4m")) random_probe(dir, "probe_4m", scaled(4'000'000, scale));
    for (std::string_view w : order_workloads()) {
      if (what == w || what == "order") {
        order_workload(w, dir, scale);
        any = true;
      }
    }
    if (!any) {
      std::fprintf(stderr, "reljoin_gen: unknown workload '%s'\n", what.c_str());
      usage();
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reljoin_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
