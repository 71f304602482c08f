// Work cut into numbered parts that several threads take in turn, while the
// calling thread takes the results in part order: the joined rows of many
// left rows are found and formatted on every core, and still leave in the
// order one thread would have produced them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "function_ref.h"

namespace ordered_parts {

// Hands what a part's result holds so far to consume() before the part is
// done, once every earlier part has been consumed, so that a part with a
// great many rows need not be held whole; false when consume() failed.
template <class Result>
using Flush = FunctionRef<bool(Result&)>;

// Runs work(part, worker, result, flush) for parts 0 .. parts-1 on up to
// `threads` threads (worker is the thread's number, below `threads`; result
// may hold an earlier part's result), and consume(result) for each part in
// order. A part is taken only when it is within a window of the last one
// consumed, so results waiting to be consumed stay few. consume() runs on one
// thread at a time, in part order. When it returns false, no further part is
// started and the call returns false. An exception thrown by work is thrown
// again here, after every thread has stopped.
template <class Result>
using Work = FunctionRef<void(std::size_t, unsigned, Result&, Flush<Result>)>;
template <class Result>
bool RunInOrder(std::size_t parts, unsigned threads, Work<Result> work, FunctionRef<bool(Result&)> consume);

namespace detail {

template <class Result>
class Runner {
 public:
  Runner(std::size_t parts, std::size_t window, Work<Result> work, FunctionRef<bool(Result&)> consume)
      : parts_(parts), window_(window), work_(work), consume_(consume), slots_(window), ready_(window, 0) {}

  void Serve(unsigned worker) {
    for (;;) {
      std::size_t part;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || next_ >= parts_ || next_ < consumed_ + window_; });
        if (stop_ || next_ >= parts_) return;
        part = next_++;
      }
      try {
        work_(part, worker, slots_[part % window_], [this, part](Result& r) { return FlushEarly(part, r); });
      } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) error_ = std::current_exception();
        stop_ = true;
        wake_.notify_all();
        return;
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_[part % window_] = 1;
      wake_.notify_all();
    }
  }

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

  bool Consume() {
    for (std::size_t part = 0; part < parts_; ++part) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || ready_[part % window_]; });
        if (stop_) return false;
      }
      const bool ok = consume_(slots_[part % window_]);
      const std::lock_guard<std::mutex> lock(mutex_);
      ready_[part % window_] = 0;
      consumed_ = part + 1;
      if (!ok) stop_ = true;
      wake_.notify_all();
      if (!ok) return false;
    }
    return true;
  }

  void Stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  std::exception_ptr Error() const { return error_; }

 private:
  const std::size_t parts_, window_;
  Work<Result> work_;
  FunctionRef<bool(Result&)> consume_;
  std::vector<Result> slots_;  // part p's result is in slot p % window
  std::vector<char> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t next_ = 0;      // the next part to take
  std::size_t consumed_ = 0;  // parts consumed so far
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace detail

template <class Result>
bool RunInOrder(std::size_t parts, unsigned threads, Work<Result> work, FunctionRef<bool(Result&)> consume) {
  if (threads <= 1 || parts <= 1) {
    Result result;
    for (std::size_t part = 0; part < parts; ++part) {
      work(part, 0, result, consume);
      if (!consume(result)) return false;
    }
    return true;
  }
  detail::Runner<Result> runner(parts, 2 * std::size_t{threads}, work, consume);
  std::vector<std::thread> started;
  try {
    for (unsigned t = 0; t < threads; ++t) started.emplace_back([&runner, t] { runner.Serve(t); });
  } catch (const std::system_error&) {
    // Fewer threads than asked for still do all the work; none at all, and
    // the calling thread does it alone.
    if (started.empty()) return RunInOrder<Result>(parts, 1, work, consume);
  }
  bool ok = false;
  try {
    ok = runner.Consume();
  } catch (...) {
    runner.Stop();
    for (auto& t : started) t.join();
    throw;
  }
  runner.Stop();
  for (auto& t : started) t.join();
  if (runner.Error()) std::rethrow_exception(runner.Error());
  return ok;
}

}  // namespace ordered_parts
