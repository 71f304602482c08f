// reljoin IN OUT: joins the relations that the join lines of IN list, from
// left to right, and writes OUT: a copy of IN, one empty line, and the joined
// relation under the name result.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"
#include "relaciok.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// A message on standard output, as one line with the platform's line end.
int Uzenet(std::string_view szoveg) {
  std::fwrite(szoveg.data(), 1, szoveg.size(), stdout);
  std::fwrite(platform::sorveg.data(), 1, platform::sorveg.size(), stdout);
  std::fflush(stdout);
  return 1;
}

// The run sequence; the arguments are UTF-8 (on POSIX: the bytes as given).
int Futtat(int argc, const char* const* argv) {
  if (argc != 3) return Uzenet("Hibas parameterszam!");
  try {
    Relacio adatbazis;
    if (!adatbazis.Feltolt(argv[1])) return Uzenet("Input error!");
    // The joined rows go straight to the file as they are produced.
    Lanc eredmeny = adatbazis.Lancol();
    if (!Fileba(*adatbazis.forras, argv[2], eredmeny)) return Uzenet("File creating error!");
  } catch (const std::bad_alloc&) {
    return Uzenet("Not enough memory!");
  } catch (const std::length_error&) {
    return Uzenet("Not enough memory!");
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16, so that file names in any script reach the
// program whatever the ANSI code page is; standard output in binary, so that
// its line ends are exactly platform::sorveg.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> utf8;
  std::vector<const char*> args;
  try {
    for (int i = 0; i < argc; ++i) utf8.push_back(platform::Utf8(argv[i]));
    for (const auto& a : utf8) args.push_back(a.c_str());
  } catch (const std::bad_alloc&) {
    return Uzenet("Not enough memory!");
  }
  return Futtat(argc, args.data());
}
#else
int main(int argc, char** argv) { return Futtat(argc, argv); }
#endif
