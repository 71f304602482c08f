// End to end with file names in any script, for both arguments: on Windows
// they reach the program as UTF-16 and the files are opened by their wide
// names, on POSIX they are the names' UTF-8 bytes. The real binary runs on
// real files in a fresh folder; the test compares standard output, the exit
// status and every file the folder holds afterwards, byte for byte.
//
// Expected texts are written with "\n"; each becomes the platform's line end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fajl_util.h"
#include "futtato.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kSorveg = "\r\n";
#else
constexpr const char* kSorveg = "\n";
#endif

std::string Sorvegek(const std::string& s) {
  std::string ki;
  for (char c : s) {
    if (c == '\n')
      ki += kSorveg;
    else
      ki += c;
  }
  return ki;
}

std::string Utf8(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path Ut(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }


// The folder's content, subfolders included: file name -> bytes; a folder
// shows as "name/". Names are relative, with "/" between folders.
using Tartalom = std::map<std::string, std::string>;

Tartalom Leltar(const fs::path& dir) {
  Tartalom t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::u8string u = e.path().lexically_relative(dir).generic_u8string();
    const std::string nev(u.begin(), u.end());
    if (e.is_directory())
      t[nev + "/"] = "";
    else
      t[nev] = Olvas(e.path());
  }
  return t;
}

const std::string kRel = "R(a, b)\n1, x\n2, y\n\nS(b, c)\nx, p\ny, q\n\njoin(R, S)\n";
// The output file for kRel, with "\n" line ends.
const std::string kKi = kRel + "\nresult(a, b, c)\n1,x,p\n2,y,q\n";

const std::string kHu = "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.txt";
const std::string kJa = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";

struct Eset {
  const char* mit;
  Tartalom elotte;                 // files ("name/" for a folder) made before the run
  std::vector<std::string> args;   // "@name": that name in the folder, as a full path
  std::string vartKimenet;         // standard output, "\n" line ends
  int vartAllapot;
  Tartalom utana;                  // the whole folder after the run
  std::string irasvedett = {};     // a file made read-only before the run; empty: none
};

void PrintTo(const Eset& e, std::ostream* os) { *os << e.mit; }

const Eset kEsetek[] = {
    {"hungarian input, japanese output", {{kHu, kRel}}, {"@" + kHu, "@" + kJa}, "", 0,
     {{kHu, kRel}, {kJa, kKi}}},
    {"japanese input, hungarian output", {{kJa, kRel}}, {"@" + kJa, "@" + kHu}, "", 0,
     {{kJa, kRel}, {kHu, kKi}}},
    {"names with blanks and accents in a folder of the same",
     {{"\xC3\xBAj mappa/", ""}, {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRel}},
     {"@\xC3\xBAj mappa/be \xC3\xA9s ki.txt", "@\xC3\xBAj mappa/" + kJa}, "", 0,
     {{"\xC3\xBAj mappa/", ""}, {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRel}, {"\xC3\xBAj mappa/" + kJa, kKi}}},
    {"an existing file under a japanese name is replaced", {{kHu, kRel}, {kJa, "old output\n"}},
     {"@" + kHu, "@" + kJa}, "", 0, {{kHu, kRel}, {kJa, kKi}}},
    {"output is the input, under a hungarian name", {{kHu, kRel}}, {"@" + kHu, "@" + kHu}, "", 0, {{kHu, kKi}}},
    {"missing input under a japanese name", {}, {"@" + kJa, "@" + kHu}, "Input error!\n", 1, {}},
    {"output in a missing folder with a hungarian name", {{kJa, kRel}}, {"@" + kJa, "@" + kHu + "/" + kJa},
     "File creating error!\n", 1, {{kJa, kRel}}},
#ifdef _WIN32
    // Windows: the read-only attribute keeps a file from being written, not
    // from being read.
    {"read-only input is read", {{kHu, kRel}}, {"@" + kHu, "@" + kJa}, "", 0, {{kHu, kRel}, {kJa, kKi}}, kHu},
    {"read-only output is refused and kept", {{kHu, kRel}, {kJa, "old output\n"}}, {"@" + kHu, "@" + kJa},
     "File creating error!\n", 1, {{kHu, kRel}, {kJa, "old output\n"}}, kJa},
#endif
};

class Fajlok : public testing::TestWithParam<Eset> {
 protected:
  void SetUp() override {
    std::string nev = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : nev)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("reljoin_e2e_files_" + nev);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_P(Fajlok, OutputStdoutAndStatus) {
  const Eset& e = GetParam();
  for (const auto& [nev, bajtok] : e.elotte) {
    if (nev.back() == '/')
      fs::create_directories(dir_ / Ut(nev));
    else
      Ir(dir_ / Ut(nev), bajtok);
  }
  if (!e.irasvedett.empty()) {
    fs::permissions(dir_ / Ut(e.irasvedett), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  std::vector<std::string> argv{RELJOIN_EXE};
  for (const auto& a : e.args) argv.push_back(a.front() == '@' ? Utf8(dir_ / Ut(a.substr(1))) : a);

  const Futas f = Futtat(argv);

  ASSERT_TRUE(f.elindult) << "error " << f.hiba;
  EXPECT_EQ(f.kimenet, Sorvegek(e.vartKimenet));
  EXPECT_EQ(f.allapot, e.vartAllapot);
  // Files as they were keep their bytes; written ones hold our line ends.
  Tartalom vart;
  for (const auto& [nev, bajtok] : e.utana) {
    const bool regi = e.elotte.count(nev) && e.elotte.at(nev) == bajtok;
    vart[nev] = regi ? bajtok : Sorvegek(bajtok);
  }
  EXPECT_EQ(Leltar(dir_), vart);
}

INSTANTIATE_TEST_SUITE_P(Table, Fajlok, testing::ValuesIn(kEsetek));

}  // namespace
