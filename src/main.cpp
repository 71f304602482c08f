// reljoin IN OUT: joins the relations that the join lines of IN list, from
// left to right, and writes OUT: a copy of IN, one empty line, and the joined
// relation under the name result.
#include <cstdio>
#include <new>
#include <stdexcept>

#include "relaciok.h"

namespace {

int Uzenet(const char* szoveg) {
  std::fputs(szoveg, stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Uzenet("Hibas parameterszam!\n");
  try {
    Relacio adatbazis;
    if (!adatbazis.Feltolt(argv[1])) return Uzenet("Input error!\n");
    // The joined rows go straight to the file as they are produced.
    Lanc eredmeny = adatbazis.Lancol();
    if (!Fileba(*adatbazis.forras, argv[2], eredmeny)) return Uzenet("File creating error!\n");
  } catch (const std::bad_alloc&) {
    return Uzenet("Not enough memory!\n");
  } catch (const std::length_error&) {
    return Uzenet("Not enough memory!\n");
  }
  return 0;
}
