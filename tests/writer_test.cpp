#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fajl_util.h"
#include "platform.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Expected file text written with "\n"; each becomes the platform's line end.
std::string Sorvegek(const std::string& s) {
  std::string ki;
  for (char c : s) {
    if (c == '\n')
      ki += platform::sorveg;
    else
      ki += c;
  }
  return ki;
}


class Writer : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("reljoin_writer_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ki_ = dir_ / "out.txt";
  }
  void TearDown() override {
    platform::HibaBeallit(0, false);
    fs::remove_all(dir_);
  }
  // Only the output file remains in the folder: no temporary file is left.
  void CsakAKimenet(bool vanKimenet) {
    std::vector<std::string> nevek;
    for (const auto& e : fs::directory_iterator(dir_)) nevek.push_back(e.path().filename().string());
    EXPECT_EQ(nevek, vanKimenet ? std::vector<std::string>{"out.txt"} : std::vector<std::string>{});
  }
  fs::path dir_, ki_;
};

struct KiEset {
  const char* mit;
  std::string forras;
  egyrel eredmeny;
  std::string vart;  // with "\n" line ends
};

void PrintTo(const KiEset& e, std::ostream* os) { *os << e.mit; }

class WriterBytes : public Writer, public testing::WithParamInterface<KiEset> {};

TEST_P(WriterBytes, WritesTheWholeFile) {
  const KiEset& e = GetParam();
  ASSERT_TRUE(Fileba(e.forras, Utf8(ki_).c_str(), e.eredmeny));
  EXPECT_EQ(Olvas(ki_), Sorvegek(e.vart));
  CsakAKimenet(true);
}

const egyrel kX = Rel("", {"x"}, {});

INSTANTIATE_TEST_SUITE_P(
    Table, WriterBytes,
    testing::Values(
        KiEset{"last line with a line end", "R(a)\n1\n", kX, "R(a)\n1\n\nresult(x)\n"},
        KiEset{"last line without a line end", "R(a)\n1", kX, "R(a)\n1\n\nresult(x)\n"},
        KiEset{"file ending in an empty line", "R(a)\n1\n\n", kX, "R(a)\n1\n\n\nresult(x)\n"},
        KiEset{"empty file", "", kX, "\nresult(x)\n"},
        KiEset{"lone line feed", "\n", kX, "\n\nresult(x)\n"},
        KiEset{"crlf lines get our line end", "R(a)\r\n1\r\n", kX, "R(a)\n1\n\nresult(x)\n"},
        KiEset{"a lone carriage return is kept", "a\rb\r\r\nc\r", kX, "a\rb\r\nc\r\n\nresult(x)\n"},
        KiEset{"byte order mark is copied", "\xEF\xBB\xBFR(a)\n", kX, "\xEF\xBB\xBFR(a)\n\nresult(x)\n"},
        KiEset{"columns and rows", "",
               Rel("Emp", {"name", "dept"}, {{"ann", "sales"}, {"bob"}, {"c", "d", "e"}, {}, {"", ""}}),
               "\nresult(name, dept)\nann,sales\nbob\nc,d,e\n,\n"},
        KiEset{"values written as stored", "", Rel("", {"a b", ""}, {{" x ", "y,z"}}), "\nresult(a b, )\n x ,y,z\n"},
        KiEset{"no columns, no rows", "", Rel("", {}, {}), "\nresult()\n"},
        KiEset{"no columns, but rows", "", Rel("", {}, {{"1"}, {"2"}}), "\nresult()\n1\n2\n"}));

TEST_F(Writer, LongerExistingFileLeavesNoTrace) {
  Ir(ki_, std::string(100000, 'o'));
  ASSERT_TRUE(Fileba("R(a)\n", Utf8(ki_).c_str(), kX));
  EXPECT_EQ(Olvas(ki_), Sorvegek("R(a)\n\nresult(x)\n"));
}

TEST_F(Writer, LargeCopyGoesThroughWhole) {
  std::string forras;
  for (int i = 0; i < 200000; ++i) forras += "row " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  ASSERT_TRUE(Fileba(forras, Utf8(ki_).c_str(), kX));
  std::string vart;
  for (int i = 0; i < 200000; ++i) vart += "row " + std::to_string(i) + "\n";
  EXPECT_EQ(Olvas(ki_), Sorvegek(vart + "\nresult(x)\n"));
}

TEST_F(Writer, RefusedOutputsCreateNothing) {
  for (const fs::path& p : {dir_ / "missing" / "out.txt", dir_ / ".", fs::path("")}) {
    EXPECT_FALSE(Fileba("R(a)\n", Utf8(p).c_str(), kX)) << p;
  }
  CsakAKimenet(false);
}

// Names in any script: the layer takes them as UTF-8.
TEST_F(Writer, UnicodeNamesAreWritten) {
  for (const char8_t* nev : {u8"árvíztűrő tükörfúrógép.txt", u8"日本語.txt"}) {
    const fs::path p = dir_ / nev;
    ASSERT_TRUE(Fileba("R(a)\n", Utf8(p).c_str(), kX)) << Utf8(p);
    EXPECT_EQ(Olvas(p), Sorvegek("R(a)\n\nresult(x)\n"));
    fs::remove(p);
  }
  CsakAKimenet(false);
}

#ifdef _WIN32
// Windows: a file's protection is its read-only attribute. The rename would
// replace the file in spite of it, so the writer refuses the file as it is.
TEST_F(Writer, ReadOnlyFileIsRefusedAndKept) {
  Ir(ki_, "old");
  fs::permissions(ki_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_FALSE(Fileba("R(a)\n", Utf8(ki_).c_str(), kX));
  EXPECT_EQ(Olvas(ki_), "old");
  CsakAKimenet(true);
  fs::permissions(ki_, fs::perms::owner_write, fs::perm_options::add);
}

// A device cannot be replaced: it gets the bytes directly, and no temporary
// file is made next to it.
TEST_F(Writer, NullDeviceIsWrittenDirectly) {
  const fs::path vissza = fs::current_path();
  fs::current_path(dir_);
  const bool jo = Fileba("R(a)\n", "NUL", kX);
  fs::current_path(vissza);
  EXPECT_TRUE(jo);
  CsakAKimenet(false);
}
#else
// Symbolic links, permission bits and the umask are POSIX matters; Windows
// has none of them in this form.
TEST_F(Writer, SymbolicLinkStaysAndItsFileIsReplaced) {
  Ir(dir_ / "target.txt", "old");
  fs::create_symlink("target.txt", ki_);
  ASSERT_TRUE(Fileba("", Utf8(ki_).c_str(), kX));
  EXPECT_TRUE(fs::is_symlink(ki_));
  EXPECT_EQ(Olvas(dir_ / "target.txt"), Sorvegek("\nresult(x)\n"));
}

TEST_F(Writer, ReplacedFileKeepsItsPermissions) {
  Ir(ki_, "old");
  fs::permissions(ki_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(Fileba("", Utf8(ki_).c_str(), kX));
  EXPECT_EQ(fs::status(ki_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Writer, NewFileGetsTheUsualPermissions) {
  const mode_t maszk = ::umask(022);
  ASSERT_TRUE(Fileba("", Utf8(ki_).c_str(), kX));
  ::umask(maszk);
  EXPECT_EQ(fs::status(ki_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}
#endif

// Every file-system call of a write fails in turn, once and from then on: the
// old output stays whole or the new one is complete, and nothing else is left.
TEST_F(Writer, AFailingCallNeverLeavesAPartialFile) {
  std::string forras;
  for (int i = 0; i < 50000; ++i) forras += "line " + std::to_string(i) + "\n";
  const egyrel e = Rel("", {"a"}, Tabla(30000, {"value"}));
  platform::HibaBeallit(0, false);
  ASSERT_TRUE(Fileba(forras, Utf8(dir_ / "ref.txt").c_str(), e));
  const std::string uj = Olvas(dir_ / "ref.txt");
  fs::remove(dir_ / "ref.txt");
  for (bool tartos : {false, true}) {
    for (long n = 1;; ++n) {
      Ir(ki_, "old output");
      platform::HibaBeallit(n, tartos);
      const bool jo = Fileba(forras, Utf8(ki_).c_str(), e);
      const long hivasok = platform::HivasokSzama();
      platform::HibaBeallit(0, false);
      const std::string most = Olvas(ki_);
      if (jo) {
        EXPECT_EQ(most, uj) << n;
      } else {
        EXPECT_EQ(most, "old output") << n;
      }
      if (tartos) {
        // Removing the temporary file fails as well from then on; it is
        // never the output file, whatever it holds.
        for (const auto& f : fs::directory_iterator(dir_))
          if (f.path() != ki_) fs::remove(f.path());
      }
      CsakAKimenet(true);
      if (hivasok < n) break;  // the run ended before the fault
    }
  }
}

}  // namespace
