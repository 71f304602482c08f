// Any bytes as a relation file: load them, join the listed relations and write
// the output file as the program does, streaming the joined rows. Nothing may
// crash, leak or read out of bounds, and the file must hold exactly the copy of
// the bytes and the relation that the simple reference join gives for the
// relations as loaded, formatted here on their own.
// The warnings about the bytes are made too: they must load nothing else than
// a load without them, and stay a few lines.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "diagnostics/diagnostics.h"
#include "expected_output.h"
#include "join/chain.h"
#include "reference_join.h"
#include "relation/records.h"
#include "support.h"
#include "write/write.h"

namespace fs = std::filesystem;

namespace {

// Files go to a memory-backed folder where there is one: an fsync there costs nothing.
const fs::path& ScratchFolder() {
  static const fs::path folder = [] {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path m = base / ("reljoin_fuzz_" + std::to_string(::getpid()));
    fs::create_directories(m);
    std::atexit([] {
      std::error_code error;
      fs::remove_all(ScratchFolder(), error);
    });
    return m;
  }();
  return folder;
}

// An upper bound of the rows that the reference join builds at any step: the
// products of the listed relations' row counts up to each step. Inputs whose
// join is legitimately huge are passed over.
bool SmallEnough(const Relacio& db) {
  std::unordered_map<std::string_view, std::size_t> rows;
  for (const egyrel& r : db.relations) rows.emplace(r.name, r.rows.size());
  double product = 1;
  for (const std::string& name : db.joinList) {
    auto it = rows.find(name);
    if (it != rows.end()) product *= static_cast<double>(it->second);
    if (product > 20000) return false;
  }
  return true;
}

// The joined relation as the simple reference join folds it along the join
// list, from the relations as loaded.
reference::SimpleRelation ReferenceResult(const Relacio& db) {
  std::vector<reference::NamedRelation> relations;
  for (const egyrel& r : db.relations)
    relations.emplace_back(r.name, reference::SimpleRelation{r.columns, AsTable(r.rows)});
  return reference::SimpleChain(relations, db.joinList);
}

// The same relations and join list from a load with and one without warnings.
bool SameLoad(const Relacio& a, const Relacio& b) {
  if (a.joinList != b.joinList || a.relations.size() != b.relations.size()) return false;
  for (std::size_t i = 0; i < a.relations.size(); ++i) {
    const egyrel &x = a.relations[i], &y = b.relations[i];
    if (x.name != y.name || x.columns != y.columns || x.rows.size() != y.rows.size()) return false;
    for (std::size_t r = 0; r < x.rows.size(); ++r)
      if (x.rows.LineStart(r) != y.rows.LineStart(r)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Relacio db, warned;
  Diagnostics diagnostics;
  db.LoadBytes(bytes);
  warned.LoadBytes(bytes, &diagnostics);
  if (!SameLoad(db, warned)) {
    std::fprintf(stderr, "the warnings changed what was loaded\n");
    std::abort();
  }
  if (diagnostics.Report("in").size() > kWarningKinds * (Diagnostics::kShownPerKind + 1)) {
    std::fprintf(stderr, "more warning lines than a few of each kind\n");
    std::abort();
  }
  if (!SmallEnough(db)) return 0;
  const fs::path out = ScratchFolder() / "out.txt";
  Chain chain(db);
  if (!Fileba(db.File(), out.c_str(), chain.columns(), [&chain](EmitRow emit) { chain.Walk(emit); })) std::abort();
  const reference::SimpleRelation expected = ReferenceResult(db);
  const std::string difference =
      FirstDifference(ExpectedOutput(db.File(), expected.columns, expected.rows), ReadBytes(out));
  if (!difference.empty()) {
    std::fprintf(stderr, "the output file differs from the expected one: %s\n", difference.c_str());
    std::abort();
  }
  return 0;
}
