#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "parallel/workers.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "relation_builders.h"
#include "rows_in_parts.h"
#include "support.h"
#include "write/write.h"

namespace fs = std::filesystem;

namespace {

class Writer : public testing::Test {
 protected:
  void TearDown() override { platform::InjectFault(0, false); }
  // Only the output file remains in the folder: no temporary file is left.
  void ExpectOnlyOutput(bool withOutput) {
    EXPECT_EQ(dir_.Names(), withOutput ? std::set<std::string>{"out.txt"} : std::set<std::string>{});
  }
  TempDir dir_;
  const fs::path out_ = dir_ / "out.txt";
};

struct WriterCase {
  const char* what;
  std::string source;
  egyrel result;
  std::string expected;  // with "\n" line ends
};

void PrintTo(const WriterCase& e, std::ostream* os) { *os << e.what; }

class WriterBytes : public Writer, public testing::WithParamInterface<WriterCase> {};

TEST_P(WriterBytes, WritesTheWholeFile) {
  const WriterCase& e = GetParam();
  ASSERT_TRUE(Fileba(e.source, Utf8(out_).c_str(), e.result));
  EXPECT_EQ(FirstDifference(PlatformLineEnds(e.expected), ReadBytes(out_)), "");
  ExpectOnlyOutput(true);
}

const egyrel kX = MakeRelation("", {"x"}, {});

INSTANTIATE_TEST_SUITE_P(
    Table, WriterBytes,
    testing::Values(
        WriterCase{"last line with a line end", "R(a)\n1\n", kX, "R(a)\n1\n\nresult(x)\n"},
        WriterCase{"last line without a line end", "R(a)\n1", kX, "R(a)\n1\n\nresult(x)\n"},
        WriterCase{"file ending in an empty line", "R(a)\n1\n\n", kX, "R(a)\n1\n\n\nresult(x)\n"},
        WriterCase{"empty file", "", kX, "\nresult(x)\n"}, WriterCase{"lone line feed", "\n", kX, "\n\nresult(x)\n"},
        WriterCase{"crlf lines get our line end", "R(a)\r\n1\r\n", kX, "R(a)\n1\n\nresult(x)\n"},
        WriterCase{"a lone carriage return is kept", "a\rb\r\r\nc\r", kX, "a\rb\r\nc\r\n\nresult(x)\n"},
        WriterCase{"byte order mark is copied", "\xEF\xBB\xBFR(a)\n", kX, "\xEF\xBB\xBFR(a)\n\nresult(x)\n"},
        WriterCase{"columns and rows", "",
                   MakeRelation("Emp", {"name", "dept"}, {{"ann", "sales"}, {"bob"}, {"c", "d", "e"}, {}, {"", ""}}),
                   "\nresult(name, dept)\nann,sales\nbob\nc,d,e\n,\n"},
        WriterCase{"values written as stored", "", MakeRelation("", {"a b", ""}, {{" x ", "y,z"}}),
                   "\nresult(a b, )\n x ,y,z\n"},
        WriterCase{"no columns, no rows", "", MakeRelation("", {}, {}), "\nresult()\n"},
        WriterCase{"no columns, but rows", "", MakeRelation("", {}, {{"1"}, {"2"}}), "\nresult()\n1\n2\n"}));

// A value of every length from 0 to 40 bytes, each its own bytes, alone on
// its row and followed by another: the writer copies values of up to 16
// bytes as overlapping loads and stores, and longer ones otherwise, so each
// length around 4, 8, 16 and 17 must come out whole and leave the next
// value alone. On one thread (the buffer) and on three (parts).
TEST_F(Writer, ValuesOfEveryLengthAroundTheCopyPaths) {
  Table rows;
  std::string expected = "\nresult(v, w)\n";
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string value;
    for (std::size_t i = 0; i < n; ++i) value += static_cast<char>('a' + (n + i) % 26);
    rows.push_back({value});
    rows.push_back({value, "Z"});
    expected += value + "\n" + value + ",Z\n";
  }
  const egyrel e = MakeRelation("", {"v", "w"}, rows);
  for (unsigned threads : {1u, 3u}) {
    ASSERT_TRUE(WriteInParts("", out_, e, threads)) << threads;
    EXPECT_EQ(FirstDifference(PlatformLineEnds(expected), ReadBytes(out_)), "") << threads << " threads";
  }
}

// A relation file larger than the stretches in which threads look for a
// CR LF, whose one CR LF stands across the boundary of two stretches: it is
// seen, and the copy gets the platform's line ends, also on that line.
TEST_F(Writer, CrLfAcrossTheBoundaryOfTwoStretchesIsSeen) {
  constexpr std::size_t kStretch = std::size_t{4} << 20;  // the stretch of the look for a CR LF
  std::string source(2 * kStretch + 100, 'x');
  for (std::size_t at = 99; at < source.size(); at += 100) source[at] = '\n';
  source[kStretch - 1] = '\r';
  source[kStretch] = '\n';
  std::string copy = source;
  copy.erase(kStretch - 1, 1);
  if (copy.back() != '\n') copy += '\n';
  ASSERT_TRUE(WriteInParts(source, out_, kX, 3));
  EXPECT_EQ(FirstDifference(PlatformLineEnds(copy + "\nresult(x)\n"), ReadBytes(out_)), "");
}

// The copy is the same whether the writer looks for a CR LF itself or
// is told by the loader, and whether a mapped relation file is read through
// its descriptor or its mapping.
TEST_F(Writer, TheCopyIsTheSameHoweverTheFileIsRead) {
  const std::string lf = "R(a)\n1\n2", crlf = "R(a)\r\n1\r\n2";
  for (const std::string& source : {lf, crlf}) {
    const fs::path in = dir_ / "in.txt";
    WriteBytes(in, source);
    const auto bytes = platform::InputBytes::Open(Utf8(in).c_str());
    ASSERT_TRUE(bytes);
    const auto produce = [](std::uint64_t, std::uint64_t, unsigned, EmitRow emit) {
      const std::string_view row[] = {"v"};
      emit(row);
    };
    for (const bool told : {false, true}) {
      for (const bool readCopy : {false, true}) {
        RowParts parts{{1, 1, 0}, 1, nullptr, produce, nullptr, bytes.get()};
        if (told) parts.crLf = source == crlf;
        parts.readCopy = readCopy;
        ASSERT_TRUE(Fileba(bytes->view(), Utf8(out_).c_str(), {"x"}, parts));
        EXPECT_EQ(FirstDifference(PlatformLineEnds("R(a)\n1\n2\n\nresult(x)\nv\n"), ReadBytes(out_)), "")
            << (source == crlf ? "CR LF" : "LF") << (told ? ", told" : ", looked for")
            << (readCopy ? ", read" : ", from the mapping");
      }
    }
  }
}

TEST_F(Writer, LongerExistingFileLeavesNoTrace) {
  WriteBytes(out_, std::string(100000, 'o'));
  ASSERT_TRUE(Fileba("R(a)\n", Utf8(out_).c_str(), kX));
  EXPECT_EQ(FirstDifference(PlatformLineEnds("R(a)\n\nresult(x)\n"), ReadBytes(out_)), "");
}

TEST_F(Writer, LargeCopyGoesThroughWhole) {
  std::string source;
  for (int i = 0; i < 200000; ++i) source += "row " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  ASSERT_TRUE(Fileba(source, Utf8(out_).c_str(), kX));
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "row " + std::to_string(i) + "\n";
  EXPECT_EQ(FirstDifference(PlatformLineEnds(expected + "\nresult(x)\n"), ReadBytes(out_)), "");
}

TEST_F(Writer, RefusedOutputsCreateNothing) {
  for (const fs::path& p : {dir_ / "missing" / "out.txt", dir_ / ".", fs::path("")}) {
    EXPECT_FALSE(Fileba("R(a)\n", Utf8(p).c_str(), kX)) << p;
  }
  ExpectOnlyOutput(false);
}

// Names in any script: the layer takes them as UTF-8.
TEST_F(Writer, UnicodeNamesAreWritten) {
  for (const char8_t* name : {u8"árvíztűrő tükörfúrógép.txt", u8"日本語.txt"}) {
    const fs::path p = dir_.path() / name;
    ASSERT_TRUE(Fileba("R(a)\n", Utf8(p).c_str(), kX)) << Utf8(p);
    EXPECT_EQ(FirstDifference(PlatformLineEnds("R(a)\n\nresult(x)\n"), ReadBytes(p)), "");
    fs::remove(p);
  }
  ExpectOnlyOutput(false);
}

#ifdef _WIN32
// Windows: a file's protection is its read-only attribute. The rename would
// replace the file in spite of it, so the writer refuses the file as it is.
TEST_F(Writer, ReadOnlyFileIsRefusedAndKept) {
  WriteBytes(out_, "old");
  fs::permissions(out_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_FALSE(Fileba("R(a)\n", Utf8(out_).c_str(), kX));
  EXPECT_EQ(FirstDifference("old", ReadBytes(out_)), "");
  ExpectOnlyOutput(true);
  fs::permissions(out_, fs::perms::owner_write, fs::perm_options::add);
}

// A device cannot be replaced: it gets the bytes directly, and no temporary
// file is made next to it.
TEST_F(Writer, NullDeviceIsWrittenDirectly) {
  const fs::path back = fs::current_path();
  fs::current_path(dir_.path());
  const bool ok = Fileba("R(a)\n", "NUL", kX);
  fs::current_path(back);
  EXPECT_TRUE(ok);
  ExpectOnlyOutput(false);
}
#else
// Symbolic links, permission bits and the umask are POSIX matters; Windows
// has none of them in this form.
TEST_F(Writer, SymbolicLinkStaysAndItsFileIsReplaced) {
  WriteBytes(dir_ / "target.txt", "old");
  fs::create_symlink("target.txt", out_);
  ASSERT_TRUE(Fileba("", Utf8(out_).c_str(), kX));
  EXPECT_TRUE(fs::is_symlink(out_));
  EXPECT_EQ(FirstDifference(PlatformLineEnds("\nresult(x)\n"), ReadBytes(dir_ / "target.txt")), "");
}

TEST_F(Writer, ReplacedFileKeepsItsPermissions) {
  WriteBytes(out_, "old");
  fs::permissions(out_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(Fileba("", Utf8(out_).c_str(), kX));
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Writer, NewFileGetsTheUsualPermissions) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(Fileba("", Utf8(out_).c_str(), kX));
  ::umask(mask);
  EXPECT_EQ(fs::status(out_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}
#endif

// Every file-system call of a write fails in turn, once and from then on: the
// old output stays whole or the new one is complete, and nothing else is left.
TEST_F(Writer, AFailingCallNeverLeavesAPartialFile) {
  std::string source;
  for (int i = 0; i < 50000; ++i) source += "line " + std::to_string(i) + "\n";
  const egyrel e = MakeRelation("", {"a"}, Table(30000, {"value"}));
  platform::InjectFault(0, false);
  ASSERT_TRUE(Fileba(source, Utf8(dir_ / "ref.txt").c_str(), e));
  const std::string fresh = ReadBytes(dir_ / "ref.txt");
  fs::remove(dir_ / "ref.txt");
  for (bool lasting : {false, true}) {
    for (long n = 1;; ++n) {
      WriteBytes(out_, "old output");
      platform::InjectFault(n, lasting);
      const bool ok = Fileba(source, Utf8(out_).c_str(), e);
      const long calls = platform::CallCount();
      platform::InjectFault(0, false);
      const std::string current = ReadBytes(out_);
      if (ok) {
        EXPECT_EQ(current, fresh) << n;
      } else {
        EXPECT_EQ(current, "old output") << n;
      }
      if (lasting) {
        // Removing the temporary file fails as well from then on; it is
        // never the output file, whatever it holds.
        for (const auto& f : fs::directory_iterator(dir_.path()))
          if (f.path() != out_) fs::remove(f.path());
      }
      ExpectOnlyOutput(true);
      if (calls < n) break;  // the run ended before the fault
    }
  }
}

}  // namespace
