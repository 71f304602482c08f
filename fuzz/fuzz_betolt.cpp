// Any bytes as a relation file: load them, join the listed relations and write
// the output file as the program does, streaming the joined rows. Nothing may
// crash, leak or read out of bounds, and the file must hold exactly the copy of
// the bytes and the collected joined relation, formatted here on their own.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relaciok.h"
#include "vart_kimenet.h"

namespace fs = std::filesystem;

namespace {

// Files go to a memory-backed folder where there is one: an fsync there costs nothing.
const fs::path& Mappa() {
  static const fs::path mappa = [] {
    fs::path alap = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path m = alap / ("reljoin_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(m);
    std::atexit([] { std::error_code hiba; fs::remove_all(Mappa(), hiba); });
    return m;
  }();
  return mappa;
}

std::string Olvas(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An upper bound of the joined rows: the product of the listed relations' row
// counts. Inputs whose join is legitimately huge are passed over.
bool Kicsi(const Relacio& db) {
  std::unordered_map<std::string_view, std::size_t> sorok;
  for (const egyrel& r : db.relations) sorok.emplace(r.name, r.rows.size());
  double szorzat = 1;
  for (const std::string& nev : db.joinList) {
    auto it = sorok.find(nev);
    if (it != sorok.end()) szorzat *= static_cast<double>(it->second);
  }
  return szorzat <= 20000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* adat, std::size_t meret) {
  Relacio db;
  db.Betolt(std::make_shared<const std::string>(reinterpret_cast<const char*>(adat), meret));
  if (!Kicsi(db)) return 0;
  const fs::path ki = Mappa() / "out.txt";
  Lanc lanc = db.Lancol();
  if (!Fileba(*db.forras, ki.c_str(), lanc)) std::abort();
  if (Olvas(ki) != VartKimenet(*db.forras, db.Join())) std::abort();
  return 0;
}
