// Work cut into parts that several threads take in turn, and whose results
// are committed in part order: the joined rows of many left rows are found
// and formatted on every core, and still leave in the order one thread would
// have produced them.
//
// The work is a range of units (the bytes of the first relation's rows, or
// its rows), cut into parts as threads ask for them (part_sizes.h).
//
// There is no thread that only writes: the thread that finishes the part
// whose turn it is commits it (and any later parts already done), so that a
// part's bytes mostly leave from the cache of the core that formatted them.
// Between parts, threads do chores: small tasks that may run in any order,
// such as writing a chunk of the copy of the relation file.
//
// The scheduler (ordered_parts.cpp) knows parts' results only as numbered
// slots; RunInOrder below keeps the results of the caller's type in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/function_ref.h"
#include "parallel/part_sizes.h"
#include "parallel/workers.h"

namespace ordered_parts {

// Hands what a part's result holds so far to commit() before the part is
// done, once every earlier part has been committed, so that a part with a
// great many rows need not be held whole; false when commit() failed.
template <class Result>
using Flush = FunctionRef<bool(Result&)>;

// work(begin, end, worker, result, flush, flushAt) does the part [begin, end)
// on the thread numbered `worker` into `result` (which may hold an earlier
// part's result), calling flush() whenever the result holds flushAt bytes or
// more; it returns the bytes the part yielded in all.
template <class Result>
using Work = FunctionRef<std::size_t(std::uint64_t, std::uint64_t, unsigned, Result&, Flush<Result>, std::size_t)>;

// Chores: chore(worker, due) does one task on the thread numbered `worker`
// if the share of its tasks done is below `due` (from 0 to 1: the share of
// the parts' units done so far, which chores keep pace with).
enum class ChoreDone { kOne, kNotDue, kNoneLeft };
using Chore = FunctionRef<ChoreDone(unsigned, double)>;

// What the scheduler calls, with results named by their slot.
struct SlotCalls {
  // Makes `window` slots, numbered from 0; called once, before any work.
  FunctionRef<void(std::size_t)> makeSlots;
  // As Work, into the slot numbered `slot`; flush() commits what it holds.
  FunctionRef<std::size_t(std::uint64_t, std::uint64_t, unsigned, std::size_t, FunctionRef<bool()>, std::size_t)> work;
  // Commits what the slot holds; false when the run must stop.
  FunctionRef<bool(std::size_t)> commit;
  Chore* chore = nullptr;
};

// RunInOrder on slots: the scheduler itself.
bool RunSlotsInOrder(Workers& workers, unsigned threads, const Cutting& cutting, const SlotCalls& calls);

// Runs the parts on up to `threads` threads of `workers`, the calling thread
// among them, and commit(result) for each part in order: one commit at a
// time, on whichever thread. Threads do chores between parts, and all that
// are left at the end. When commit() returns false, no further part is
// started and the call returns false. An exception thrown by work or commit
// is thrown again here, after every thread has stopped.
template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> commit, Chore* chore) {
  // A result a cache line or more of its own: the threads that fill
  // neighbouring slots would otherwise write to one line at every row.
  struct alignas(64) Slot {
    Result result;
  };
  std::vector<Slot> slots;
  const auto makeSlots = [&slots](std::size_t window) { slots.resize(window); };
  const auto slotWork = [&slots, work](std::uint64_t begin, std::uint64_t end, unsigned worker, std::size_t slot,
                                       FunctionRef<bool()> flush, std::size_t flushAt) {
    return work(
        begin, end, worker, slots[slot].result, [flush](Result&) { return flush(); }, flushAt);
  };
  const auto slotCommit = [&slots, commit](std::size_t slot) { return commit(slots[slot].result); };
  return RunSlotsInOrder(workers, threads, cutting, {makeSlots, slotWork, slotCommit, chore});
}

template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> commit) {
  return RunInOrder<Result>(workers, threads, cutting, work, commit, nullptr);
}

template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> commit, Chore chore) {
  return RunInOrder<Result>(workers, threads, cutting, work, commit, &chore);
}

}  // namespace ordered_parts
