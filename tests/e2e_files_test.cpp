// End to end, where the platform shows: file names in any script, line ends
// in the output file and in the messages, bytes that text mode would change,
// output files that replace, refuse or pass through. The real binary runs on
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

#include "futtato.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kSorveg = "\r\n";
constexpr const char* kSemmi = "NUL";  // the null device, by its Windows name
#else
constexpr const char* kSorveg = "\n";
constexpr const char* kSemmi = "/dev/null";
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

std::string Olvas(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Ir(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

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
  bool utanaSorvegek = true;       // the files after the run hold "\n" for our line end
  const char* irasvedett = nullptr;  // a file made read-only before the run
};

void PrintTo(const Eset& e, std::ostream* os) { *os << e.mit; }

const std::string kRegi = "old output\n";
const std::string kCtrlZ = "R(a)\n1\x1A" "2\n\x1A\n\njoin(R)\n";

const Eset kEsetek[] = {
    {"hungarian input, japanese output", {{kHu, kRel}}, {"@" + kHu, "@" + kJa}, "", 0,
     {{kHu, kRel}, {kJa, kKi}}},
    {"japanese input, hungarian output", {{kJa, kRel}}, {"@" + kJa, "@" + kHu}, "", 0,
     {{kJa, kRel}, {kHu, kKi}}},
    {"names with blanks and accents in a folder of the same",
     {{"\xC3\xBAj mappa/", ""}, {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRel}},
     {"@\xC3\xBAj mappa/be \xC3\xA9s ki.txt", "@\xC3\xBAj mappa/" + kJa}, "", 0,
     {{"\xC3\xBAj mappa/", ""}, {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRel}, {"\xC3\xBAj mappa/" + kJa, kKi}}},
    {"output replaces an existing file", {{"in", kRel}, {"out", kRegi + kRegi + kRegi}}, {"@in", "@out"}, "",
     0, {{"in", kRel}, {"out", kKi}}},
    {"output is the input", {{"in", kRel}}, {"@in", "@in"}, "", 0, {{"in", kKi}}},
    {"crlf input gives our line ends",
     {{"in", "R(a)\r\n1\r\n\r\njoin(R)\r\n"}}, {"@in", "@out"}, "", 0,
     {{"in", "R(a)\r\n1\r\n\r\njoin(R)\r\n"}, {"out", Sorvegek("R(a)\n1\n\njoin(R)\n\nresult(a)\n1\n")}}, false},
    {"ctrl-z is an ordinary byte", {{"in", kCtrlZ}}, {"@in", "@out"}, "", 0,
     {{"in", kCtrlZ}, {"out", kCtrlZ + "\nresult(a)\n1\x1A" "2\n\x1A\n"}}},
    {"null device as output", {{"in", kRel}}, {"@in", kSemmi}, "", 0, {{"in", kRel}}},
    {"no arguments", {}, {}, "Hibas parameterszam!\n", 1, {}},
    {"one argument", {{"in", kRel}}, {"@in"}, "Hibas parameterszam!\n", 1, {{"in", kRel}}},
    {"three arguments", {{"in", kRel}}, {"@in", "@out", "@more"}, "Hibas parameterszam!\n", 1, {{"in", kRel}}},
    {"missing input", {}, {"@" + kHu, "@out"}, "Input error!\n", 1, {}},
    {"input is a folder", {{"d/", ""}}, {"@d", "@out"}, "Input error!\n", 1, {{"d/", ""}}},
    {"output in a missing folder", {{"in", kRel}}, {"@in", "@missing/" + kJa}, "File creating error!\n", 1,
     {{"in", kRel}}},
    {"output is a folder", {{"in", kRel}, {"d/", ""}}, {"@in", "@d"}, "File creating error!\n", 1,
     {{"in", kRel}, {"d/", ""}}},
#ifdef _WIN32
    // On POSIX, root writes read-only files anyway; the writer's tests cover
    // protection there.
    {"read-only output is refused and kept", {{"in", kRel}, {"out", kRegi}}, {"@in", "@out"},
     "File creating error!\n", 1, {{"in", kRel}, {"out", kRegi}}, true, "out"},
    {"read-only input is read", {{"in", kRel}}, {"@in", "@out"}, "", 0, {{"in", kRel}, {"out", kKi}}, true,
     "in"},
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
  if (e.irasvedett) {
    fs::permissions(dir_ / e.irasvedett, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  std::vector<std::string> argv{RELJOIN_EXE};
  for (const auto& a : e.args) argv.push_back(a.front() == '@' ? Utf8(dir_ / Ut(a.substr(1))) : a);

  const Futas f = Futtat(argv);

  ASSERT_TRUE(f.elindult);
  EXPECT_EQ(f.kimenet, Sorvegek(e.vartKimenet));
  EXPECT_EQ(f.allapot, e.vartAllapot);
  // Inputs keep their bytes; outputs hold our line ends.
  Tartalom vart;
  for (const auto& [nev, bajtok] : e.utana) {
    const bool bemenet = e.elotte.count(nev) && e.elotte.at(nev) == bajtok;
    vart[nev] = bemenet || !e.utanaSorvegek ? bajtok : Sorvegek(bajtok);
  }
  EXPECT_EQ(Leltar(dir_), vart);
}

INSTANTIATE_TEST_SUITE_P(Table, Fajlok, testing::ValuesIn(kEsetek));

}  // namespace
