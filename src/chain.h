// The join chain: the relations that the join list names, joined from left to
// right. A Chain resolves the names once and then walks the joined rows one at
// a time, in order, without holding them all; it refers to the relations it
// was made from, which must outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "join_step.h"
#include "records.h"

class Chain {
 public:
  // The join list of `db` resolved against its relations: each name to the
  // first relation of that name; names that match none are passed over.
  explicit Chain(const Relacio& db);
  // The one step of `left` joined with `right`.
  Chain(const egyrel& left, const egyrel& right);

  // The joined relation's name (empty once anything was joined) and columns.
  const std::string& name() const { return name_; }
  const std::vector<std::string>& columns() const { return columns_; }

  // Hands each joined row to `emit`, in the order of the left-major product
  // at every step. A row handed over is valid until `emit` returns.
  void Walk(EmitRow emit);
  // The joined rows, held as a relation of their own.
  egyrel Collect();

 private:
  void Start(const egyrel& first);
  void AddStep(const egyrel& right);
  void WalkFirstRelation(EmitRow emit) const;
  void WalkJoined(EmitRow emit);

  std::string name_;
  std::vector<std::string> columns_;
  const egyrel* first_ = nullptr;  // null: the chain starts from the empty relation
  std::vector<std::unique_ptr<JoinStep>> steps_;
};
