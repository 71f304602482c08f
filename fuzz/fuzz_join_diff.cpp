// The hash join against the simple reference join, on relations decoded from
// the input: a few relations over a small alphabet of column names (so names
// repeat, also within one relation) and of values (so values match, and some
// are empty), with ragged rows, joined along a decoded join list. Columns and
// rows must agree exactly: for the relations built by hand, and for the same
// relations written as a relation file and loaded from it (whose rows are
// kept as lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "egyszeru_join.h"
#include "relaciok.h"

namespace {

// Reads small numbers from the input; past its end every number is 0.
class Dekodolo {
 public:
  Dekodolo(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  unsigned Szam(unsigned ig) { return i_ < n_ ? p_[i_++] % (ig + 1) : 0; }
  bool Vege() const { return i_ >= n_; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

const char* const kOszlopnevek[] = {"A", "B", "C", "a", "", " "};
const char* const kErtekek[] = {"", "1", "2", "x", "X", "1 "};
const char* const kRelacionevek[] = {"P", "Q", "R", "S"};  // S is never defined

egyszeru::Egyszeru Relacio1(Dekodolo& d) {
  egyszeru::Egyszeru r;
  const unsigned n = d.Szam(5);
  for (unsigned i = 0; i < n; ++i) r.oszlopok.emplace_back(kOszlopnevek[d.Szam(5)]);
  const unsigned sorok = d.Szam(5);
  for (unsigned s = 0; s < sorok; ++s) {
    // Mostly as wide as the columns; sometimes narrower or wider.
    unsigned w = n;
    const unsigned elter = d.Szam(7);
    if (elter >= 4) w = elter - 4 + (n >= 2 ? n - 2 : 0);
    std::vector<std::string> sor;
    for (unsigned k = 0; k < w; ++k) sor.emplace_back(kErtekek[d.Szam(5)]);
    r.sorok.push_back(std::move(sor));
  }
  return r;
}

egyrel Ebbol(const egyszeru::Egyszeru& e, std::string nev) {
  egyrel r;
  r.name = std::move(nev);
  r.columns = e.oszlopok;
  for (const auto& s : e.sorok) r.rows.push_back(s);
  return r;
}

std::vector<std::vector<std::string>> ErtekTabla(const Sorok& sorok) {
  std::vector<std::vector<std::string>> t;
  for (std::size_t i = 0; i < sorok.size(); ++i) t.emplace_back(sorok[i].begin(), sorok[i].end());
  return t;
}

void Egyezik(const egyrel& kapott, const egyszeru::Egyszeru& vart) {
  if (kapott.columns != vart.oszlopok) std::abort();
  if (ErtekTabla(kapott.rows) != vart.sorok) std::abort();
}

// Values or names as one line: joined by commas, with one more comma when the
// last is empty (what follows the last comma counts only when not empty).
std::string Sor(const std::vector<std::string>& ertekek) {
  std::string s;
  for (std::size_t i = 0; i < ertekek.size(); ++i) s += (i ? "," : "") + ertekek[i];
  if (!ertekek.empty() && ertekek.back().empty()) s += ",";
  return s;
}

// Folds the reference join along the join list, the first relation of each
// name, passing over names that match none.
egyszeru::Egyszeru ReferenciaLanc(const std::vector<std::pair<std::string, egyszeru::Egyszeru>>& rel,
                        const std::vector<std::string>& lista, std::string& nev) {
  egyszeru::Egyszeru vart;
  nev.clear();
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const egyszeru::Egyszeru* r = nullptr;
    for (const auto& [n, e] : rel)
      if (n == lista[i]) {
        r = &e;
        break;
      }
    if (r == nullptr) continue;
    if (i == 0) {
      vart = *r;
      nev = lista[0];
    } else {
      vart = egyszeru::EgyszeruJoin(vart, *r);
      nev.clear();
    }
  }
  return vart;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* adat, std::size_t meret) {
  Dekodolo d(adat, meret);
  Relacio db;
  std::vector<std::pair<std::string, egyszeru::Egyszeru>> rel;
  const unsigned n = d.Szam(4);
  for (unsigned i = 0; i < n; ++i) {
    rel.emplace_back(kRelacionevek[d.Szam(2)], Relacio1(d));
    db.relations.push_back(Ebbol(rel.back().second, rel.back().first));
  }
  const unsigned m = d.Szam(4);
  for (unsigned i = 0; i < m; ++i) db.joinList.emplace_back(kRelacionevek[d.Szam(3)]);

  // One step on its own: the first two relations.
  if (rel.size() >= 2) Egyezik(db.join(db.relations[0], db.relations[1]), EgyszeruJoin(rel[0].second, rel[1].second));

  // The chain.
  std::string vartNev;
  egyszeru::Egyszeru vart = ReferenciaLanc(rel, db.joinList, vartNev);
  const egyrel kapott = db.Join();
  Egyezik(kapott, vart);
  if (kapott.name != vartNev) std::abort();

  // The same relations as a relation file (a row without values cannot be
  // written, as an empty line ends a relation), loaded, and joined along the
  // same list; the reference works on the values as loaded (trimmed).
  std::string fajl;
  for (const auto& [nev, e] : rel) {
    fajl += nev + "(" + Sor(e.oszlopok) + ")\n";
    for (const auto& sor : e.sorok)
      if (!sor.empty()) fajl += Sor(sor) + "\n";
    fajl += "\n";
  }
  if (!db.joinList.empty()) {  // "join()" would list one empty name
    fajl += "join(";
    for (std::size_t i = 0; i < db.joinList.size(); ++i) fajl += (i ? ", " : "") + db.joinList[i];
    fajl += ")\n";
  }
  Relacio betoltott;
  betoltott.Betolt(std::make_shared<const std::string>(std::move(fajl)));
  if (betoltott.relations.size() != rel.size() || betoltott.joinList != db.joinList) std::abort();
  std::vector<std::pair<std::string, egyszeru::Egyszeru>> relB;
  for (const egyrel& r : betoltott.relations) relB.emplace_back(r.name, egyszeru::Egyszeru{r.columns, ErtekTabla(r.rows)});
  vart = ReferenciaLanc(relB, betoltott.joinList, vartNev);
  const egyrel kapottB = betoltott.Join();
  Egyezik(kapottB, vart);
  if (kapottB.name != vartNev) std::abort();
  return 0;
}
