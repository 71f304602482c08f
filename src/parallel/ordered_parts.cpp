// The scheduler of parts committed in order: every thread commits what is
// due, cuts and does a part, or a chore, until every part is committed.
#include "parallel/ordered_parts.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace ordered_parts {
namespace {

class Runner {
 public:
  Runner(const Cutting& cutting, std::size_t window, const SlotCalls& calls)
      : cutting_(cutting),
        window_(window),
        sizes_(cutting, window),
        calls_(calls),
        done_(window, false),
        choresLeft_(calls.chore != nullptr) {
    calls_.makeSlots(window);
  }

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
      if (choresLeft_ && DoChore(lock, worker, CanCut() ? sizes_.ShareDone() : 1.0)) continue;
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
  std::exception_ptr Error() const { return error_; }
  bool Failed() const { return failed_; }

 private:
  // Runs call() unlocked, and locks again however it ends.
  template <class Call>
  static auto Unlocked(std::unique_lock<std::mutex>& lock, Call call) {
    lock.unlock();
    struct Relock {
      std::unique_lock<std::mutex>& lock;
      ~Relock() { lock.lock(); }
    } relock{lock};
    return call();
  }

  // Commits the part whose turn it is when it is done and no other commit
  // is under way; true when it did.
  bool CommitDue(std::unique_lock<std::mutex>& lock) {
    const std::size_t slot = committed_ % window_;
    if (committing_ || committed_ >= parts_ || !done_[slot]) return false;
    Commit(lock, slot, [&] {
      done_[slot] = false;
      ++committed_;
    });
    return true;
  }

  // Commits what the slot holds, unlocked and as the one commit under way;
  // then, locked again, after() and the news; false when the commit failed.
  template <class After>
  bool Commit(std::unique_lock<std::mutex>& lock, std::size_t slot, After after) {
    committing_ = true;
    bool ok = false;
    try {
      ok = Unlocked(lock, [&] { return calls_.commit(slot); });
    } catch (...) {
      committing_ = false;
      throw;
    }
    committing_ = false;
    after();
    if (!ok) Fail();
    // A commit frees one slot of the window: one waiting thread can cut the
    // next part. Waking every thread at every part of a walk that yields
    // many bytes a row keeps them all fighting for the lock the committing
    // thread needs. Once no part is left to cut, every thread may help with
    // the chores or leave.
    if (stop_ || cut_ >= cutting_.units)
      Notify();
    else
      NotifyOne();
    return ok;
  }

  void DoPart(std::unique_lock<std::mutex>& lock, unsigned worker) {
    const std::size_t part = parts_++;
    const std::uint64_t begin = cut_;
    const std::uint64_t end = cut_ = std::min(cutting_.units, cut_ + sizes_.Next());
    const std::size_t slot = part % window_;
    const std::size_t yielded = Unlocked(lock, [&] {
      return calls_.work(
          begin, end, worker, slot, [this, part, slot] { return FlushEarly(part, slot); }, sizes_.FlushAt());
    });
    sizes_.Done(end - begin, yielded);
    done_[slot] = true;
  }

  // A part may be cut: units are left, and the window has a free slot.
  bool CanCut() const { return cut_ < cutting_.units && parts_ < committed_ + window_; }

  // Does a chore if one is due; true when it did.
  bool DoChore(std::unique_lock<std::mutex>& lock, unsigned worker, double due) {
    const ChoreDone done = Unlocked(lock, [&] { return (*calls_.chore)(worker, due); });
    if (done == ChoreDone::kNoneLeft) {
      choresLeft_ = false;
      Notify();
    }
    return done == ChoreDone::kOne;
  }

  // The part's thread commits what it has, once the part's turn has come
  // and no other commit is under way.
  bool FlushEarly(std::size_t part, std::size_t slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    turn_.wait(lock, [&] { return stop_ || (committed_ == part && !committing_); });
    if (stop_) return false;
    return Commit(lock, slot, [] {});
  }

  void Fail() {
    failed_ = true;
    stop_ = true;
  }

  // Wakes the waiting threads; the mutex is held.
  void Notify() {
    ++news_;
    wake_.notify_all();
    turn_.notify_all();
  }
  // Wakes one thread waiting for work, and the threads waiting in a part
  // for their turn to commit; the mutex is held.
  void NotifyOne() {
    ++news_;
    wake_.notify_one();
    turn_.notify_all();
  }

  const Cutting cutting_;
  const std::size_t window_;
  PartSizes sizes_;
  const SlotCalls& calls_;
  std::vector<bool> done_;  // part p is done and waits in slot p % window
  std::mutex mutex_;
  std::condition_variable wake_;  // threads with nothing to do
  std::condition_variable turn_;  // threads in a part, waiting to commit what it holds
  std::uint64_t cut_ = 0;         // units cut into parts so far
  std::size_t parts_ = 0;         // parts cut so far
  std::size_t committed_ = 0;     // parts committed so far
  bool committing_ = false;       // a thread is committing
  bool choresLeft_;
  bool stop_ = false;
  bool failed_ = false;
  std::uint64_t news_ = 0;  // counts what threads were woken for
  std::exception_ptr error_;
};

}  // namespace

bool RunSlotsInOrder(Workers& workers, unsigned threads, const Cutting& asked, const SlotCalls& calls) {
  const unsigned helpers = threads > 1 && asked.units > 0 ? workers.Ready(threads - 1) : 0;
  Cutting cutting = asked;
  cutting.waitingBytes = PartSizes::WaitingBytes(asked, helpers + 1);
  // Two parts a thread, but no more than the bytes waiting allow at the
  // smallest flush: many threads share the same few megabytes.
  const std::size_t window = std::min(2 * std::size_t{helpers + 1}, PartSizes::MostWindow(cutting));
  Runner runner(cutting, window, calls);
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

}  // namespace ordered_parts
