// The join list's result in the order of the left-deep chain, at a cost that
// grows with the relations and the result rather than with what the chain as
// written would pair and then filter. Where the written order pairs rows that
// share nothing and a later relation filters them (a join list such as
// Students, Courses, Enrolled), the rows that can join nothing are removed
// first (semi-joins along a join tree), the longest prefix of the list that
// the tree allows is walked as written, and for each row of the prefix the
// rest of its joined rows are found through the tree and put in the order of
// their row numbers, which is the chain's order.
//
// It takes only join lists whose every row is as wide as its relation's
// header and whose names form no cycle; anywhere else, and where the written
// order is already good, Make() gives nothing and the plain chain runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "join/chain.h"
#include "join/planner/join_shape.h"
#include "join/planner/row_table.h"
#include "relation/records.h"

class Workers;

namespace planner {

// The joined rows of one prefix row that are found and sorted in memory, as
// row numbers (one an entry after the prefix): past this, that row's joined
// rows are walked as written instead, which holds none of them. And the
// bytes of lines that one thread cuts at a time, about. The tests' build of
// the library lets them make both small, so that the written walk runs and
// stretches end everywhere.
#ifdef RELJOIN_TEST_SEAM
inline std::size_t g_mostHeldRowNumbers = std::size_t{1} << 20;
inline std::uint64_t g_stretchBytes = std::uint64_t{1} << 18;
#else
inline constexpr std::size_t g_mostHeldRowNumbers = std::size_t{1} << 20;
inline constexpr std::uint64_t g_stretchBytes = std::uint64_t{1} << 18;
#endif

class OrderedJoin {
  struct Step;

 public:
  // The ordered join of db's join list, or null where the plain chain is the way.
  static std::unique_ptr<OrderedJoin> Make(const Relacio& db, Workers& workers);

  const std::vector<std::string>& columns() const { return shape_.columns; }
  // The first relation's rows that join, as units a walk is cut into: [0, Units()).
  std::uint64_t Units() const { return firstRows_.size(); }
  std::uint64_t FirstUnits() const { return 16; }
  // The joined rows, held as a relation of their own.
  egyrel Collect(Workers& workers, const WalkOptions& options) const;

  // What one thread changes while it walks. One a thread.
  class Walker {
   public:
    explicit Walker(const OrderedJoin& join);
    // Hands the joined rows of the units [begin, end) to `emit`, in order.
    void Walk(std::uint64_t begin, std::uint64_t end, EmitRow emit);

   private:
    void Prefix(std::size_t step, EmitRow emit);
    bool Rest(std::size_t step);
    void Complete(EmitRow emit);
    void AsWritten(const std::vector<Step>& steps, std::size_t step, EmitRow emit);
    std::span<const std::uint32_t> Matches(const Step& step);
    void Bind(const Step& step, std::uint32_t row);
    static void Ahead(const Step& step, std::span<const std::uint32_t> rows, std::size_t i);

    const OrderedJoin* join_;
    std::vector<std::string_view> values_;  // by name number
    std::vector<std::string_view> key_;
    std::vector<std::uint32_t> tuple_;        // a completion's rows, by entry after the prefix
    std::vector<std::uint32_t> completions_;  // tuples one after another
    std::vector<std::uint32_t> order_;
  };

 private:
  // One entry in the order the walk binds them: the prefix, then the rest.
  struct Step {
    std::uint32_t entry = 0;
    const RowTable* table = nullptr;
    KeyGroups groups;                      // its rows that join, by the names bound before it
    std::vector<std::uint32_t> keyNames;   // those names, in the order of the groups' key
    std::vector<std::uint32_t> positions;  // where they stand in its rows, until the groups are built
    std::vector<std::pair<std::uint32_t, std::uint32_t>> binds;  // (name, position): names it binds first
  };

  void FindWalkParents(const std::vector<std::uint32_t>& order);
  bool ReduceAndBuild(Workers& workers);
  static void KeepRowsThatJoin(const RowTable& table, std::vector<std::uint32_t>& rows,
                               const std::vector<std::uint32_t>& at, const KeyGroups& groups, Workers& workers);
  // Steps for the entries in `order`, once the names `bound` are bound; their
  // groups not built yet.
  std::vector<Step> DescribeSteps(const std::vector<std::uint32_t>& order, std::vector<bool> bound) const;
  // The entries after the prefix as written, for a row of the prefix with
  // more joined rows than are held at once: made when first needed.
  const std::vector<Step>& WrittenRest() const;

  JoinShape shape_;
  std::vector<const egyrel*> relations_;  // by entry
  std::vector<std::unique_ptr<RowTable>> tables_;
  std::vector<const RowTable*> tableOf_;  // by entry
  std::vector<Step> steps_;
  std::vector<std::vector<std::uint32_t>> rows_;  // by entry: its rows that join, ascending
  std::vector<std::int32_t> walkParent_;          // by entry: the tree neighbour the walk reaches it from, or -1
  std::vector<std::uint32_t> firstRows_;
  mutable std::once_flag writtenOnce_;
  mutable std::vector<Step> writtenRest_;
};

}  // namespace planner
