#include "futtat.h"

#include <new>
#include <stdexcept>

#include "relaciok.h"

namespace {

int Uzenet(std::FILE* uzenetek, const char* szoveg) {
  std::fputs(szoveg, uzenetek);
  std::fflush(uzenetek);
  return 1;
}

}  // namespace

int Futtat(int argc, const char* const* argv, std::FILE* uzenetek) {
  if (argc != 3) return Uzenet(uzenetek, "Hibas parameterszam!\n");
  try {
    Relacio adatbazis;
    if (!adatbazis.Feltolt(argv[1])) return Uzenet(uzenetek, "Input error!\n");
    // The joined rows go straight to the file as they are produced.
    Lanc eredmeny = adatbazis.Lancol();
    if (!Fileba(*adatbazis.forras, argv[2], eredmeny)) return Uzenet(uzenetek, "File creating error!\n");
  } catch (const std::bad_alloc&) {
    return Uzenet(uzenetek, "Not enough memory!\n");
  } catch (const std::length_error&) {
    return Uzenet(uzenetek, "Not enough memory!\n");
  }
  return 0;
}
