#include "kapcsolo.h"

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr std::uint32_t kUres = 0xFFFFFFFFu;

std::uint64_t Kever(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A fast hash of a value's bytes, eight at a time.
std::uint64_t Hasit(std::string_view v) {
  const char* p = v.data();
  std::size_t n = v.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xA0761D6478BD642FULL);
  while (n >= 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t k = 0;
    std::memcpy(&k, p, n);
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
  }
  return Kever(h);
}

bool UgyanazKulcs(Ertekek a, const std::vector<std::uint32_t>& ap, Ertekek b,
                  const std::vector<std::uint32_t>& bp) {
  for (std::size_t k = 0; k < ap.size(); ++k) {
    std::string_view x = a[ap[k]], y = b[bp[k]];
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), x.size()) != 0) return false;
  }
  return true;
}

}  // namespace

// How rows of one left width join: which positions must agree within the left
// row, within the right row, and across the two (the key of the index).
struct Kapcsolo::Terv {
  // One slot of the open-addressing table: a group of right rows with one key.
  struct Rekesz {
    std::uint32_t cimke = 0;  // the hash's upper half
    std::uint32_t sor = 0;    // the group's first row
    std::uint32_t elso = 0;   // where the group starts in `sorrend`
    std::uint32_t darab = 0;  // rows in the group; 0 for an empty slot
  };

  std::size_t w = 0;  // the left width this plan is for (capped at n_)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> balEgyenlo;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> jobbEgyenlo;
  std::vector<std::uint32_t> balKulcs;
  std::vector<std::uint32_t> jobbKulcs;
  std::size_t jobbMin = 0;  // narrower right rows lack a compared value
  std::vector<std::uint32_t> balMarad;  // left positions below w kept
  std::vector<char> jobbTorolt;         // right positions removed

  // The index: right rows grouped by key, in row order within a group.
  platform::NagyVektor<Rekesz> rekeszek;
  std::uint64_t maszk = 0;
  platform::NagyVektor<std::uint32_t> sorrend;

  std::span<const std::uint32_t> Csoport(const Rekesz& rk) const {
    // A group of one row is read from the slot itself.
    if (rk.darab == 1) return {&rk.sor, 1};
    return {sorrend.data() + rk.elso, rk.darab};
  }

  std::uint64_t KulcsHash(Ertekek sor, const std::vector<std::uint32_t>& poz) const {
    std::uint64_t h = 0;
    for (std::uint32_t p : poz) h = Kever(h + Hasit(sor[p]));
    return h;
  }
};

std::vector<oszloppar> Parkereses(const std::vector<std::string>& oszlopok) {
  std::vector<oszloppar> parok;
  const std::size_t n = oszlopok.size();
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (oszlopok[i] == oszlopok[j])
        parok.push_back({static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)});
  return parok;
}

Kapcsolo::Kapcsolo(const std::vector<std::string>& balOszlopok, const egyrel& jobb) : jobb_(jobb) {
  if (jobb.rows.size() >= kUres) throw std::length_error("too many rows to index");
  std::vector<std::string> osszes(balOszlopok);
  osszes.insert(osszes.end(), jobb.columns.begin(), jobb.columns.end());
  n_ = osszes.size();
  if (n_ > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("too many columns");
  parok_ = Parkereses(osszes);
  torolt_.assign(n_, 0);
  for (const oszloppar& p : parok_) torolt_[static_cast<std::size_t>(p.second)] = 1;
  for (std::size_t i = 0; i < n_; ++i)
    if (!torolt_[i]) oszlopok_.push_back(std::move(osszes[i]));
  if (parok_.empty()) {
    mind_.resize(jobb.rows.size());
    for (std::uint32_t i = 0; i < mind_.size(); ++i) mind_[i] = i;
  } else {
    tervek_.resize(n_ + 1);
  }
}

Kapcsolo::~Kapcsolo() = default;

const Kapcsolo::Terv& Kapcsolo::TervFor(std::size_t szelesseg) {
  const std::size_t w = std::min(szelesseg, n_);
  if (tervek_[w]) return *tervek_[w];
  auto t = std::make_unique<Terv>();
  t->w = w;
  const auto u = [](std::size_t x) { return static_cast<std::uint32_t>(x); };
  for (const oszloppar& p : parok_) {
    const auto f = static_cast<std::size_t>(p.first), s = static_cast<std::size_t>(p.second);
    if (s < w) {
      t->balEgyenlo.emplace_back(u(f), u(s));
    } else if (f < w) {
      const std::uint32_t k = u(s - w);
      auto it = std::find(t->jobbKulcs.begin(), t->jobbKulcs.end(), k);
      if (it == t->jobbKulcs.end()) {
        t->balKulcs.push_back(u(f));
        t->jobbKulcs.push_back(k);
      } else {
        // Two left values compared with one right value must agree themselves.
        t->balEgyenlo.emplace_back(t->balKulcs[static_cast<std::size_t>(it - t->jobbKulcs.begin())], u(f));
      }
      t->jobbMin = std::max(t->jobbMin, s - w + 1);
    } else {
      t->jobbEgyenlo.emplace_back(u(f - w), u(s - w));
      t->jobbMin = std::max(t->jobbMin, s - w + 1);
    }
  }
  for (std::size_t p = 0; p < w; ++p)
    if (!torolt_[p]) t->balMarad.push_back(u(p));
  t->jobbTorolt.assign(torolt_.begin() + static_cast<std::ptrdiff_t>(w), torolt_.end());

  // Index the right rows that can join at all: wide enough, and agreeing
  // within themselves.
  const Sorok& rows = jobb_.rows;
  platform::NagyVektor<std::uint32_t> csoportja(rows.size(), kUres);
  std::size_t jelolt = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Ertekek sor = JobbSor(static_cast<std::uint32_t>(r));
    if (sor.size() < t->jobbMin) continue;
    bool jo = true;
    for (auto [a, b] : t->jobbEgyenlo)
      if (sor[a] != sor[b]) {
        jo = false;
        break;
      }
    if (jo) {
      csoportja[r] = 0;
      ++jelolt;
    }
  }
  t->sorrend.reserve(jelolt);
  if (t->jobbKulcs.empty()) {
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (csoportja[r] != kUres) t->sorrend.push_back(static_cast<std::uint32_t>(r));
  } else {
    std::size_t kap = 16;
    while (kap < jelolt * 2) kap *= 2;
    t->rekeszek.assign(kap, {});
    t->maszk = kap - 1;
    // The keys' hashes first, in row order; then the rows go into the table
    // with the slots of later rows asked for ahead.
    platform::NagyVektor<std::uint32_t> jeloltek;
    platform::NagyVektor<std::uint64_t> hashek;
    jeloltek.reserve(jelolt);
    hashek.reserve(jelolt);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (csoportja[r] == kUres) continue;
      jeloltek.push_back(static_cast<std::uint32_t>(r));
      hashek.push_back(t->KulcsHash(JobbSor(static_cast<std::uint32_t>(r)), t->jobbKulcs));
    }
    std::vector<std::uint32_t> rekesze;  // the slot of each group
    std::vector<std::string_view> jelen;
    constexpr std::size_t kElore = 16;
    for (std::size_t x = 0; x < jeloltek.size(); ++x) {
      if (x + kElore < jeloltek.size()) __builtin_prefetch(&t->rekeszek[hashek[x + kElore] & t->maszk]);
      const std::uint32_t r = jeloltek[x];
      const std::uint64_t h = hashek[x];
      const auto cimke = static_cast<std::uint32_t>(h >> 32);
      for (std::uint64_t i = h & t->maszk;; i = (i + 1) & t->maszk) {
        Terv::Rekesz& rk = t->rekeszek[i];
        if (rk.darab == 0) {
          // Until the groups are laid out, `elso` holds the group's number.
          rk = {cimke, r, static_cast<std::uint32_t>(rekesze.size()), 1};
          csoportja[r] = rk.elso;
          rekesze.push_back(static_cast<std::uint32_t>(i));
          break;
        }
        if (rk.cimke != cimke) continue;
        // The group's first row is cut out below; keep this one apart.
        jelen.clear();
        rows.Bont(r, jelen);
        if (UgyanazKulcs(jelen, t->jobbKulcs, JobbSor(rk.sor), t->jobbKulcs)) {
          ++rk.darab;
          csoportja[r] = rk.elso;
          break;
        }
      }
    }
    std::uint32_t hol = 0;
    for (std::uint32_t i : rekesze) {
      t->rekeszek[i].elso = hol;
      hol += t->rekeszek[i].darab;
    }
    t->sorrend.resize(jelolt);
    std::vector<std::uint32_t> kov(rekesze.size());
    for (std::size_t g = 0; g < rekesze.size(); ++g) kov[g] = t->rekeszek[rekesze[g]].elso;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (csoportja[r] != kUres) t->sorrend[kov[csoportja[r]]++] = static_cast<std::uint32_t>(r);
  }

  tervek_[w] = std::move(t);
  return *tervek_[w];
}

Kapcsolo::Kereses Kapcsolo::Elokeszit(Ertekek bal) {
  if (parok_.empty()) return {};
  const Terv& t = TervFor(bal.size());
  if (t.jobbKulcs.empty()) return {&t, 0};
  return {&t, t.KulcsHash(bal, t.balKulcs)};
}

namespace {

// The first slot on the lookup's probe whose tag matches, or null.
const Kapcsolo::Terv::Rekesz* Cimkeje(const Kapcsolo::Kereses& k) {
  const Kapcsolo::Terv& t = *k.terv;
  const auto cimke = static_cast<std::uint32_t>(k.hash >> 32);
  for (std::uint64_t i = k.hash & t.maszk;; i = (i + 1) & t.maszk) {
    const Kapcsolo::Terv::Rekesz& rk = t.rekeszek[i];
    if (rk.darab == 0) return nullptr;
    if (rk.cimke == cimke) return &rk;
  }
}

}  // namespace

void Kapcsolo::Elore(const Kereses& k, int szakasz) const {
  if (k.terv == nullptr || k.terv->jobbKulcs.empty()) return;
  if (szakasz == 1) {
    __builtin_prefetch(&k.terv->rekeszek[k.hash & k.terv->maszk]);
    return;
  }
  const Terv::Rekesz* rk = Cimkeje(k);
  if (rk == nullptr) return;
  if (szakasz == 2)
    jobb_.rows.EloreHely(rk->sor);
  else
    jobb_.rows.EloreSor(rk->sor);
}

Kapcsolo::Talalat Kapcsolo::Parok(Ertekek bal, const Kereses& k) {
  if (parok_.empty()) return {nullptr, mind_};
  const Terv& t = *k.terv;
  for (auto [a, b] : t.balEgyenlo)
    if (bal[a] != bal[b]) return {&t, {}};
  if (t.jobbKulcs.empty()) return {&t, t.sorrend};
  const auto cimke = static_cast<std::uint32_t>(k.hash >> 32);
  for (std::uint64_t i = k.hash & t.maszk;; i = (i + 1) & t.maszk) {
    const Terv::Rekesz& rk = t.rekeszek[i];
    if (rk.darab == 0) return {&t, {}};
    if (rk.cimke == cimke && UgyanazKulcs(bal, t.balKulcs, JobbSor(rk.sor), t.jobbKulcs))
      return {&t, t.Csoport(rk)};
  }
}

Ertekek Kapcsolo::JobbSor(std::uint32_t j) {
  if (j != jobbSorSzama_) {
    jobbSor_.clear();
    jobb_.rows.Bont(j, jobbSor_);
    jobbSorSzama_ = j;
  }
  return jobbSor_;
}

void Kapcsolo::Osszerak(const Terv* terv, Ertekek bal, std::uint32_t j, std::vector<std::string_view>& ki) {
  Ertekek jobb = JobbSor(j);
  ki.clear();
  if (terv == nullptr || bal.size() > terv->w) {
    // No pair reaches past the left row: nothing of the right row goes.
    if (terv == nullptr) {
      ki.insert(ki.end(), bal.begin(), bal.end());
    } else {
      for (std::uint32_t p : terv->balMarad) ki.push_back(bal[p]);
      ki.insert(ki.end(), bal.begin() + static_cast<std::ptrdiff_t>(terv->w), bal.end());
    }
    ki.insert(ki.end(), jobb.begin(), jobb.end());
    return;
  }
  for (std::uint32_t p : terv->balMarad) ki.push_back(bal[p]);
  const std::size_t m = terv->jobbTorolt.size();
  for (std::size_t q = 0; q < jobb.size(); ++q)
    if (q >= m || !terv->jobbTorolt[q]) ki.push_back(jobb[q]);
}
