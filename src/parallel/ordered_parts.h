// Work cut into parts that several threads take in turn, and whose results
// are committed in part order: the joined rows of many left rows are found
// and formatted on every core, and still leave in the order one thread would
// have produced them.
//
// The work is a range of units (the bytes of the first relation's rows, or
// its rows), cut into parts as threads ask for them. A part's size follows
// from what earlier parts yielded per unit, so that each yields about the
// same number of bytes: a few left rows that join thousands of rows make a
// part as much as many that join one. What waits to be committed is bounded
// in bytes, whatever the number of threads.
//
// There is no thread that only writes: the thread that finishes the part
// whose turn it is commits it (and any later parts already done), so that a
// part's bytes mostly leave from the cache of the core that formatted them.
// Between parts, threads do chores: small tasks that may run in any order,
// such as writing a chunk of the copy of the relation file.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "common/function_ref.h"
#include "parallel/workers.h"

namespace ordered_parts {

// How the units are cut and how much a part may hold.
struct Cutting {
  std::uint64_t units = 0;                          // the work is [0, units)
  std::uint64_t firstUnits = 1;                     // the size of the first parts, before any has yielded
  std::uint64_t fixedUnits = 0;                     // when not 0: every part this size (for tests)
  std::size_t waitingBytes = std::size_t{4} << 20;  // what all parts waiting for their turn may hold together
};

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

namespace detail {

template <class Result>
class Runner {
 public:
  Runner(const Cutting& cutting, std::size_t window, Work<Result> work, FunctionRef<bool(Result&)> commit, Chore* chore)
      : cutting_(cutting),
        window_(window),
        flushAt_(std::max(kMinFlush, cutting.waitingBytes / window)),
        work_(work),
        commit_(commit),
        chore_(chore),
        slots_(window) {}

  // What each thread runs: commit what is due, cut and do a part, a chore,
  // or wait, until every part is committed.
  void Serve(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const std::uint64_t seen = news_;
      if (stop_) return;
      if (CommitDue(lock)) continue;
      // Chores keep pace with the parts; when no part can be cut, or none is
      // left, they run whatever the pace. A chore runs unlocked: other
      // threads may have cut parts meanwhile, so whether a part may be cut
      // is asked again after it, or a part would take the slot of one not
      // yet committed.
      if (choresLeft_ && DoChore(lock, worker, CanCut() ? Done() : 1.0)) continue;
      if (CanCut()) {
        DoPart(lock, worker);
        continue;
      }
      const bool finished = cut_ >= cutting_.units && committed_ == parts_;
      if (finished && !choresLeft_) {
        Notify();
        return;
      }
      // A chore runs unlocked: what other threads told meanwhile (a failure
      // that stops the run, above all) is looked at again before waiting.
      if (news_ == seen) wake_.wait(lock);
    }
  }

  void Stop(std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    stop_ = true;
    Notify();
  }
  bool Stopped() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  std::exception_ptr Error() const { return error_; }
  static std::size_t MostWindow(const Cutting& cutting) {
    return std::max<std::size_t>(2, cutting.waitingBytes / kMinFlush);
  }
  bool Failed() const { return failed_; }
  std::size_t FlushAt() const { return flushAt_; }

 private:
  // A part flushes early from this many bytes on, however many threads wait.
  static constexpr std::size_t kMinFlush = std::size_t{64} << 10;
  // Units in a part at most, so that parts stay many where rows yield little.
  static constexpr std::uint64_t kMostUnits = std::uint64_t{1} << 20;

  // A result a cache line or more of its own: the threads that fill
  // neighbouring slots would otherwise write to one line at every row.
  struct alignas(64) Slot {
    Result result;
    bool done = false;
  };

  // Commits the part whose turn it is when it is done and no other commit
  // is under way; true when it did.
  bool CommitDue(std::unique_lock<std::mutex>& lock) {
    Slot& slot = slots_[committed_ % window_];
    if (committing_ || committed_ >= parts_ || !slot.done) return false;
    committing_ = true;
    lock.unlock();
    bool ok = false;
    try {
      ok = commit_(slot.result);
    } catch (...) {
      lock.lock();
      committing_ = false;
      throw;
    }
    lock.lock();
    slot.done = false;
    ++committed_;
    committing_ = false;
    if (!ok) Fail();
    Notify();
    return true;
  }

  void DoPart(std::unique_lock<std::mutex>& lock, unsigned worker) {
    const std::size_t part = parts_++;
    const std::uint64_t begin = cut_;
    const std::uint64_t end = cut_ = std::min(cutting_.units, cut_ + NextSize());
    lock.unlock();
    Slot& slot = slots_[part % window_];
    std::size_t yielded = 0;
    try {
      yielded = work_(
          begin, end, worker, slot.result, [this, part](Result& r) { return FlushEarly(part, r); }, flushAt_);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    unitsDone_ += end - begin;
    bytesDone_ += yielded;
    slot.done = true;
  }

  // A part may be cut: units are left, and the window has a free slot.
  bool CanCut() const { return cut_ < cutting_.units && parts_ < committed_ + window_; }

  // The share of the units done so far.
  double Done() const {
    return static_cast<double>(unitsDone_) / static_cast<double>(std::max<std::uint64_t>(1, cutting_.units));
  }

  // Does a chore if one is due; true when it did.
  bool DoChore(std::unique_lock<std::mutex>& lock, unsigned worker, double due) {
    lock.unlock();
    ChoreDone done = ChoreDone::kNotDue;
    try {
      done = (*chore_)(worker, due);
    } catch (...) {
      lock.lock();
      throw;
    }
    lock.lock();
    if (done == ChoreDone::kNoneLeft) {
      choresLeft_ = false;
      Notify();
    }
    return done == ChoreDone::kOne;
  }

  // The part's thread commits what it has, once the part's turn has come
  // and no other commit is under way.
  bool FlushEarly(std::size_t part, Result& r) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (committed_ == part && !committing_); });
      if (stop_) return false;
      committing_ = true;
    }
    bool ok = false;
    try {
      ok = commit_(r);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      committing_ = false;
      throw;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    committing_ = false;
    if (!ok) Fail();
    Notify();
    return ok;
  }

  void Fail() {
    failed_ = true;
    stop_ = true;
  }

  // Wakes the waiting threads; the mutex is held.
  void Notify() {
    ++news_;
    wake_.notify_all();
  }

  // Units for the next part: what is expected to yield half the bytes a
  // part may hold before it flushes.
  std::uint64_t NextSize() const {
    if (cutting_.fixedUnits > 0) return cutting_.fixedUnits;
    if (bytesDone_ == 0) return std::max<std::uint64_t>(1, unitsDone_ > 0 ? kMostUnits : cutting_.firstUnits);
    const double perByte = static_cast<double>(unitsDone_) / static_cast<double>(bytesDone_);
    const double units = perByte * static_cast<double>(flushAt_ / 2);
    return static_cast<std::uint64_t>(std::clamp(units, 1.0, static_cast<double>(kMostUnits)));
  }

  const Cutting cutting_;
  const std::size_t window_;
  const std::size_t flushAt_;
  Work<Result> work_;
  FunctionRef<bool(Result&)> commit_;
  Chore* chore_;
  std::vector<Slot> slots_;  // part p's result is in slot p % window
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t cut_ = 0;        // units cut into parts so far
  std::size_t parts_ = 0;        // parts cut so far
  std::size_t committed_ = 0;    // parts committed so far
  bool committing_ = false;      // a thread is committing
  std::uint64_t unitsDone_ = 0;  // units of the parts done
  std::uint64_t bytesDone_ = 0;  // what they yielded
  bool choresLeft_ = chore_ != nullptr;
  bool stop_ = false;
  bool failed_ = false;
  std::uint64_t news_ = 0;  // counts what threads were woken for
  std::exception_ptr error_;
};

}  // namespace detail

// Runs the parts on up to `threads` threads of `workers`, the calling thread
// among them, and commit(result) for each part in order: one commit at a
// time, on whichever thread. Threads do chores between parts, and all that
// are left at the end. When commit() returns false, no further part is
// started and the call returns false. An exception thrown by work or commit
// is thrown again here, after every thread has stopped.
template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> commit, Chore* chore) {
  const unsigned helpers = threads > 1 && cutting.units > 0 ? workers.Ready(threads - 1) : 0;
  // Two parts a thread, but no more than the bytes waiting allow at the
  // smallest flush: many threads share the same few megabytes.
  const std::size_t window = std::min(2 * std::size_t{helpers + 1}, detail::Runner<Result>::MostWindow(cutting));
  detail::Runner<Result> runner(cutting, window, work, commit, chore);
  const auto serve = [&runner](unsigned worker) {
    try {
      runner.Serve(worker);
    } catch (...) {
      runner.Stop(std::current_exception());
    }
  };
  if (helpers == 0)
    serve(0);
  else
    workers.Run(
        helpers, [&serve](unsigned t) { serve(t + 1); }, [&serve] { serve(0); });
  if (runner.Error()) std::rethrow_exception(runner.Error());
  return !runner.Failed();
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
