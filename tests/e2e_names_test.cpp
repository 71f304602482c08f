// End to end with file names in any script, for both arguments: on Windows
// they reach the program as UTF-16 and the files are opened by their wide
// names, on POSIX they are the names' UTF-8 bytes. The real binary runs on
// real files in a fresh folder; the test compares standard output, the exit
// status and every file the folder holds afterwards, byte for byte.
//
// Expected texts are written with "\n"; each becomes the platform's line end.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// The folder's content, subfolders included: file name -> bytes; a folder
// shows as "name/". Names are relative, with "/" between folders.
using FolderFiles = std::map<std::string, std::string>;

FolderFiles FolderContent(const fs::path& dir) {
  FolderFiles t;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::u8string u = e.path().lexically_relative(dir).generic_u8string();
    const std::string name(u.begin(), u.end());
    if (e.is_directory())
      t[name + "/"] = "";
    else
      t[name] = ReadBytes(e.path());
  }
  return t;
}

std::set<std::string> NamesOf(const FolderFiles& files) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  return names;
}

const std::string kRelations = "R(a, b)\n1, x\n2, y\n\nS(b, c)\nx, p\ny, q\n\njoin(R, S)\n";
// The output file for kRelations, with "\n" line ends.
const std::string kOutput = kRelations + "\nresult(a, b, c)\n1,x,p\n2,y,q\n";

const std::string kHungarian =
    "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6rf\xC3\xBAr\xC3\xB3g\xC3\xA9p.txt";
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt";

struct NamesCase {
  const char* what;
  FolderFiles before;             // files ("name/" for a folder) made before the run
  std::vector<std::string> args;  // "@name": that name in the folder, as a full path
  std::string expectedStdout;     // standard output, "\n" line ends
  int expectedStatus;
  FolderFiles after;          // the whole folder after the run
  std::string readOnly = {};  // a file made read-only before the run; empty: none
};

void PrintTo(const NamesCase& e, std::ostream* os) { *os << e.what; }

const NamesCase kCases[] = {
    {"hungarian input, japanese output",
     {{kHungarian, kRelations}},
     {"@" + kHungarian, "@" + kJapanese},
     "",
     0,
     {{kHungarian, kRelations}, {kJapanese, kOutput}}},
    {"japanese input, hungarian output",
     {{kJapanese, kRelations}},
     {"@" + kJapanese, "@" + kHungarian},
     "",
     0,
     {{kJapanese, kRelations}, {kHungarian, kOutput}}},
    {"names with blanks and accents in a folder of the same",
     {{"\xC3\xBAj mappa/", ""}, {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRelations}},
     {"@\xC3\xBAj mappa/be \xC3\xA9s ki.txt", "@\xC3\xBAj mappa/" + kJapanese},
     "",
     0,
     {{"\xC3\xBAj mappa/", ""},
      {"\xC3\xBAj mappa/be \xC3\xA9s ki.txt", kRelations},
      {"\xC3\xBAj mappa/" + kJapanese, kOutput}}},
    {"an existing file under a japanese name is replaced",
     {{kHungarian, kRelations}, {kJapanese, "old output\n"}},
     {"@" + kHungarian, "@" + kJapanese},
     "",
     0,
     {{kHungarian, kRelations}, {kJapanese, kOutput}}},
    {"output is the input, under a hungarian name",
     {{kHungarian, kRelations}},
     {"@" + kHungarian, "@" + kHungarian},
     "",
     0,
     {{kHungarian, kOutput}}},
    {"missing input under a japanese name", {}, {"@" + kJapanese, "@" + kHungarian}, "Input error!\n", 1, {}},
    {"output in a missing folder with a hungarian name",
     {{kJapanese, kRelations}},
     {"@" + kJapanese, "@" + kHungarian + "/" + kJapanese},
     "File creating error!\n",
     1,
     {{kJapanese, kRelations}}},
#ifdef _WIN32
    // Windows: the read-only attribute keeps a file from being written, not
    // from being read.
    {"read-only input is read",
     {{kHungarian, kRelations}},
     {"@" + kHungarian, "@" + kJapanese},
     "",
     0,
     {{kHungarian, kRelations}, {kJapanese, kOutput}},
     kHungarian},
    {"read-only output is refused and kept",
     {{kHungarian, kRelations}, {kJapanese, "old output\n"}},
     {"@" + kHungarian, "@" + kJapanese},
     "File creating error!\n",
     1,
     {{kHungarian, kRelations}, {kJapanese, "old output\n"}},
     kJapanese},
#endif
};

class ScriptNames : public testing::TestWithParam<NamesCase> {
 protected:
  TempDir dir_;  // removed with its read-only files too
};

TEST_P(ScriptNames, OutputStdoutAndStatus) {
  const NamesCase& e = GetParam();
  for (const auto& [name, bytes] : e.before) {
    if (name.back() == '/')
      fs::create_directories(dir_ / name);
    else
      WriteBytes(dir_ / name, bytes);
  }
  if (!e.readOnly.empty()) {
    fs::permissions(dir_ / e.readOnly, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  std::vector<std::string> argv{RELJOIN_EXE};
  for (const auto& a : e.args) argv.push_back(a.front() == '@' ? Utf8(dir_ / a.substr(1)) : a);

  const ProgramRun f = RunProgram(argv);

  ASSERT_TRUE(f.started) << "error " << f.startError;
  EXPECT_EQ(FirstDifference(PlatformLineEnds(e.expectedStdout), f.out), "") << "standard output";
  EXPECT_EQ(f.status, e.expectedStatus);
  // Files as they were keep their bytes; written ones hold our line ends.
  FolderFiles expected;
  for (const auto& [name, bytes] : e.after) {
    const bool old = e.before.count(name) && e.before.at(name) == bytes;
    expected[name] = old ? bytes : PlatformLineEnds(bytes);
  }
  const FolderFiles actual = FolderContent(dir_.path());
  EXPECT_EQ(NamesOf(actual), NamesOf(expected));
  for (const auto& [name, bytes] : expected) {
    const auto found = actual.find(name);
    if (found != actual.end()) {
      EXPECT_EQ(FirstDifference(bytes, found->second), "") << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptNames, testing::ValuesIn(kCases));

}  // namespace
