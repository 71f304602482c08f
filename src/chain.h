// The join chain: the relations that the join list names, joined from left to
// right. A Chain resolves the names once and then walks the joined rows one at
// a time, in order, without holding them all; it refers to the relations it
// was made from, which must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "join_plan.h"
#include "join_step.h"
#include "records.h"
#include "right_indexes.h"

namespace chain_parts {
// Rows of the first relation in one part of a walk. A variable, so that tests
// can make parts of a few rows and let part boundaries fall everywhere.
inline std::size_t g_partRows = 4096;
// Threads that the database's Join() and join() walk with; tests raise it.
inline unsigned g_threads = 1;
}  // namespace chain_parts

// One step of a chain: the join step, and which of the chain's distinct right
// relations it joins (a walk keeps a row cache for each).
struct ChainStep {
  JoinStep* step;
  std::uint32_t distinct;  // which of the chain's distinct steps it is
  std::uint32_t relation;  // which of its distinct right relations it joins
};

class Chain {
 public:
  // The join list of `db` resolved against its relations: each name to the
  // first relation of that name; names that match none are passed over.
  // Only the first `names` names of the list, when given.
  explicit Chain(const Relacio& db, std::size_t names = SIZE_MAX);
  // The one step of `left` joined with `right`.
  Chain(const egyrel& left, const egyrel& right);

  // The joined relation's name (empty once anything was joined) and columns.
  const std::string& name() const { return name_; }
  const std::vector<std::string>& columns() const { return columns_.names(); }

  // Hands each joined row to `emit`, in the order of the left-major product
  // at every step. A row handed over is valid until `emit` returns.
  void Walk(EmitRow emit) const;
  // The joined rows, held as a relation of their own, found by up to
  // `threads` threads.
  egyrel Collect(unsigned threads = 1) const;

  // The walk cut into parts of the first relation's rows, in order, that
  // walkers on several threads can take: one Walker a thread.
  std::size_t PartCount() const;
  class Walker {
   public:
    explicit Walker(const Chain& chain);
    ~Walker();
    Walker(Walker&&) noexcept;
    // Hands the joined rows of one part to `emit`, in order.
    void WalkPart(std::size_t part, EmitRow emit);

   private:
    friend class Chain;
    struct State;
    const Chain* chain_;
    std::unique_ptr<State> state_;
  };

 private:
  void Start(const egyrel& first);
  void AddStep(const egyrel& right);
  std::uint32_t SameStepOrNew(const JoinedColumns& columns, const Rows& rows);
  // Walks the first relation's rows [begin, end).
  void WalkRows(std::size_t begin, std::size_t end, Walker::State* state, EmitRow emit) const;

  std::string name_;
  ChainColumns columns_;
  const egyrel* first_ = nullptr;  // null: the chain starts from the empty relation
  RightIndexes indexes_;
  // Steps that join the same rows the same way are one step: a relation
  // named many times over costs one step, one plan and one index.
  std::vector<std::unique_ptr<JoinStep>> distinctSteps_;
  std::unordered_multimap<std::uint64_t, std::uint32_t> stepsByHash_;  // numbers in distinctSteps_
  std::vector<const Rows*> relations_;  // the distinct right relations, in order of first use
  std::unordered_map<const Rows*, std::uint32_t> relationNumber_;
  std::vector<ChainStep> steps_;
};
