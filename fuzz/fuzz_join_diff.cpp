// The hash join against the simple reference join, on relations decoded from
// the input: a few relations over a small alphabet of column names (so names
// repeat, also within one relation) and of values (so values match, and some
// are empty), with ragged rows, joined along a decoded join list. Columns and
// rows must agree exactly: for the relations built by hand, and for the same
// relations written as a relation file and loaded from it (whose rows are
// kept as lines). The joins walk on one thread or several, in parts of a
// few rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "byte_decoder.h"
#include "join/chain.h"
#include "parallel/workers.h"
#include "reference_join.h"
#include "relation_builders.h"

namespace {

const char* const kColumnNames[] = {"A", "B", "C", "a", "", " "};
const char* const kValues[] = {"", "1", "2", "x", "X", "1 "};
const char* const kRelationNames[] = {"P", "Q", "R", "S"};  // S is never defined

reference::SimpleRelation DecodeRelation(Decoder& d) {
  reference::SimpleRelation r;
  const unsigned n = d.Upto(5);
  for (unsigned i = 0; i < n; ++i) r.columns.emplace_back(kColumnNames[d.Upto(5)]);
  const unsigned rows = d.Upto(5);
  for (unsigned s = 0; s < rows; ++s) {
    // Mostly as wide as the columns; sometimes narrower or wider.
    unsigned w = n;
    const unsigned deviation = d.Upto(7);
    if (deviation >= 4) w = deviation - 4 + (n >= 2 ? n - 2 : 0);
    std::vector<std::string> row;
    for (unsigned k = 0; k < w; ++k) row.emplace_back(kValues[d.Upto(5)]);
    r.rows.push_back(std::move(row));
  }
  return r;
}

egyrel FromSimple(const reference::SimpleRelation& e, std::string name) {
  return MakeRelation(std::move(name), e.columns, e.rows);
}

void AbortUnlessSame(const egyrel& got, const reference::SimpleRelation& expected) {
  if (got.columns != expected.columns) std::abort();
  if (AsTable(got.rows) != expected.rows) std::abort();
}

// Values or names as one line: joined by commas, with one more comma when the
// last is empty (what follows the last comma counts only when not empty).
std::string Row(const std::vector<std::string>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  if (!values.empty() && values.back().empty()) s += ",";
  return s;
}

}  // namespace

// The input's last byte also says how the joins walk: on one to three
// threads, in parts of one to three units (left rows, or bytes of their
// lines), so that part boundaries fall everywhere, within a left row's group
// of matches and across steps; with the indexes built ahead or when first
// asked for.
class WalkingAs {
 public:
  explicit WalkingAs(std::uint8_t b)
      : threads_(1 + b % 3u), partUnits_(1 + (b / 3u) % 3u), prepared_(b / 9u % 2 == 0), workers_(threads_) {}
  egyrel Join(const Relacio& db) { return Collect(Chain(db)); }
  egyrel join(const egyrel& left, const egyrel& right) { return Collect(Chain(left, right)); }

 private:
  egyrel Collect(Chain&& chain) {
    if (prepared_) chain.Prepare(workers_);
    return chain.Collect(workers_, {threads_, partUnits_});
  }
  unsigned threads_;
  std::uint64_t partUnits_;
  bool prepared_;
  Workers workers_;
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WalkingAs walking(size > 0 ? data[size - 1] : 0);
  Decoder d(data, size);
  Relacio db;
  std::vector<std::pair<std::string, reference::SimpleRelation>> rel;
  const unsigned n = d.Upto(4);
  for (unsigned i = 0; i < n; ++i) {
    rel.emplace_back(kRelationNames[d.Upto(2)], DecodeRelation(d));
    db.relations.push_back(FromSimple(rel.back().second, rel.back().first));
  }
  const unsigned m = d.Upto(4);
  for (unsigned i = 0; i < m; ++i) db.joinList.emplace_back(kRelationNames[d.Upto(3)]);

  // One step on its own: the first two relations.
  if (rel.size() >= 2)
    AbortUnlessSame(walking.join(db.relations[0], db.relations[1]), SimpleJoin(rel[0].second, rel[1].second));

  // The chain.
  std::string expectedName;
  reference::SimpleRelation expected = reference::SimpleChain(rel, db.joinList, &expectedName);
  const egyrel got = walking.Join(db);
  AbortUnlessSame(got, expected);
  if (got.name != expectedName) std::abort();

  // The same relations as a relation file (a row without values cannot be
  // written, as an empty line ends a relation), loaded, and joined along the
  // same list; the reference works on the values as loaded (trimmed).
  std::string file;
  for (const auto& [name, e] : rel) {
    file += name + "(" + Row(e.columns) + ")\n";
    for (const auto& row : e.rows)
      if (!row.empty()) file += Row(row) + "\n";
    file += "\n";
  }
  if (!db.joinList.empty()) {  // "join()" would list one empty name
    file += "join(";
    for (std::size_t i = 0; i < db.joinList.size(); ++i) file += (i ? ", " : "") + db.joinList[i];
    file += ")\n";
  }
  Relacio loaded;
  loaded.LoadBytes(std::move(file));
  if (loaded.relations.size() != rel.size() || loaded.joinList != db.joinList) std::abort();
  std::vector<std::pair<std::string, reference::SimpleRelation>> relLoaded;
  for (const egyrel& r : loaded.relations)
    relLoaded.emplace_back(r.name, reference::SimpleRelation{r.columns, AsTable(r.rows)});
  expected = reference::SimpleChain(relLoaded, loaded.joinList, &expectedName);
  const egyrel gotLoaded = walking.Join(loaded);
  AbortUnlessSame(gotLoaded, expected);
  if (gotLoaded.name != expectedName) std::abort();
  return 0;
}
