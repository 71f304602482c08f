#include "relaciok.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kapcsolo.h"
#include "platform.h"

// ---------------------------------------------------------------- rows

std::string_view Sorok::Sajat(std::string_view v) {
  if (!fuzet_.p || fuzet_.p->capacity() - fuzet_.p->size() < v.size()) {
    auto uj = std::make_shared<std::string>();
    uj->reserve(std::max<std::size_t>(v.size(), 4096));
    tarak_.push_back(uj);
    fuzet_.p = std::move(uj);
  }
  // The chunk never grows past its reserve, so earlier views stay valid.
  std::string& f = *fuzet_.p;
  const std::size_t hol = f.size();
  f.append(v);
  return {f.data() + hol, v.size()};
}

void Sorok::push_back(Ertekek sor) {
  if (vonalas_) Kibont();
  for (std::string_view v : sor) ertekek_.push_back(Sajat(v));
  kezdet_.push_back(ertekek_.size());
}

void Sorok::push_back(const std::vector<std::string>& sor) {
  if (vonalas_) Kibont();
  for (const std::string& v : sor) ertekek_.push_back(Sajat(v));
  kezdet_.push_back(ertekek_.size());
}

void Sorok::Bont(std::size_t i, std::vector<std::string_view>& ki) const {
  if (!vonalas_) {
    ki.insert(ki.end(), ertekek_.begin() + static_cast<std::ptrdiff_t>(kezdet_[i]),
              ertekek_.begin() + static_cast<std::ptrdiff_t>(kezdet_[i + 1]));
    return;
  }
  BontHol(Hol(i), ki);
}

void Sorok::BontHol(std::uint64_t hol, std::vector<std::string_view>& ki) const {
  const char* const sor = alap_.data() + hol;
  const char* const vege = alap_.data() + alap_.size();
  const char* eleje = sor;
  // The line ends at q (its line feed, or the end of the file). A carriage
  // return before the line feed belongs to the line end; what follows the
  // last comma is a value only when it is not empty.
  const auto lezar = [&](const char* q) {
    if (q != vege && q > sor && q[-1] == '\r') --q;
    if (q > eleje) ki.push_back(CutWS({eleje, static_cast<std::size_t>(q - eleje)}));
  };
#ifdef __SSE2__
  // Sixteen bytes at a time: one mask of the commas and line feeds among
  // them, whose set bits are taken in order.
  const __m128i vesszo = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n');
  for (const char* p = sor;; p += 16) {
    const bool teljes = vege - p >= 16;
    unsigned m = 0;
    if (teljes) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, vesszo), _mm_cmpeq_epi8(x, lf))));
    } else {
      for (int k = 0; p + k < vege; ++k)
        if (p[k] == ',' || p[k] == '\n') m |= 1u << k;
    }
    for (; m != 0; m &= m - 1) {
      const char* q = p + __builtin_ctz(m);
      if (*q == '\n') return lezar(q);
      ki.push_back(CutWS({eleje, static_cast<std::size_t>(q - eleje)}));
      eleje = q + 1;
    }
    if (!teljes) return lezar(vege);
  }
#else
  const char* q = sor;
  for (; q != vege && *q != '\n'; ++q) {
    if (*q != ',') continue;
    ki.push_back(CutWS({eleje, static_cast<std::size_t>(q - eleje)}));
    eleje = q + 1;
  }
  lezar(q);
#endif
}

void Sorok::Kibont() {
  std::vector<std::string_view> ertekek;
  std::vector<std::size_t> kezdet{0};
  kezdet.reserve(vonalak_.size() + 1);
  for (std::size_t i = 0; i < vonalak_.size(); ++i) {
    Bont(i, ertekek);
    kezdet.push_back(ertekek.size());
  }
  ertekek_ = std::move(ertekek);
  kezdet_ = std::move(kezdet);
  vonalak_ = {};
  felso_ = {};
  vonalas_ = false;
}

bool operator==(const Sorok& a, const Sorok& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Sorok::Sor x = a[i], y = b[i];
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

void Sorok::Tart(std::shared_ptr<const void> tar) {
  if (!tar || std::find(tarak_.begin(), tarak_.end(), tar) != tarak_.end()) return;
  tarak_.push_back(std::move(tar));
}

void Sorok::TartMind(const Sorok& masik) {
  if (&masik == this) return;
  for (const auto& t : masik.tarak_) Tart(t);
}

void Sorok::Beallit(std::size_t sor, std::size_t oszlop, std::string_view v) {
  if (vonalas_) Kibont();
  ertekek_[kezdet_[sor] + oszlop] = Sajat(v);
}

// ---------------------------------------------------------------- loading

namespace {

// Cuts `s` into pieces, each ended by a separator; what follows the last
// separator is a piece only when it is not empty. Every piece is trimmed.
template <class Elvalaszto, class F>
void Darabol(std::string_view s, Elvalaszto elvalaszto, F&& tarol) {
  std::size_t eleje = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (elvalaszto(s[i])) {
      tarol(CutWS(s.substr(eleje, i - eleje)));
      eleje = i + 1;
    }
  }
  if (eleje < s.size()) tarol(CutWS(s.substr(eleje)));
}

// The lines of a relation file: a line ends at a line feed, and a carriage
// return directly before it belongs to the line end.
class Sorolvaso {
 public:
  explicit Sorolvaso(std::string_view s) : s_(s) {}
  bool Kovetkezo(std::string_view& sor) {
    if (hol_ >= s_.size()) return false;
    const char* eleje = s_.data() + hol_;
    const void* lf = std::memchr(eleje, '\n', s_.size() - hol_);
    std::size_t hossz;
    if (lf == nullptr) {
      hossz = s_.size() - hol_;
      hol_ = s_.size();
    } else {
      hossz = static_cast<std::size_t>(static_cast<const char*>(lf) - eleje);
      hol_ += hossz + 1;
      if (hossz > 0 && eleje[hossz - 1] == '\r') --hossz;
    }
    sor = {eleje, hossz};
    return true;
  }

 private:
  std::string_view s_;
  std::size_t hol_ = 0;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool Relacio::Feltolt(const char* path) {
  auto bajtok = std::make_shared<std::string>();
  if (!platform::Beolvas(path, *bajtok)) return false;
  Betolt(std::move(bajtok));
  return true;
}

void Relacio::Betolt(std::shared_ptr<const std::string> bajtok) {
  forras = std::move(bajtok);
  std::string_view s = *forras;
  // A byte order mark that an editor put before the first line is no part of
  // its name or values.
  if (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());

  Sorolvaso olvaso(s);
  std::string_view sor;
  while (olvaso.Kovetkezo(sor)) {
    if (sor.empty() || sor.back() != ')') continue;
    if (sor.substr(0, 5) == "join(") {
      Darabol(sor.substr(5), [](char c) { return c == ',' || c == ')'; },
              [this](std::string_view nev) { joinList.emplace_back(nev); });
      continue;
    }
    egyrel rel;
    const auto zarojel = sor.find('(');
    std::size_t oszlopokEleje = 0;
    if (zarojel != std::string_view::npos) {
      rel.name = CutWS(sor.substr(0, zarojel));
      oszlopokEleje = zarojel + 1;
    }
    Darabol(sor.substr(oszlopokEleje, sor.size() - 1 - oszlopokEleje), [](char c) { return c == ','; },
            [&rel](std::string_view nev) { rel.columns.emplace_back(nev); });
    // Tuple lines are kept as where they start; their values are cut out
    // when they are read.
    rel.rows.Tart(forras);
    rel.rows.Vonalak(*forras);
    while (olvaso.Kovetkezo(sor) && !sor.empty())
      rel.rows.Vonal(static_cast<std::uint64_t>(sor.data() - forras->data()));
    relations.push_back(std::move(rel));
  }
}

// ---------------------------------------------------------------- joining

Lanc::Lanc() = default;
Lanc::Lanc(Lanc&&) noexcept = default;
Lanc& Lanc::operator=(Lanc&&) noexcept = default;
Lanc::~Lanc() = default;

Lanc Relacio::Lancol() const {
  // The first relation of each name, as a scan in file order would find it.
  std::unordered_map<std::string_view, const egyrel*> elso;
  elso.reserve(relations.size());
  for (const egyrel& r : relations) elso.emplace(r.name, &r);

  Lanc lanc;
  for (std::size_t i = 0; i < joinList.size(); ++i) {
    auto it = elso.find(joinList[i]);
    if (it == elso.end()) continue;
    if (i == 0) {
      lanc.kezdo_ = it->second;
      lanc.nev_ = it->second->name;
      lanc.oszlopok_ = it->second->columns;
      continue;
    }
    // Joined onto what came before, even when that is the empty relation.
    lanc.lepesek_.push_back(std::make_unique<Kapcsolo>(lanc.oszlopok_, *it->second));
    // Only the chain keeps the column list: a long chain holds one, not one a step.
    lanc.oszlopok_ = lanc.lepesek_.back()->OszlopokAtad();
    lanc.nev_.clear();
  }
  return lanc;
}

void Lanc::BejarVelunk(void (*f)(void*, Ertekek), void* ctx) {
  if (kezdo_ == nullptr) return;  // the chain starts from the empty relation
  const Sorok& kezdoSorok = kezdo_->rows;
  const std::size_t n = lepesek_.size();
  std::vector<std::string_view> sor;
  if (n == 0) {
    for (std::size_t i = 0; i < kezdoSorok.size(); ++i) {
      sor.clear();
      kezdoSorok.Bont(i, sor);
      f(ctx, sor);
    }
    return;
  }
  // One level per join step, walked depth first so that rows come out in
  // the order of the left-major product at every step.
  struct Szint {
    Ertekek bal;
    Kapcsolo::Talalat talalat{nullptr, {}};
    std::size_t kov = 0;
    std::vector<std::string_view> sor;
  };
  std::vector<Szint> szintek(n);
  // The first relation's rows are cut and hashed a few rows ahead, so that
  // the first index can be asked for what they will read before they need it.
  constexpr std::size_t kGyuru = 32, kSzakasz1 = 20, kSzakasz2 = 8;
  struct Elore {
    std::vector<std::string_view> sor;
    Kapcsolo::Kereses kereses;
  };
  std::vector<Elore> gyuru(kGyuru);
  Kapcsolo& elso = *lepesek_[0];
  const std::size_t m = kezdoSorok.size();
  const auto elokeszit = [&](std::size_t j) {
    Elore& e = gyuru[j % kGyuru];
    e.sor.clear();
    kezdoSorok.Bont(j, e.sor);
    e.kereses = elso.Elokeszit(e.sor);
    elso.Elore(e.kereses, 1);
  };
  for (std::size_t j = 0; j < std::min(m, kSzakasz1); ++j) elokeszit(j);
  for (std::size_t i = 0; i < m; ++i) {
    if (i + kSzakasz1 < m) elokeszit(i + kSzakasz1);
    if (i + kSzakasz2 < m) elso.Elore(gyuru[(i + kSzakasz2) % kGyuru].kereses, 2);
    Elore& most = gyuru[i % kGyuru];
    sor.swap(most.sor);
    szintek[0].bal = sor;
    szintek[0].talalat = elso.Parok(szintek[0].bal, most.kereses);
    szintek[0].kov = 0;
    std::size_t k = 0;
    for (;;) {
      Szint& sz = szintek[k];
      if (sz.kov == sz.talalat.sorok.size()) {
        if (k == 0) break;
        --k;
        continue;
      }
      // Within a group of many right rows, their scattered lines are asked
      // for a few rows ahead too.
      const std::span<const std::uint32_t> csoport = sz.talalat.sorok;
      if (sz.kov + 8 < csoport.size()) lepesek_[k]->jobb().rows.EloreHely(csoport[sz.kov + 8]);
      if (sz.kov + 3 < csoport.size()) lepesek_[k]->jobb().rows.EloreSor(csoport[sz.kov + 3]);
      const Ertekek osszerakott = lepesek_[k]->Osszerak(sz.talalat.terv, sz.bal, csoport[sz.kov++], sz.sor);
      if (k + 1 == n) {
        f(ctx, osszerakott);
        continue;
      }
      Szint& kov = szintek[k + 1];
      kov.bal = osszerakott;
      kov.talalat = lepesek_[k + 1]->Parok(kov.bal);
      kov.kov = 0;
      ++k;
    }
  }
}

egyrel Lanc::Gyujt() {
  egyrel eredmeny;
  eredmeny.name = nev_;
  eredmeny.columns = oszlopok_;
  // The joined rows refer to the bytes of the rows they came from.
  if (kezdo_ != nullptr) eredmeny.rows.TartMind(kezdo_->rows);
  for (const auto& l : lepesek_) eredmeny.rows.TartMind(l->jobb().rows);
  Bejar([&eredmeny](Ertekek sor) { eredmeny.rows.Hozzafuz(sor); });
  return eredmeny;
}

egyrel Relacio::Join() const { return Lancol().Gyujt(); }

egyrel Relacio::join(const egyrel& left, const egyrel& right) const {
  Lanc lanc;
  lanc.kezdo_ = &left;
  lanc.lepesek_.push_back(std::make_unique<Kapcsolo>(left.columns, right));
  lanc.oszlopok_ = lanc.lepesek_.back()->OszlopokAtad();
  return lanc.Gyujt();
}
