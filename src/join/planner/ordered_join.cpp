#include "join/planner/ordered_join.h"

#include <algorithm>
#include <unordered_map>

#include "parallel/workers.h"
#include "relation/key_hash.h"

namespace planner {

namespace {

// Join lists longer than this are left to the plain chain: the join tree
// keeps an entry a bit.
constexpr std::size_t kMostEntries = 64;

using RowLists = std::vector<std::vector<std::uint32_t>>;

// The relations a join list names, as the chain resolves them: each name to
// the first relation of that name; names that match none are passed over.
// Empty when the first name matches nothing.
std::vector<const egyrel*> Resolve(const Relacio& db) {
  std::unordered_map<std::string_view, const egyrel*, NameHash> firstOfName;
  for (const std::string& name : db.joinList) firstOfName.try_emplace(name, nullptr);
  for (const egyrel& r : db.relations) {
    const auto it = firstOfName.find(r.name);
    if (it != firstOfName.end() && it->second == nullptr) it->second = &r;
  }
  std::vector<const egyrel*> listed;
  for (const std::string& name : db.joinList) {
    const egyrel* r = firstOfName[name];
    if (r == nullptr && listed.empty()) return {};
    if (r != nullptr) listed.push_back(r);
  }
  return listed;
}

// The rows of an entry whose values agree where its header repeats a name.
std::vector<std::uint32_t> RowsThatAgree(const RowTable& table, const ShapeEntry& entry) {
  std::vector<std::uint32_t> rows;
  rows.reserve(table.size());
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const RowView row = table.Row(i);
    if (std::all_of(entry.equal.begin(), entry.equal.end(),
                    [&](const auto& e) { return row[e.first] == row[e.second]; }))
      rows.push_back(i);
  }
  return rows;
}

// How far ahead in a group the walk asks for a row's place and its bytes.
constexpr std::size_t kRowsAhead = 8;
constexpr std::size_t kBytesAhead = 4;

// Rows a thread probes at a time in a semi-join.
constexpr std::size_t kProbeStretch = 1 << 14;

}  // namespace

// Keeps the `rows` of `table` whose values at `at` are the key of a group.
void OrderedJoin::KeepRowsThatJoin(const RowTable& table, std::vector<std::uint32_t>& rows,
                                   const std::vector<std::uint32_t>& at, const KeyGroups& groups, Workers& workers) {
  // Probed in stretches on every thread, then kept in order.
  std::vector<char> keep(rows.size());
  const std::size_t stretches = (rows.size() + kProbeStretch - 1) / kProbeStretch;
  workers.ForEach(stretches, [&](std::size_t p, unsigned) {
    std::vector<std::string_view> key(at.size());
    const std::size_t end = std::min(rows.size(), (p + 1) * kProbeStretch);
    for (std::size_t i = p * kProbeStretch; i < end; ++i) {
      const RowView row = table.Row(rows[i]);
      for (std::size_t k = 0; k < at.size(); ++k) key[k] = row[at[k]];
      keep[i] = !groups.Find(key).empty();
    }
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (keep[i]) rows[kept++] = rows[i];
  rows.resize(kept);
}

namespace {

// A stretch of a relation's rows, cut on one thread.
struct Stretch {
  std::size_t table;
  RowRef from, to;
  std::size_t first = 0;  // the number of its first row
};

// Cuts each relation's rows into its table, in stretches on every thread.
// False when a row is not as wide as its relation's header.
bool CutTables(const std::vector<const egyrel*>& relations, std::vector<std::unique_ptr<RowTable>>& tables,
               Workers& workers) {
  std::vector<Stretch> stretches;
  for (std::size_t t = 0; t < relations.size(); ++t) {
    const Rows& rows = relations[t]->rows;
    const std::uint64_t units = rows.EndRef() - rows.FirstRef();
    const std::uint64_t pieces = std::clamp<std::uint64_t>(units / std::max<std::uint64_t>(g_stretchBytes, 1), 1, 256);
    RowRef from = rows.FirstRef();
    for (std::uint64_t p = 1; p <= pieces; ++p) {
      const RowRef to = p == pieces ? rows.EndRef() : rows.RefFrom(rows.FirstRef() + units * p / pieces);
      stretches.push_back({t, from, to});
      from = to;
    }
    tables[t]->Prepare(*relations[t]);
  }
  std::vector<std::size_t> counts(stretches.size());
  workers.ForEach(stretches.size(), [&](std::size_t i, unsigned) {
    counts[i] = RowTable::CountRows(relations[stretches[i].table]->rows, stretches[i].from, stretches[i].to);
  });
  for (std::size_t i = 1; i < stretches.size(); ++i)
    if (stretches[i].table == stretches[i - 1].table) stretches[i].first = stretches[i - 1].first + counts[i - 1];
  for (std::size_t i = 0; i < stretches.size(); ++i)
    if (stretches[i].first + counts[i] > tables[stretches[i].table]->size()) return false;
  std::vector<char> cut(stretches.size(), 0);
  workers.ForEach(stretches.size(), [&](std::size_t i, unsigned) {
    const Stretch& s = stretches[i];
    cut[i] = tables[s.table]->CutStretch(s.from, s.to, s.first);
  });
  return std::find(cut.begin(), cut.end(), 0) == cut.end();
}

}  // namespace

std::unique_ptr<OrderedJoin> OrderedJoin::Make(const Relacio& db, Workers& workers) {
  if (db.joinList.size() > 4 * kMostEntries) return nullptr;
  const std::vector<const egyrel*> listed = Resolve(db);
  if (listed.size() < 2 || listed.size() > kMostEntries) return nullptr;
  std::vector<const std::vector<std::string>*> headers;
  for (const egyrel* r : listed) headers.push_back(&r->columns);
  JoinShape shape = ShapeOf(headers);
  if (WrittenOrderIsTree(shape) || !BuildJoinTree(shape)) return nullptr;
  ChoosePrefix(shape);
  auto join = std::unique_ptr<OrderedJoin>(new OrderedJoin());
  join->shape_ = std::move(shape);
  join->relations_ = listed;
  // Each relation cut once, however often it is listed.
  std::unordered_map<const egyrel*, std::size_t> tableNumber;
  std::vector<const egyrel*> distinct;
  for (const egyrel* r : listed)
    if (tableNumber.try_emplace(r, distinct.size()).second) distinct.push_back(r);
  for (const egyrel* r : distinct) {
    if (r->rows.size() >= UINT32_MAX / 2 || !RowTable::Holds(*r)) return nullptr;
    join->tables_.push_back(std::make_unique<RowTable>());
  }
  if (!CutTables(distinct, join->tables_, workers)) return nullptr;
  for (const egyrel* r : listed) join->tableOf_.push_back(join->tables_[tableNumber[r]].get());
  std::vector<std::uint32_t> order;
  for (std::uint32_t e = 0; e < join->shape_.prefix; ++e) order.push_back(e);
  order.insert(order.end(), join->shape_.rest.begin(), join->shape_.rest.end());
  join->FindWalkParents(order);
  join->rows_.resize(order.size());
  workers.ForEach(order.size(), [&](std::size_t e, unsigned) {
    join->rows_[e] = RowsThatAgree(*join->tableOf_[e], join->shape_.entries[e]);
  });
  join->steps_ = join->DescribeSteps(order, std::vector<bool>(join->shape_.columns.size(), false));
  if (!join->ReduceAndBuild(workers))
    for (auto& r : join->rows_) r.clear();
  join->firstRows_ = join->rows_[0];
  return join;
}

// Each entry's tree neighbour that the walk in `order` reaches it from, or -1
// for the entry that starts a group.
void OrderedJoin::FindWalkParents(const std::vector<std::uint32_t>& order) {
  const std::size_t count = shape_.entries.size();
  walkParent_.assign(count, -1);
  std::vector<bool> walked(count, false);
  for (std::uint32_t e : order) {
    walked[e] = true;
    for (std::size_t n = 0; n < count; ++n) {
      const bool adjacent =
          shape_.parent[e] == static_cast<std::int32_t>(n) || shape_.parent[n] == static_cast<std::int32_t>(e);
      if (adjacent && walked[n] && n != e) walkParent_[e] = static_cast<std::int32_t>(n);
    }
  }
}

// Builds the walk's steps, last first, and keeps of each entry's parent only
// the rows that find a group in the step just built: so the walk meets no
// probe that comes back empty. A semi-join the other way would only remove
// rows that the walk never reaches. False when the result is empty.
bool OrderedJoin::ReduceAndBuild(Workers& workers) {
  for (std::size_t s = steps_.size(); s-- > 1;) {
    Step& step = steps_[s];
    step.groups.Build(*step.table, rows_[step.entry], std::move(step.positions));
    if (walkParent_[step.entry] < 0) continue;
    const auto parent = static_cast<std::size_t>(walkParent_[step.entry]);
    // Where the parent holds the step's key; a name it lacks leaves it as it is.
    std::vector<std::uint32_t> at;
    const ShapeEntry& p = shape_.entries[parent];
    for (std::uint32_t n : step.keyNames) {
      const auto it = std::lower_bound(p.names.begin(), p.names.end(), n);
      if (it == p.names.end() || *it != n) break;
      at.push_back(p.position[static_cast<std::size_t>(it - p.names.begin())]);
    }
    if (at.size() == step.keyNames.size()) KeepRowsThatJoin(*tableOf_[parent], rows_[parent], at, step.groups, workers);
  }
  for (const auto& r : rows_)
    if (r.empty()) return false;
  return true;
}

std::vector<OrderedJoin::Step> OrderedJoin::DescribeSteps(const std::vector<std::uint32_t>& order,
                                                          std::vector<bool> bound) const {
  std::vector<Step> steps(order.size());
  for (std::size_t s = 0; s < order.size(); ++s) {
    Step& step = steps[s];
    const ShapeEntry& entry = shape_.entries[order[s]];
    step.entry = order[s];
    step.table = tableOf_[order[s]];
    for (std::size_t i = 0; i < entry.names.size(); ++i) {
      if (bound[entry.names[i]]) {
        step.keyNames.push_back(entry.names[i]);
        step.positions.push_back(entry.position[i]);
      } else {
        step.binds.emplace_back(entry.names[i], entry.position[i]);
      }
    }
    for (std::uint32_t n : entry.names) bound[n] = true;
  }
  return steps;
}

const std::vector<OrderedJoin::Step>& OrderedJoin::WrittenRest() const {
  std::call_once(writtenOnce_, [this] {
    std::vector<bool> bound(shape_.columns.size(), false);
    std::vector<std::uint32_t> order;
    for (std::uint32_t e = 0; e < shape_.entries.size(); ++e) {
      if (e >= shape_.prefix) order.push_back(e);
      if (e < shape_.prefix)
        for (std::uint32_t n : shape_.entries[e].names) bound[n] = true;
    }
    std::vector<Step> steps = DescribeSteps(order, std::move(bound));
    for (Step& step : steps) step.groups.Build(*step.table, rows_[step.entry], std::move(step.positions));
    writtenRest_ = std::move(steps);
  });
  return writtenRest_;
}

egyrel OrderedJoin::Collect(Workers& workers, const WalkOptions& options) const {
  egyrel result;
  result.columns = columns();
  for (const egyrel* r : relations_) result.rows.KeepAliveAllOf(r->rows);
  CollectWalkers<Walker>(*this, workers, options, result.rows);
  return result;
}

OrderedJoin::Walker::Walker(const OrderedJoin& join) : join_(&join) {
  values_.resize(join.shape_.columns.size());
  tuple_.resize(join.steps_.size() - join.shape_.prefix);
}

void OrderedJoin::Walker::Bind(const Step& step, std::uint32_t row) {
  const RowView values = step.table->Row(row);
  for (const auto& [name, position] : step.binds) values_[name] = values[position];
}

std::span<const std::uint32_t> OrderedJoin::Walker::Matches(const Step& step) {
  key_.clear();
  for (std::uint32_t n : step.keyNames) key_.push_back(values_[n]);
  return step.groups.Find(key_);
}

void OrderedJoin::Walker::Walk(std::uint64_t begin, std::uint64_t end, EmitRow emit) {
  for (std::uint64_t u = begin; u < end; ++u) {
    Bind(join_->steps_[0], join_->firstRows_[u]);
    Prefix(1, emit);
  }
}

// The prefix as written: the rows of each entry in order, so that its joined
// rows come in the chain's order.
void OrderedJoin::Walker::Prefix(std::size_t step, EmitRow emit) {
  if (step == join_->shape_.prefix) {
    Complete(emit);
    return;
  }
  const Step& s = join_->steps_[step];
  const std::span<const std::uint32_t> rows = Matches(s);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Ahead(s, rows, i);
    Bind(s, rows[i]);
    Prefix(step + 1, emit);
  }
}

// The rows of a group lie apart: where their values are, and the bytes of
// the first value they bind, are asked for a few rows ahead of row i.
void OrderedJoin::Walker::Ahead(const Step& step, std::span<const std::uint32_t> rows, std::size_t i) {
  if (i + kRowsAhead < rows.size()) step.table->PrefetchRow(rows[i + kRowsAhead]);
  if (i + kBytesAhead < rows.size() && !step.binds.empty())
    step.table->PrefetchValue(rows[i + kBytesAhead], step.binds[0].second);
}

// Every completion of the prefix's row through the rest of the tree, as a
// tuple of rows in written order; false once they are more than are held.
bool OrderedJoin::Walker::Rest(std::size_t step) {
  if (step == join_->steps_.size()) {
    if (completions_.size() >= g_mostHeldRowNumbers) return false;
    completions_.insert(completions_.end(), tuple_.begin(), tuple_.end());
    return true;
  }
  const Step& s = join_->steps_[step];
  const std::size_t slot = s.entry - join_->shape_.prefix;
  const std::span<const std::uint32_t> rows = Matches(s);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows of a group lie apart: where their values are, and the bytes
    // of the first value they bind, are asked for a few rows ahead.
    if (i + kRowsAhead < rows.size()) s.table->PrefetchRow(rows[i + kRowsAhead]);
    if (i + kBytesAhead < rows.size() && !s.binds.empty())
      s.table->PrefetchValue(rows[i + kBytesAhead], s.binds[0].second);
    tuple_[slot] = rows[i];
    Bind(s, rows[i]);
    if (!Rest(step + 1)) return false;
  }
  return true;
}

// The rest of the entries as written, on the rows that join: what the chain
// does, for a prefix row too rich to sort its joined rows in memory.
void OrderedJoin::Walker::AsWritten(const std::vector<Step>& steps, std::size_t step, EmitRow emit) {
  if (step == steps.size()) {
    emit(values_);
    return;
  }
  for (std::uint32_t row : Matches(steps[step])) {
    Bind(steps[step], row);
    AsWritten(steps, step + 1, emit);
  }
}

// The completions in the order of their rows' numbers, entry by entry in
// written order: the order in which the chain would pair them.
void OrderedJoin::Walker::Complete(EmitRow emit) {
  const OrderedJoin& join = *join_;
  const std::size_t width = tuple_.size();
  if (width == 0) {
    emit(values_);
    return;
  }
  completions_.clear();
  if (!Rest(join.shape_.prefix)) {
    AsWritten(join.WrittenRest(), 0, emit);
    return;
  }
  const std::size_t count = completions_.size() / width;
  order_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) order_[i] = i;
  const std::uint32_t* const c = completions_.data();
  std::sort(order_.begin(), order_.end(), [c, width](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(c + a * width, c + a * width + width, c + b * width, c + b * width + width);
  });
  for (std::uint32_t i : order_) {
    for (std::size_t s = join.shape_.prefix; s < join.steps_.size(); ++s)
      Bind(join.steps_[s], c[std::size_t{i} * width + (join.steps_[s].entry - join.shape_.prefix)]);
    emit(values_);
  }
}

}  // namespace planner
