/*
 * Keeps a pool of threads that sleep between rounds of work. Run publishes a job under the mutex
 * and raises the round number; the threads asked for pick it up in Serve, and the last to finish
 * wakes the caller. ForEach builds on this, with helpers from Ready and the caller drawing indexes
 * from one shared counter. Ready and Run use threads_ without the lock, so calls to them must not
 * overlap.
 */
#include "parallel/workers.h"

#include <algorithm>
#include <atomic>

#include "platform/platform.h"

Workers::Workers(unsigned most) : most_(std::max(1u, most)) {}

Workers::~Workers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned Workers::Ready(unsigned n) {
  n = std::min(n, most_);
  // Threads already started are kept: with 3 running and 8 wanted, an answer of 2 still gives 3.
  if (n > threads_.size()) n = std::max(static_cast<unsigned>(threads_.size()), platform::FitThreadsToAddressSpace(n));
  struct Starting {
    Workers* workers;
    unsigned wanted;
  } starting{this, n};
  // The threads never take the signals that end a run: the calling thread
  // handles them for the output it writes.
  platform::WithInterruptsBlocked(
      [](void* context) {
        auto& s = *static_cast<Starting*>(context);
        std::vector<std::thread>& threads = s.workers->threads_;
        while (threads.size() < s.wanted) {
          try {
            threads.reserve(s.wanted);
            const auto t = static_cast<unsigned>(threads.size());
            Workers* w = s.workers;
            threads.emplace_back([w, t] { w->Serve(t); });
          } catch (...) {
            // No memory for another thread, or a limit on threads: the
            // ones already there do the work.
            return;
          }
        }
      },
      &starting);
  return static_cast<unsigned>(std::min<std::size_t>(n, threads_.size()));
}

void Workers::Serve(unsigned t) {
  unsigned seen = 0;
  for (;;) {
    FunctionRef<void(unsigned)>* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A thread started after earlier rounds has seen behind round_, but asked_ is 0 between
      // rounds, so it sleeps until a Run includes it.
      wake_.wait(lock, [&] { return stopping_ || (round_ != seen && t < asked_); });
      if (stopping_) return;
      seen = round_;
      job = job_;
    }
    std::exception_ptr error;
    try {
      (*job)(t);
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error && !error_) error_ = error;
    if (--running_ == 0) done_.notify_all();
  }
}

void Workers::Run(unsigned n, FunctionRef<void(unsigned)> job, FunctionRef<void()> alongside) {
  n = std::min<unsigned>(n, static_cast<unsigned>(threads_.size()));
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    asked_ = n;
    running_ = n;
    error_ = nullptr;
    ++round_;
  }
  wake_.notify_all();
  std::exception_ptr error;
  try {
    alongside();
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits even when alongside() threw, since the threads still use job, which lives in this call.
  done_.wait(lock, [&] { return running_ == 0; });
  asked_ = 0;
  if (!error) error = error_;
  error_ = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void Workers::ForEach(std::size_t count, FunctionRef<void(std::size_t, unsigned)> task) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto serve = [&](unsigned t) {
    try {
      // Each index goes to one thread; with 5 tasks and 3 threads the counter ends at 8, the draws
      // of 5, 6 and 7 ending the loops.
      for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) task(i, t);
    } catch (...) {
      failed = true;
      throw;
    }
  };
  // The caller works too, so 3 tasks need 2 helpers.
  const unsigned helpers = count > 1 ? Ready(static_cast<unsigned>(std::min<std::size_t>(count, most_) - 1)) : 0;
  if (helpers == 0) {
    serve(0);
    return;
  }
  Run(
      helpers, [&](unsigned t) { serve(t + 1); }, [&] { serve(0); });
}
