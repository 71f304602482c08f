/*
 * Loads the relation file, chains its join and streams the rows to the output file, turning each
 * failure it handles into one message line and exit status 1.
 */
#include "futtat.h"

#include <new>
#include <stdexcept>

#include "platform.h"
#include "relaciok.h"

// Always returns 1, so a caller can report and fail in a single return statement.
int Uzenet(std::FILE* uzenetek, std::string_view szoveg) {
  std::fwrite(szoveg.data(), 1, szoveg.size(), uzenetek);
  std::fwrite(platform::sorveg.data(), 1, platform::sorveg.size(), uzenetek);
  std::fflush(uzenetek);
  return 1;
}

int Futtat(int argc, const char* const* argv, std::FILE* uzenetek) {
  if (argc != 3) return Uzenet(uzenetek, "Hibas parameterszam!");
  try {
    Relacio adatbazis;
    if (!adatbazis.Feltolt(argv[1])) return Uzenet(uzenetek, "Input error!");
    // The joined rows go straight to the file as they are produced.
    Lanc eredmeny = adatbazis.Lancol();
    // The join runs inside this call, so running out of memory midway through the rows still
    // reaches the handlers below.
    if (!Fileba(*adatbazis.forras, argv[2], eredmeny)) return Uzenet(uzenetek, "File creating error!");
  } catch (const std::bad_alloc&) {
    return Uzenet(uzenetek, "Not enough memory!");
  } catch (const std::length_error&) {
    // Containers throw this when asked to exceed their maximum size, as does a join step whose
    // column count passes the 32-bit limit.
    return Uzenet(uzenetek, "Not enough memory!");
  }
  return 0;
}
