// Whole runs (load, join, write, as the program's main performs them) with one
// failing call: every file-system call of the run in turn, and every memory
// allocation in turn, failing once or from then on. Each run must end with its
// exact message and status, the relation file unchanged, the output path holding
// either the complete new output or exactly what it held before, and no
// temporary file beside it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "fajl_util.h"
#include "futtat.h"
#include "platform.h"
#include "relaciok.h"

namespace fs = std::filesystem;

// ---------------------------------------------------------------- allocation hook

namespace {

// While armed, every allocation counts itself; the nth (and, lasting, every
// later one) throws std::bad_alloc.
long g_foglalasok = 0;
long g_foglalasHibaNal = 0;
bool g_foglalasTartos = false;
bool g_elesitve = false;

void* Foglal(std::size_t n) {
  if (g_elesitve) {
    ++g_foglalasok;
    if (g_foglalasok == g_foglalasHibaNal || (g_foglalasTartos && g_foglalasok > g_foglalasHibaNal))
      throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* FoglalNothrow(std::size_t n) noexcept {
  try {
    return Foglal(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return Foglal(n); }
void* operator new[](std::size_t n) { return Foglal(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return FoglalNothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return FoglalNothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---------------------------------------------------------------- runs

struct Futas {
  int status = 0;
  std::string uzenet;
  long hivasok = 0;  // file-system calls or allocations the run made
};

enum class Hiba { kNincs, kFajl, kMemoria };

// One in-process run of `reljoin be ki` with the nth call of one kind failing.
Futas Fut(const fs::path& be, const fs::path& ki, Hiba hiba, long n, bool tartos) {
  char* puffer = nullptr;
  std::size_t hossz = 0;
  std::FILE* uzenetek = open_memstream(&puffer, &hossz);
  if (uzenetek == nullptr) std::abort();
  const std::string b = be.string(), k = ki.string();
  const char* argv[] = {"reljoin", b.c_str(), k.c_str(), nullptr};
  Futas f;
  platform::HibaBeallit(hiba == Hiba::kFajl ? n : 0, tartos);
  g_foglalasok = 0;
  g_foglalasHibaNal = hiba == Hiba::kMemoria ? n : 0;
  g_foglalasTartos = tartos;
  g_elesitve = hiba == Hiba::kMemoria;
  f.status = Futtat(3, argv, uzenetek);
  g_elesitve = false;
  f.hivasok = hiba == Hiba::kMemoria ? g_foglalasok : platform::HivasokSzama();
  platform::HibaBeallit(0, false);
  std::fclose(uzenetek);
  f.uzenet.assign(puffer, hossz);
  std::free(puffer);
  return f;
}


// A chain of three relations, `n` rows each. With 2,500 rows the joined rows
// fill more than a megabyte, so that the output takes several writes; failing
// allocations need no more than a few rows to reach every allocating path.
std::string Fixture(int n) {
  std::string s = "R(k, a)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", a" + std::to_string(i) + "\n";
  s += "\nS(k, b)\n";
  for (int i = 0; i < n; ++i) s += std::to_string(i % 100) + ", b" + std::to_string(i) + "\r\n";
  s += "\nT(b, c)\n";
  for (int i = 0; i < n; ++i) s += "b" + std::to_string(i) + ", c\n";
  s += "\njoin(R, S)\njoin(T, Missing)\n";
  return s;
}

struct Eset {
  const char* mit;
  bool vanRegi;  // the output path holds a file before the run
  bool ugyanaz;  // the output path is the relation file
};

void PrintTo(const Eset& e, std::ostream* os) { *os << e.mit; }

class WholeRun : public testing::TestWithParam<std::tuple<Eset, Hiba>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reljoin_fault_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    be_ = dir_ / "in.txt";
    ki_ = std::get<0>(GetParam()).ugyanaz ? be_ : dir_ / "out.txt";
    const bool fajl = std::get<1>(GetParam()) == Hiba::kFajl;
    bemenet_ = Fixture(fajl ? 2500 : 300);
    Ir(be_, bemenet_);
    ASSERT_EQ(Fut(be_, dir_ / "ref.txt", Hiba::kNincs, 0, false).status, 0);
    uj_ = Olvas(dir_ / "ref.txt");
    fs::remove(dir_ / "ref.txt");
    if (fajl) {
      ASSERT_GT(uj_.size(), std::size_t{1} << 20);
    }
    // The calls that reading the relation file makes come first.
    platform::HibaBeallit(0, false);
    Relacio db;
    ASSERT_TRUE(db.Feltolt(be_.c_str()));
    olvasoHivasok_ = platform::HivasokSzama();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, be_, ki_;
  std::string bemenet_, uj_;
  long olvasoHivasok_ = 0;
};

TEST_P(WholeRun, EveryFailingCallKeepsTheFilesWhole) {
  const auto& [e, hiba] = GetParam();
  const std::string regi = e.ugyanaz ? bemenet_ : "old output\n";
  long hibak = 0, sikeres = 0;
  for (bool tartos : {false, true}) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << (tartos ? "from call " : "at call ") << n);
      Ir(be_, bemenet_);
      if (!e.ugyanaz && e.vanRegi) Ir(ki_, regi);
      if (!e.vanRegi) fs::remove(ki_);
      const Futas f = Fut(be_, ki_, hiba, n, tartos);
      const bool elerte = f.hivasok >= n;
      hibak += elerte;

      // Message and status.
      if (!elerte) {
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.uzenet, "");
      } else if (hiba == Hiba::kMemoria) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.uzenet, "Not enough memory!\n");
      } else if (n <= olvasoHivasok_) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.uzenet, "Input error!\n");
      } else if (f.status != 0) {
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.uzenet, "File creating error!\n");
      } else {
        EXPECT_EQ(f.uzenet, "");  // a fault the run does not depend on
      }
      sikeres += f.status == 0;

      // The files: whole new output or exactly what was there.
      if (!e.ugyanaz || f.status != 0) {
        EXPECT_EQ(Olvas(be_), bemenet_);
      }
      if (f.status == 0) {
        EXPECT_EQ(Olvas(ki_), uj_);
      } else if (e.vanRegi) {
        EXPECT_EQ(Olvas(ki_), regi);
      } else {
        EXPECT_FALSE(fs::exists(ki_));
      }

      // Nothing else in the folder. From the failing call on, removing the
      // temporary file fails as well, so one may stay; it is never the output.
      std::vector<std::string> tobbi;
      for (const auto& d : fs::directory_iterator(dir_))
        if (d.path() != be_ && d.path() != ki_) tobbi.push_back(d.path().filename().string());
      if (tartos && hiba == Hiba::kFajl && f.status != 0 && tobbi.size() == 1) {
        EXPECT_EQ(tobbi[0].rfind("." + ki_.filename().string() + ".", 0), 0u) << tobbi[0];
        fs::remove(dir_ / tobbi[0]);
      } else {
        EXPECT_EQ(tobbi, std::vector<std::string>{});
      }
      if (HasFailure()) return;
      if (!elerte) break;  // the run completed before the failing call
    }
  }
  // Every position up to the end of a run was tried, in both modes.
  EXPECT_GT(hibak, 10);
  EXPECT_GE(sikeres, 2);
  std::printf("[ figures  ] %s, %s: %ld faults injected, %ld runs still succeeded\n", e.mit,
              hiba == Hiba::kFajl ? "file-system calls" : "allocations", hibak, sikeres);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WholeRun,
    testing::Combine(testing::Values(Eset{"new output file", false, false}, Eset{"existing output file", true, false},
                                     Eset{"output is the relation file", true, true}),
                     testing::Values(Hiba::kFajl, Hiba::kMemoria)),
    [](const auto& p) {
      const Eset& e = std::get<0>(p.param);
      return std::string(e.ugyanaz ? "SameFile" : e.vanRegi ? "ExistingOutput" : "NewOutput") +
             (std::get<1>(p.param) == Hiba::kFajl ? "_FileCalls" : "_Allocations");
    });

}  // namespace
