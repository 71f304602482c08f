// The output file: the copy of the relation file, one added empty line, and
// the joined relation under the name result.
#include <cstring>
#include <string_view>
#include <vector>

#include "platform.h"
#include "relaciok.h"

namespace {

// Writes through one large buffer, so that the file gets few, big writes.
class Iro {
 public:
  explicit Iro(platform::Kimenet& ki) : ki_(ki), puffer_(kMeret) {}

  void Ir(std::string_view s) {
    if (s.size() > puffer_.size() - hossz_) {
      Urit();
      if (s.size() >= puffer_.size()) {
        jo_ = jo_ && ki_.Ir(s.data(), s.size());
        return;
      }
    }
    std::memcpy(puffer_.data() + hossz_, s.data(), s.size());
    hossz_ += s.size();
  }

  void Sorveg() { Ir(platform::sorveg); }
  // False once a write has failed: nothing more reaches the file.
  bool Jo() const { return jo_; }

  // The copy: each line of the relation file and a line end of ours, then
  // the added empty line.
  void Masol(std::string_view forras) {
    if (platform::sorveg == "\n" && forras.find("\r\n") == std::string_view::npos) {
      // Every line already ends as we would end it: the bytes go as they are.
      Ir(forras);
      if (!forras.empty() && forras.back() != '\n') Sorveg();
    } else {
      std::size_t hol = 0;
      while (hol < forras.size()) {
        std::size_t lf = forras.find('\n', hol);
        std::size_t vege = lf == std::string_view::npos ? forras.size() : lf;
        std::size_t hossz = vege - hol;
        if (lf != std::string_view::npos && hossz > 0 && forras[vege - 1] == '\r') --hossz;
        Ir(forras.substr(hol, hossz));
        Sorveg();
        hol = vege + 1;
      }
    }
    Sorveg();
  }

  void Fej(const std::vector<std::string>& oszlopok) {
    Ir("result(");
    for (std::size_t i = 0; i < oszlopok.size(); ++i) {
      if (i > 0) Ir(", ");
      Ir(oszlopok[i]);
    }
    Ir(")");
    Sorveg();
  }

  void Sor(Ertekek sor) {
    // A row without values leaves no line at all.
    if (sor.empty()) return;
    std::size_t hossz = sor.size() - 1 + platform::sorveg.size();
    for (std::string_view v : sor) hossz += v.size();
    if (hossz <= puffer_.size() - hossz_) {
      // The whole line fits in the buffer: copy without further checks.
      char* p = puffer_.data() + hossz_;
      for (std::size_t i = 0; i < sor.size(); ++i) {
        if (i > 0) *p++ = ',';
        std::memcpy(p, sor[i].data(), sor[i].size());
        p += sor[i].size();
      }
      std::memcpy(p, platform::sorveg.data(), platform::sorveg.size());
      hossz_ += hossz;
      return;
    }
    for (std::size_t i = 0; i < sor.size(); ++i) {
      if (i > 0) Ir(",");
      Ir(sor[i]);
    }
    Sorveg();
  }

  // Puts the file in place only when every byte was written; otherwise the
  // Kimenet removes the temporary file as it goes.
  bool Lezar() {
    Urit();
    return jo_ && ki_.Lezar();
  }

 private:
  static constexpr std::size_t kMeret = std::size_t{1} << 20;

  void Urit() {
    if (hossz_ > 0) jo_ = jo_ && ki_.Ir(puffer_.data(), hossz_);
    hossz_ = 0;
  }

  platform::Kimenet& ki_;
  std::vector<char> puffer_;
  std::size_t hossz_ = 0;
  bool jo_ = true;
};

// Ends the walk over the joined rows once the file cannot take them (a full
// disk), instead of producing the rest of a result that is never written.
struct Abbahagy {};

template <class Bejaro>
bool Kiir(std::string_view forras, const char* kimenet, const std::vector<std::string>& oszlopok,
          Bejaro&& sorok) {
  platform::Kimenet ki;
  if (!ki.Nyit(kimenet)) return false;
  Iro iro(ki);
  iro.Masol(forras);
  iro.Fej(oszlopok);
  try {
    sorok([&iro](Ertekek sor) {
      iro.Sor(sor);
      if (!iro.Jo()) throw Abbahagy{};
    });
  } catch (const Abbahagy&) {
    return false;  // the Kimenet removes its temporary file
  }
  return iro.Lezar();
}

}  // namespace

bool Fileba(std::string_view forras, const char* kimenet, const egyrel& eredmeny) {
  return Kiir(forras, kimenet, eredmeny.columns, [&eredmeny](auto&& f) {
    std::vector<std::string_view> sor;
    for (std::size_t i = 0; i < eredmeny.rows.size(); ++i) {
      sor.clear();
      eredmeny.rows.Bont(i, sor);
      f(sor);
    }
  });
}

bool Fileba(std::string_view forras, const char* kimenet, Lanc& eredmeny) {
  return Kiir(forras, kimenet, eredmeny.columns(), [&eredmeny](auto&& f) { eredmeny.Bejar(f); });
}
