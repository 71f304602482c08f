// Relations, the database of one run, and the stages that fill, join and
// write them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform.h"

class Kapcsolo;

// The values of a row as views, as the joins and the writer work with them.
using Ertekek = std::span<const std::string_view>;

// The string without its leading and trailing blanks; a string of blanks only
// comes back as it is.
inline std::string_view CutWS(std::string_view s) {
  std::size_t eleje = 0, vege = s.size();
  while (eleje < vege && s[eleje] == ' ') ++eleje;
  if (eleje == vege) return s;
  while (s[vege - 1] == ' ') --vege;
  return s.substr(eleje, vege - eleje);
}

// The rows of one relation. A loaded relation keeps each row as the position
// of its tuple line in the relation file's bytes and cuts the values out when
// they are read, which costs a few bytes a row. Rows built or changed here
// are held flat instead: the values of all rows in one array, each a view of
// bytes that the rows keep alive. The bytes behind a view never change, so
// copies behave as deep copies.
class Sorok {
 public:
  // One row: its values, each cut at the commas of its line and trimmed (a
  // comma ends a value; what follows the last comma is a value only when it
  // is not empty), or taken from the flat array.
  class Sor {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using reference = std::string_view;
      using pointer = void;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::forward_iterator_tag;

      iterator() = default;
      explicit iterator(const std::string_view* v) : v_(v), sik_(true) {}
      iterator(const char* p, const char* e) : p_(p), e_(e) { Vesszo(); }

      std::string_view operator*() const {
        return sik_ ? *v_ : CutWS({p_, static_cast<std::size_t>(c_ - p_)});
      }
      iterator& operator++() {
        if (sik_) {
          ++v_;
        } else {
          p_ = c_ == e_ ? e_ : c_ + 1;
          Vesszo();
        }
        return *this;
      }
      iterator operator++(int) {
        iterator r = *this;
        ++*this;
        return r;
      }
      bool operator==(const iterator& o) const { return sik_ ? v_ == o.v_ : p_ == o.p_; }

     private:
      void Vesszo() {
        if (p_ == e_) return;
        const void* c = std::memchr(p_, ',', static_cast<std::size_t>(e_ - p_));
        c_ = c ? static_cast<const char*>(c) : e_;
      }
      const std::string_view* v_ = nullptr;
      const char* p_ = nullptr;
      const char* e_ = nullptr;
      const char* c_ = nullptr;
      bool sik_ = false;
    };

    explicit Sor(Ertekek e) : v_(e.data()), n_(e.size()), sik_(true) {}
    explicit Sor(std::string_view vonal) : p_(vonal.data()), n_(vonal.size()) {}

    iterator begin() const { return sik_ ? iterator(v_) : iterator(p_, p_ + n_); }
    iterator end() const { return sik_ ? iterator(v_ + n_) : iterator(p_ + n_, p_ + n_); }
    std::size_t size() const {
      if (sik_) return n_;
      std::size_t n = 0;
      for (auto it = begin(); it != end(); ++it) ++n;
      return n;
    }
    std::string_view operator[](std::size_t k) const {
      if (sik_) return v_[k];
      auto it = begin();
      while (k-- > 0) ++it;
      return *it;
    }
    // Appends the values to `ki`.
    void Bont(std::vector<std::string_view>& ki) const {
      if (sik_)
        ki.insert(ki.end(), v_, v_ + n_);
      else
        for (auto it = begin(); it != end(); ++it) ki.push_back(*it);
    }

   private:
    const std::string_view* v_ = nullptr;
    const char* p_ = nullptr;
    std::size_t n_ = 0;
    bool sik_ = false;
  };

  std::size_t size() const { return vonalas_ ? vonalak_.size() : kezdet_.size() - 1; }
  bool empty() const { return size() == 0; }
  Sor operator[](std::size_t i) const {
    if (!vonalas_) return Sor(Ertekek(ertekek_.data() + kezdet_[i], kezdet_[i + 1] - kezdet_[i]));
    // The line runs to its line feed, or to the end of the file; a carriage
    // return before the line feed belongs to the line end.
    const std::uint64_t hol = Hol(i);
    const char* p = alap_.data() + hol;
    const std::size_t marad = alap_.size() - hol;
    const void* lf = std::memchr(p, '\n', marad);
    std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : marad;
    if (lf && n > 0 && p[n - 1] == '\r') --n;
    return Sor(std::string_view(p, n));
  }

  // Rows held as lines: where row i's line starts (0 for flat rows), and its
  // values cut from the line that starts at `hol`.
  bool Vonalas() const { return vonalas_; }
  std::uint64_t Hol(std::size_t i) const {
    if (!vonalas_) return 0;
    if (felso_.empty()) return vonalak_[i];
    const auto felso = static_cast<std::uint64_t>(std::upper_bound(felso_.begin(), felso_.end(), i) - felso_.begin());
    return felso << 32 | vonalak_[i];
  }
  void BontHol(std::uint64_t hol, std::vector<std::string_view>& ki) const;
  void EloreHol(std::uint64_t hol) const {
    if (vonalas_) __builtin_prefetch(alap_.data() + hol);
  }
  // Ask the processor ahead for where row i's line is, and for the line.
  void EloreHely(std::size_t i) const {
    if (vonalas_) __builtin_prefetch(vonalak_.data() + i);
  }
  void EloreSor(std::size_t i) const {
    if (vonalas_) __builtin_prefetch(alap_.data() + Hol(i));
  }
  // Appends the values of row i to `ki`, cutting a stored line in one pass.
  void Bont(std::size_t i, std::vector<std::string_view>& ki) const;

  // Appends a row, copying its values into storage of these rows.
  void push_back(std::initializer_list<std::string_view> sor) { push_back(Ertekek(sor.begin(), sor.size())); }
  void push_back(Ertekek sor);
  void push_back(const std::vector<std::string>& sor);
  // Appends a row of views whose bytes Tart() keeps alive; nothing is copied.
  void Hozzafuz(Ertekek sor) {
    if (vonalas_) Kibont();
    ertekek_.insert(ertekek_.end(), sor.begin(), sor.end());
    kezdet_.push_back(ertekek_.size());
  }
  void Hozzafuz(const Sor& sor) {
    if (vonalas_) Kibont();
    sor.Bont(ertekek_);
    kezdet_.push_back(ertekek_.size());
  }
  // Rows that are tuple lines of `fajl`, which Tart() keeps alive; Vonal()
  // appends the line that starts at byte `hol`.
  void Vonalak(std::string_view fajl) {
    if (!vonalas_ && size() == 0) {
      vonalas_ = true;
      alap_ = fajl;
    }
  }
  void Vonal(std::uint64_t hol) {
    while (felso_.size() < (hol >> 32)) felso_.push_back(vonalak_.size());
    vonalak_.push_back(static_cast<std::uint32_t>(hol));
  }

  // Keeps `tar` alive as long as these rows or a copy of them live.
  void Tart(std::shared_ptr<const void> tar);
  // Keeps alive everything that `masik` keeps alive.
  void TartMind(const Sorok& masik);
  // Replaces one value with a copy of `v`.
  void Beallit(std::size_t sor, std::size_t oszlop, std::string_view v);

  friend bool operator==(const Sorok& a, const Sorok& b);

 private:
  std::string_view Sajat(std::string_view v);
  // Turns rows held as lines into flat rows, before a change.
  void Kibont();

  // The chunk that Sajat() appends to. A copy of the rows starts a chunk of its
  // own, so two copies never write into the same storage.
  struct Fuzet {
    std::shared_ptr<std::string> p;
    Fuzet() = default;
    Fuzet(const Fuzet&) {}
    Fuzet& operator=(const Fuzet&) {
      p.reset();
      return *this;
    }
    Fuzet(Fuzet&&) = default;
    Fuzet& operator=(Fuzet&&) = default;
  };

  bool vonalas_ = false;
  std::string_view alap_;
  // Where each line starts, in four bytes a row: the lower half of the
  // position, and in felso_ the first row whose position passes each further
  // 4 GiB of the file (positions only grow from row to row).
  platform::NagyVektor<std::uint32_t> vonalak_;
  std::vector<std::size_t> felso_;
  std::vector<std::string_view> ertekek_;
  std::vector<std::size_t> kezdet_{0};
  std::vector<std::shared_ptr<const void>> tarak_;
  Fuzet fuzet_;
};

// One relation: its name, its rows and its column names.
struct egyrel {
  std::string name;
  Sorok rows;
  std::vector<std::string> columns;
};

// The join chain resolved against a database: the columns of the joined
// relation, and a walk that produces its rows one at a time, in order,
// without holding them all. It refers to the database's relations, which
// must outlive it.
class Lanc {
 public:
  Lanc();
  Lanc(Lanc&&) noexcept;
  Lanc& operator=(Lanc&&) noexcept;
  ~Lanc();

  const std::string& name() const { return nev_; }
  const std::vector<std::string>& columns() const { return oszlopok_; }

  template <class F>
  void Bejar(F&& f) {
    BejarVelunk(
        [](void* ctx, Ertekek sor) { (*static_cast<std::remove_reference_t<F>*>(ctx))(sor); },
        &f);
  }
  // The rows of the walk, held as a relation of their own.
  egyrel Gyujt();

 private:
  friend struct Relacio;
  void BejarVelunk(void (*f)(void*, Ertekek), void* ctx);

  std::string nev_;
  std::vector<std::string> oszlopok_;
  const egyrel* kezdo_ = nullptr;
  std::vector<std::unique_ptr<Kapcsolo>> lepesek_;
};

// The database of one run.
struct Relacio {
  std::vector<egyrel> relations;
  std::vector<std::string> joinList;
  // The relation file's bytes as read; loaded names and values refer into it.
  std::shared_ptr<const std::string> forras;

  // Reads the relation file once and loads it. False when it cannot be opened
  // or read to its end; nothing is loaded then.
  bool Feltolt(const char* path);
  // Loads relations and join lines from the bytes of a relation file.
  void Betolt(std::shared_ptr<const std::string> bajtok);

  // The relations that the join list names, joined from left to right.
  egyrel Join() const;
  // The same, as a walk over the rows (for writing them without holding them).
  Lanc Lancol() const;
  // The natural join of two relations.
  egyrel join(const egyrel& left, const egyrel& right) const;
};

// Writes the output file: the copy of the relation file's bytes, one added
// empty line, and the joined relation under the name result. The file at
// `kimenet` is replaced only when all of it was written; false otherwise.
bool Fileba(std::string_view forras, const char* kimenet, const egyrel& eredmeny);
bool Fileba(std::string_view forras, const char* kimenet, Lanc& eredmeny);
