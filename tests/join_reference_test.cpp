// The hash join against a deliberately simple join that builds the whole
// product and then filters it, pair by pair, on many random small relations.
#include <gtest/gtest.h>

#include <random>

#include "test_util.h"

namespace {

using Nevek = std::vector<std::string>;

struct Egyszeru {
  Nevek oszlopok;
  Tabla sorok;
};

// Product, then the pair filter; a missing value at a pair's position fails.
Egyszeru EgyszeruJoin(const Egyszeru& bal, const Egyszeru& jobb) {
  Egyszeru e;
  for (const auto& l : bal.sorok)
    for (const auto& r : jobb.sorok) {
      auto sor = l;
      sor.insert(sor.end(), r.begin(), r.end());
      e.sorok.push_back(sor);
    }
  e.oszlopok = bal.oszlopok;
  e.oszlopok.insert(e.oszlopok.end(), jobb.oszlopok.begin(), jobb.oszlopok.end());
  std::vector<std::pair<std::size_t, std::size_t>> parok;
  for (std::size_t i = 0; i + 1 < e.oszlopok.size(); ++i)
    for (std::size_t j = i + 1; j < e.oszlopok.size(); ++j)
      if (e.oszlopok[i] == e.oszlopok[j]) parok.emplace_back(i, j);
  if (parok.empty()) return e;
  std::vector<bool> torolt(e.oszlopok.size());
  for (auto [i, j] : parok) torolt[j] = true;
  for (std::size_t k = 0; k < e.sorok.size();) {
    auto& sor = e.sorok[k];
    bool marad = true;
    for (auto [i, j] : parok)
      if (j >= sor.size() || sor[i] != sor[j]) {
        marad = false;
        break;
      }
    if (!marad) {
      e.sorok.erase(e.sorok.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    std::vector<std::string> szukitett;
    for (std::size_t p = 0; p < sor.size(); ++p)
      if (p >= torolt.size() || !torolt[p]) szukitett.push_back(sor[p]);
    sor = szukitett;
    ++k;
  }
  Nevek oszlopok;
  for (std::size_t p = 0; p < e.oszlopok.size(); ++p)
    if (!torolt[p]) oszlopok.push_back(e.oszlopok[p]);
  e.oszlopok = oszlopok;
  return e;
}

class Veletlen {
 public:
  explicit Veletlen(unsigned mag) : g_(mag) {}
  int Szam(int tol, int ig) { return std::uniform_int_distribution<int>(tol, ig)(g_); }

  Egyszeru Relacio() {
    static const char* const nevek[] = {"A", "B", "C", "a"};
    static const char* const ertekek[] = {"", "1", "2", "x", "X"};
    Egyszeru r;
    const int n = Szam(0, 4);
    for (int i = 0; i < n; ++i) r.oszlopok.push_back(nevek[Szam(0, 3)]);
    const int sorok = Szam(0, 5);
    for (int i = 0; i < sorok; ++i) {
      if (i > 0 && Szam(0, 4) == 0) {  // a duplicate row
        r.sorok.push_back(r.sorok[static_cast<std::size_t>(Szam(0, i - 1))]);
        continue;
      }
      int w = n;
      if (Szam(0, 3) == 0) w = std::max(0, n + Szam(-2, 2));  // a ragged row
      std::vector<std::string> sor;
      for (int k = 0; k < w; ++k) sor.push_back(ertekek[Szam(0, 4)]);
      r.sorok.push_back(sor);
    }
    return r;
  }

 private:
  std::mt19937 g_;
};

egyrel Ebbol(const Egyszeru& e, std::string nev = "") { return Rel(std::move(nev), e.oszlopok, e.sorok); }

TEST(ReferenceJoin, AgreesOnRandomPairs) {
  Veletlen v(12345);
  Relacio db;
  for (int eset = 0; eset < 20000; ++eset) {
    const Egyszeru l = v.Relacio(), r = v.Relacio();
    const Egyszeru vart = EgyszeruJoin(l, r);
    const egyrel kapott = db.join(Ebbol(l, "L"), Ebbol(r, "R"));
    ASSERT_EQ(kapott.columns, vart.oszlopok) << "case " << eset;
    ASSERT_EQ(Tablaba(kapott.rows), vart.sorok) << "case " << eset;
    ASSERT_EQ(kapott.name, "");
  }
}

// A relation as the lines of a relation file. A row without values has no
// tuple line, so it is left out of the relation too.
std::string Szovegkent(const std::string& nev, Egyszeru& r) {
  std::string s = nev + "(";
  for (std::size_t i = 0; i < r.oszlopok.size(); ++i) s += (i ? ", " : "") + r.oszlopok[i];
  s += ")\n";
  std::erase_if(r.sorok, [](const std::vector<std::string>& sor) { return sor.empty(); });
  for (const auto& sor : r.sorok) {
    for (std::size_t i = 0; i < sor.size(); ++i) s += (i ? "," : "") + sor[i];
    // A last empty value needs a comma after it, or it would be no value.
    if (sor.back().empty()) s += ",";
    s += (sor.size() % 2 ? "\n" : "\r\n");
  }
  return s + "\n";
}

class ReferenceChain : public testing::TestWithParam<bool> {};

// Relations held flat, or loaded from a relation file and held as lines.
TEST_P(ReferenceChain, AgreesOnRandomChains) {
  const bool fajlbol = GetParam();
  Veletlen v(fajlbol ? 910 : 678);
  static const char* const nevek[] = {"P", "Q", "R", "S"};
  for (int eset = 0; eset < 5000; ++eset) {
    Relacio db;
    std::string fajl;
    std::vector<std::pair<std::string, Egyszeru>> rel;
    const int n = v.Szam(0, 4);
    for (int i = 0; i < n; ++i) {
      rel.emplace_back(nevek[v.Szam(0, 2)], v.Relacio());  // S never exists
      if (fajlbol)
        fajl += Szovegkent(rel.back().first, rel.back().second);
      else
        db.relations.push_back(Ebbol(rel.back().second, rel.back().first));
    }
    const int m = v.Szam(0, 4);
    std::vector<std::string> lista;
    for (int i = 0; i < m; ++i) lista.push_back(nevek[v.Szam(0, 3)]);
    if (fajlbol) {
      if (m > 0) {
        fajl += "join(";
        for (int i = 0; i < m; ++i) fajl += (i ? ", " : "") + lista[static_cast<std::size_t>(i)];
        fajl += ")\n";
      }
      db = Betoltve(fajl);
    } else {
      db.joinList = lista;
    }

    // Fold the simple join along the list, as the chain is defined.
    auto keres = [&](const std::string& nev) -> const Egyszeru* {
      for (const auto& [k, r] : rel)
        if (k == nev) return &r;
      return nullptr;
    };
    Egyszeru vart;
    std::string vartNev;
    for (int i = 0; i < m; ++i) {
      const Egyszeru* r = keres(db.joinList[static_cast<std::size_t>(i)]);
      if (r == nullptr) continue;
      if (i == 0) {
        vart = *r;
        vartNev = db.joinList[0];
      } else {
        vart = EgyszeruJoin(vart, *r);
        vartNev.clear();
      }
    }
    const egyrel kapott = db.Join();
    ASSERT_EQ(kapott.columns, vart.oszlopok) << "case " << eset;
    ASSERT_EQ(Tablaba(kapott.rows), vart.sorok) << "case " << eset;
    ASSERT_EQ(kapott.name, vartNev) << "case " << eset;
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ReferenceChain, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "lines" : "flat"; });

}  // namespace
