// Relations, the database of one run, and the stages that fill, join and
// write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class Kapcsolo;

// The rows of one relation, stored flat: the values of all rows in one array,
// each value a view of bytes that the rows keep alive (the relation file's
// bytes for a loaded relation, storage of their own for values set by hand).
// The bytes behind a view are never changed, so copies behave as deep copies.
class Sorok {
 public:
  using Sor = std::span<const std::string_view>;

  std::size_t size() const { return kezdet_.size() - 1; }
  bool empty() const { return size() == 0; }
  Sor operator[](std::size_t i) const {
    return {ertekek_.data() + kezdet_[i], kezdet_[i + 1] - kezdet_[i]};
  }

  // Appends a row, copying its values into storage of these rows.
  void push_back(std::initializer_list<std::string_view> sor) { push_back(Sor(sor.begin(), sor.size())); }
  void push_back(Sor sor);
  void push_back(const std::vector<std::string>& sor);
  // Appends a row of views whose bytes Tart() keeps alive; nothing is copied.
  void Hozzafuz(Sor sor) {
    ertekek_.insert(ertekek_.end(), sor.begin(), sor.end());
    kezdet_.push_back(ertekek_.size());
  }
  // Keeps `tar` alive as long as these rows or a copy of them live.
  void Tart(std::shared_ptr<const void> tar);
  // Keeps alive everything that `masik` keeps alive.
  void TartMind(const Sorok& masik);
  // Replaces one value with a copy of `v`.
  void Beallit(std::size_t sor, std::size_t oszlop, std::string_view v);
  void Foglal(std::size_t sorok, std::size_t ertekek) {
    kezdet_.reserve(sorok + 1);
    ertekek_.reserve(ertekek);
  }

  friend bool operator==(const Sorok& a, const Sorok& b) {
    return a.kezdet_ == b.kezdet_ && a.ertekek_ == b.ertekek_;
  }

 private:
  std::string_view Sajat(std::string_view v);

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
        [](void* ctx, Sorok::Sor sor) { (*static_cast<std::remove_reference_t<F>*>(ctx))(sor); },
        &f);
  }
  // The rows of the walk, held as a relation of their own.
  egyrel Gyujt();

 private:
  friend struct Relacio;
  void BejarVelunk(void (*f)(void*, Sorok::Sor), void* ctx);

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

// The string without its leading and trailing blanks; a string of blanks only
// comes back as it is.
std::string_view CutWS(std::string_view s);

// Writes the output file: the copy of the relation file's bytes, one added
// empty line, and the joined relation under the name result. The file at
// `kimenet` is replaced only when all of it was written; false otherwise.
bool Fileba(std::string_view forras, const char* kimenet, const egyrel& eredmeny);
bool Fileba(std::string_view forras, const char* kimenet, Lanc& eredmeny);
