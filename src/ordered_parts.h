// Work cut into parts that several threads take in turn, while the calling
// thread takes the results in part order: the joined rows of many left rows
// are found and formatted on every core, and still leave in the order one
// thread would have produced them.
//
// The work is a range of units (the bytes of the first relation's rows, or
// its rows), cut into parts as threads ask for them. A part's size follows
// from what earlier parts yielded per unit, so that each yields about the
// same number of bytes: a few left rows that join thousands of rows make a
// part as much as many that join one. What waits to be consumed is bounded
// in bytes, whatever the number of threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "function_ref.h"
#include "workers.h"

namespace ordered_parts {

// How the units are cut and how much a part may hold.
struct Cutting {
  std::uint64_t units = 0;                           // the work is [0, units)
  std::uint64_t firstUnits = 1;                      // the size of the first parts, before any has yielded
  std::uint64_t fixedUnits = 0;                      // when not 0: every part this size (for tests)
  std::size_t waitingBytes = std::size_t{4} << 20;  // what all waiting parts may hold together
};

// Hands what a part's result holds so far to consume() before the part is
// done, once every earlier part has been consumed, so that a part with a
// great many rows need not be held whole; false when consume() failed.
template <class Result>
using Flush = FunctionRef<bool(Result&)>;

// work(begin, end, worker, result, flush, flushAt) does the part [begin, end)
// on the thread numbered `worker` into `result` (which may hold an earlier
// part's result), calling flush() whenever the result holds flushAt bytes or
// more; it returns the bytes the part yielded in all.
template <class Result>
using Work = FunctionRef<std::size_t(std::uint64_t, std::uint64_t, unsigned, Result&, Flush<Result>, std::size_t)>;

namespace detail {

template <class Result>
class Runner {
 public:
  Runner(const Cutting& cutting, std::size_t window, Work<Result> work, FunctionRef<bool(Result&)> consume)
      : cutting_(cutting),
        window_(window),
        flushAt_(std::max(kMinFlush, cutting.waitingBytes / window)),
        work_(work),
        consume_(consume),
        slots_(window),
        ready_(window, 0) {}

  void Serve(unsigned worker) {
    for (;;) {
      std::size_t part;
      std::uint64_t begin, end;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || cut_ >= cutting_.units || parts_ < consumed_ + window_; });
        if (stop_ || cut_ >= cutting_.units) return;
        part = parts_++;
        begin = cut_;
        end = cut_ = std::min(cutting_.units, cut_ + NextSize());
      }
      std::size_t yielded;
      try {
        yielded = work_(
            begin, end, worker, slots_[part % window_].result, [this, part](Result& r) { return FlushEarly(part, r); },
            flushAt_);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        stop_ = true;
        wake_.notify_all();
        return;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      unitsDone_ += end - begin;
      bytesDone_ += yielded;
      ready_[part % window_] = 1;
      wake_.notify_all();
    }
  }

  // Consumes the parts in order; while the next part is not ready, idle()
  // does work of the calling thread's own, until it says none is left.
  bool Consume(FunctionRef<bool()>* idle) {
    bool idleLeft = idle != nullptr;
    for (std::size_t part = 0;; ++part) {
      const std::size_t slot = part % window_;
      for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto due = [&] { return stop_ || ready_[slot] || (part == parts_ && cut_ >= cutting_.units); };
        if (!idleLeft) {
          wake_.wait(lock, due);
          break;
        }
        if (due()) break;
        lock.unlock();
        idleLeft = (*idle)();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
        if (!ready_[slot]) return true;  // every part consumed
      }
      const bool ok = consume_(slots_[slot].result);
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_[slot] = 0;
      consumed_ = part + 1;
      if (!ok) stop_ = true;
      wake_.notify_all();
      if (!ok) return false;
    }
  }

  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  std::exception_ptr Error() const { return error_; }
  std::size_t FlushAt() const { return flushAt_; }

 private:
  // A part flushes early from this many bytes on, however many threads wait.
  static constexpr std::size_t kMinFlush = std::size_t{64} << 10;
  // Units in a part at most, so that parts stay many where rows yield little.
  static constexpr std::uint64_t kMostUnits = std::uint64_t{1} << 20;

  // The part's worker consumes what it has, once the part is next in line:
  // the calling thread is then waiting for this very part.
  bool FlushEarly(std::size_t part, Result& r) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || consumed_ == part; });
      if (stop_) return false;
    }
    if (consume_(r)) return true;
    Stop();
    return false;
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
  FunctionRef<bool(Result&)> consume_;
  // A result a cache line or more of its own: the threads that fill
  // neighbouring slots would otherwise write to one line at every row.
  struct alignas(64) Slot {
    Result result;
  };
  std::vector<Slot> slots_;  // part p's result is in slot p % window
  std::vector<char> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t cut_ = 0;        // units cut into parts so far
  std::size_t parts_ = 0;        // parts cut so far
  std::size_t consumed_ = 0;     // parts consumed so far
  std::uint64_t unitsDone_ = 0;  // units of the parts done
  std::uint64_t bytesDone_ = 0;  // what they yielded
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace detail

// Runs the parts on up to `threads` of `workers`' threads and consume(result)
// for each part in order, on the calling thread, which meanwhile calls
// idle() whenever the next part is not ready, until idle() returns false. A
// part is cut only when it is within a window of the last one consumed.
// consume() runs on one thread at a time, in part order. When it returns
// false, no further part is started and the call returns false. An exception
// thrown by work is thrown again here, after every thread has stopped.
// Without threads to help (one asked for, or none could be started), the
// calling thread does it all.
template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> consume, FunctionRef<bool()>* idle) {
  const unsigned helpers = threads > 1 && cutting.units > 0 ? workers.Ready(threads) : 0;
  const std::size_t window = 2 * std::size_t{std::max(1u, helpers)};
  detail::Runner<Result> runner(cutting, window, work, consume);
  if (helpers == 0) {
    Result result;
    const std::uint64_t size = cutting.fixedUnits > 0 ? cutting.fixedUnits : cutting.units;
    for (std::uint64_t begin = 0; begin < cutting.units; begin += size) {
      work(begin, std::min(cutting.units, begin + size), 0, result, consume, runner.FlushAt());
      if (!consume(result)) return false;
    }
    return true;
  }
  bool ok = false;
  workers.Run(
      helpers, [&runner](unsigned t) { runner.Serve(t); },
      [&] {
        try {
          ok = runner.Consume(idle);
        } catch (...) {
          runner.Stop();
          throw;
        }
        runner.Stop();
      });
  if (runner.Error()) std::rethrow_exception(runner.Error());
  return ok;
}

template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> consume) {
  return RunInOrder<Result>(workers, threads, cutting, work, consume, nullptr);
}

template <class Result>
bool RunInOrder(Workers& workers, unsigned threads, const Cutting& cutting, Work<Result> work,
                FunctionRef<bool(Result&)> consume, FunctionRef<bool()> idle) {
  return RunInOrder<Result>(workers, threads, cutting, work, consume, &idle);
}

}  // namespace ordered_parts
