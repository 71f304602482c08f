#include "kapcsolo.h"

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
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

// Folds a value's bytes into a running hash, eight at a time; the length goes
// in too, so that ("ab", "") and ("a", "b") differ.
std::uint64_t Hasit(std::uint64_t h, std::string_view v) {
  const char* p = v.data();
  std::size_t n = v.size();
  h = (h ^ (n * 0xA0761D6478BD642FULL)) * 0xE7037ED1A0B428DBULL;
  while (n >= 8) {
    std::uint64_t k;
    std::memcpy(&k, p, 8);
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The last one to seven bytes, gathered by loads rather than byte by
    // byte: overlapping reads put every byte at its own place.
    const auto b = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    std::uint64_t k;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      k = lo | static_cast<std::uint64_t>(hi) << (8 * (n - 4));
    } else {
      k = b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
    }
    h = (h ^ k) * 0xE7037ED1A0B428DBULL;
    h ^= h >> 31;
  }
  return h;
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
  // One slot of the open-addressing table: the right rows with one key. Most
  // keys have one row, which the slot holds itself, with the position of its
  // line, so that a lookup reads the slot and the line and nothing else.
  // A key of many rows points to a group instead.
  static constexpr std::uint32_t kCsoport = 0x80000000u;
  struct Rekesz {
    std::uint32_t cimke = 0;    // the hash's upper half
    std::uint32_t sor = kUres;  // the row, or kCsoport | its group; kUres: free
    std::uint64_t hol = 0;      // where the (first) row's line starts
  };
  struct Csoport_ {
    std::uint32_t elso;   // where the group starts in `sorrend`
    std::uint32_t darab;  // rows in the group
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
  std::uint64_t kap = 0;
  // Where a hash's probe starts (from its lower half, as the tag is the
  // upper), and the slot after i.
  std::uint64_t Kezdo(std::uint64_t h) const { return ((h & 0xFFFFFFFFu) * kap) >> 32; }
  std::uint64_t Kov(std::uint64_t i) const { return i + 1 == kap ? 0 : i + 1; }
  std::vector<Csoport_> csoportok;
  platform::NagyVektor<std::uint32_t> sorrend;

  std::span<const std::uint32_t> Csoport(const Rekesz& rk) const {
    if (!(rk.sor & kCsoport)) return {&rk.sor, 1};
    const Csoport_& g = csoportok[rk.sor & ~kCsoport];
    return {sorrend.data() + g.elso, g.darab};
  }
  std::uint32_t ElsoSor(const Rekesz& rk) const {
    return rk.sor & kCsoport ? sorrend[csoportok[rk.sor & ~kCsoport].elso] : rk.sor;
  }

  std::uint64_t KulcsHash(Ertekek sor, const std::vector<std::uint32_t>& poz) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::uint32_t p : poz) h = Hasit(h, sor[p]);
    return Kever(h);
  }
};

// Each later position of a repeated name paired with the name's first
// position, by first, then second. Agreeing at every pair of a name's
// positions is agreeing with its first one, and a row reaches every position
// of a name exactly when it reaches the last; so the join is the same as with
// every pair, while the pairs (and the time to find them) grow only linearly
// with the columns, also for wide headers and long join chains.
std::vector<oszloppar> Parkereses(const std::vector<std::string>& oszlopok) {
  std::unordered_map<std::string_view, std::int32_t> elso;
  elso.reserve(oszlopok.size());
  std::vector<oszloppar> parok;
  for (std::size_t j = 0; j < oszlopok.size(); ++j) {
    const auto [it, uj] = elso.try_emplace(oszlopok[j], static_cast<std::int32_t>(j));
    if (!uj) parok.push_back({it->second, static_cast<std::int32_t>(j)});
  }
  std::sort(parok.begin(), parok.end(), [](const oszloppar& a, const oszloppar& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return parok;
}

Kapcsolo::Kapcsolo(const std::vector<std::string>& balOszlopok, const egyrel& jobb) : jobb_(jobb) {
  if (jobb.rows.size() >= Terv::kCsoport) throw std::length_error("too many rows to index");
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
    // Plans are made for the widths that occur, and only those take room.
    tervek_.reserve(1);
  }
}

Kapcsolo::~Kapcsolo() = default;

const Kapcsolo::Terv& Kapcsolo::TervFor(std::size_t szelesseg) {
  const std::size_t w = std::min(szelesseg, n_);
  if (w < tervek_.size() && tervek_[w]) return *tervek_[w];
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
  std::vector<bool> jok(rows.size(), false);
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
      jok[r] = true;
      ++jelolt;
    }
  }
  if (t->jobbKulcs.empty()) {
    t->sorrend.reserve(jelolt);
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (jok[r]) t->sorrend.push_back(static_cast<std::uint32_t>(r));
  } else {
    t->kap = std::max<std::size_t>(16, jelolt + jelolt / 2);
    t->rekeszek.assign(t->kap, {});
    // Rows are hashed a few rows ahead of their insertion, so that their
    // slots are asked for before they are needed.
    constexpr std::size_t kElore = 16;
    struct Varo {
      std::uint32_t sor;
      std::uint64_t hash;
    };
    Varo gyuru[kElore];
    std::size_t eleje = 0, db = 0, kov = 0;
    const auto tolt = [&] {
      for (; db < kElore && kov < rows.size(); ++kov) {
        if (!jok[kov]) continue;
        const auto r = static_cast<std::uint32_t>(kov);
        const std::uint64_t h = t->KulcsHash(JobbSor(r), t->jobbKulcs);
        __builtin_prefetch(&t->rekeszek[t->Kezdo(h)]);
        gyuru[(eleje + db++) % kElore] = {r, h};
      }
    };
    // The group of each row that joined an earlier row's key; made only
    // when some key has more than one row.
    platform::NagyVektor<std::uint32_t> tagja;
    std::vector<std::string_view> jelen;
    for (tolt(); db > 0; tolt()) {
      const Varo v = gyuru[eleje];
      eleje = (eleje + 1) % kElore;
      --db;
      const auto cimke = static_cast<std::uint32_t>(v.hash >> 32);
      for (std::uint64_t i = t->Kezdo(v.hash);; i = t->Kov(i)) {
        Terv::Rekesz& rk = t->rekeszek[i];
        if (rk.sor == kUres) {
          rk = {cimke, v.sor, rows.Hol(v.sor)};
          break;
        }
        if (rk.cimke != cimke) continue;
        jelen.clear();
        rows.Bont(v.sor, jelen);
        // While the table is built, a group's `elso` holds its first row.
        const std::uint32_t elsoSor = rk.sor & Terv::kCsoport ? t->csoportok[rk.sor & ~Terv::kCsoport].elso : rk.sor;
        if (!UgyanazKulcs(jelen, t->jobbKulcs, JobbSor(elsoSor), t->jobbKulcs)) continue;
        if (!(rk.sor & Terv::kCsoport)) {
          if (t->csoportok.size() + 1 >= Terv::kCsoport) throw std::length_error("too many groups");
          if (tagja.empty()) tagja.assign(rows.size(), kUres);
          rk.sor = Terv::kCsoport | static_cast<std::uint32_t>(t->csoportok.size());
          t->csoportok.push_back({elsoSor, 1});
        }
        const std::uint32_t g = rk.sor & ~Terv::kCsoport;
        ++t->csoportok[g].darab;
        tagja[v.sor] = g;
        break;
      }
    }
    // Lay the groups out: each group's first row, then the rows that joined
    // it, in row order.
    std::vector<std::uint32_t> hely(t->csoportok.size());
    std::uint32_t osszes = 0;
    for (std::size_t g = 0; g < t->csoportok.size(); ++g) {
      hely[g] = t->csoportok[g].elso;  // the first row, for a moment
      t->csoportok[g].elso = osszes;
      osszes += t->csoportok[g].darab;
    }
    t->sorrend.resize(osszes);
    for (std::size_t g = 0; g < t->csoportok.size(); ++g) {
      t->sorrend[t->csoportok[g].elso] = hely[g];
      hely[g] = t->csoportok[g].elso + 1;
    }
    for (std::size_t r = 0; r < tagja.size(); ++r)
      if (tagja[r] != kUres) t->sorrend[hely[tagja[r]]++] = static_cast<std::uint32_t>(r);
  }

  if (tervek_.size() <= w) tervek_.resize(w + 1);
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
  for (std::uint64_t i = t.Kezdo(k.hash);; i = t.Kov(i)) {
    const Kapcsolo::Terv::Rekesz& rk = t.rekeszek[i];
    if (rk.sor == kUres) return nullptr;
    if (rk.cimke == cimke) return &rk;
  }
}

}  // namespace

void Kapcsolo::Elore(const Kereses& k, int szakasz) const {
  if (k.terv == nullptr || k.terv->jobbKulcs.empty()) return;
  if (szakasz == 1) {
    __builtin_prefetch(&k.terv->rekeszek[k.terv->Kezdo(k.hash)]);
    return;
  }
  const Terv::Rekesz* rk = Cimkeje(k);
  if (rk != nullptr) jobb_.rows.EloreHol(rk->hol);
}

Kapcsolo::Talalat Kapcsolo::Parok(Ertekek bal, const Kereses& k) {
  if (parok_.empty()) return {nullptr, mind_};
  const Terv& t = *k.terv;
  for (auto [a, b] : t.balEgyenlo)
    if (bal[a] != bal[b]) return {&t, {}};
  if (t.jobbKulcs.empty()) return {&t, t.sorrend};
  const auto cimke = static_cast<std::uint32_t>(k.hash >> 32);
  for (std::uint64_t i = t.Kezdo(k.hash);; i = t.Kov(i)) {
    const Terv::Rekesz& rk = t.rekeszek[i];
    if (rk.sor == kUres) return {&t, {}};
    if (rk.cimke == cimke && UgyanazKulcs(bal, t.balKulcs, JobbSor(t.ElsoSor(rk), rk.hol), t.jobbKulcs))
      return {&t, t.Csoport(rk)};
  }
}

Ertekek Kapcsolo::JobbSor(std::uint32_t j, std::uint64_t hol) {
  if (j != jobbSorSzama_) {
    jobbSor_.clear();
    if (jobb_.rows.Vonalas())
      jobb_.rows.BontHol(hol, jobbSor_);
    else
      jobb_.rows.Bont(j, jobbSor_);
    jobbSorSzama_ = j;
  }
  return jobbSor_;
}

Ertekek Kapcsolo::JobbSor(std::uint32_t j) {
  if (j != jobbSorSzama_) {
    jobbSor_.clear();
    jobb_.rows.Bont(j, jobbSor_);
    jobbSorSzama_ = j;
  }
  return jobbSor_;
}

Ertekek Kapcsolo::Osszerak(const Terv* terv, Ertekek bal, std::uint32_t j, std::vector<std::string_view>& tar) {
  Ertekek jobb = JobbSor(j);
  if (tar.size() < bal.size() + jobb.size()) tar.resize(bal.size() + jobb.size());
  std::string_view* ki = tar.data();
  if (terv == nullptr || bal.size() > terv->w) {
    // No pair reaches past the left row: nothing of the right row goes.
    if (terv == nullptr) {
      ki = std::copy(bal.begin(), bal.end(), ki);
    } else {
      for (std::uint32_t p : terv->balMarad) *ki++ = bal[p];
      ki = std::copy(bal.begin() + static_cast<std::ptrdiff_t>(terv->w), bal.end(), ki);
    }
    ki = std::copy(jobb.begin(), jobb.end(), ki);
  } else {
    for (std::uint32_t p : terv->balMarad) *ki++ = bal[p];
    const std::size_t m = terv->jobbTorolt.size();
    for (std::size_t q = 0; q < jobb.size(); ++q)
      if (q >= m || !terv->jobbTorolt[q]) *ki++ = jobb[q];
  }
  return {tar.data(), static_cast<std::size_t>(ki - tar.data())};
}
