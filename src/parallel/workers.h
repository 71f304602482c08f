// The threads of a run. Loading, indexing and the walk each split their work
// across them; they are started when a stage first has work for more than
// one, kept for the later stages, and stopped when the run ends. A thread the
// system will not start (no memory for its stack, a limit on threads) leaves
// the work to fewer, down to the calling thread alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/function_ref.h"

class Workers {
 public:
  // At most `most` threads do a stage's work: the calling thread and
  // most - 1 others, or, where the calling thread has work of its own
  // (writing what the others find), `most` others.
  explicit Workers(unsigned most = 1);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned most() const { return most_; }

  // Makes up to `n` threads besides the calling one ready and returns how
  // many are: fewer when the system refuses more.
  unsigned Ready(unsigned n);

  // Runs job(t) on each of the first `n` ready threads (t from 0 to n-1) and
  // alongside() on the calling thread; returns when all have returned. The
  // first exception of any of them is thrown again then. alongside() must
  // see to it that the jobs end, also when it throws.
  void Run(unsigned n, FunctionRef<void(unsigned)> job, FunctionRef<void()> alongside);

  // Runs task(i, t) for every i below `count`, on up to most() threads, the
  // calling thread among them; t (below most()) tells the threads apart.
  // Once a task throws, no further task starts, and the exception is thrown
  // again here.
  void ForEach(std::size_t count, FunctionRef<void(std::size_t, unsigned)> task);

 private:
  void Serve(unsigned t);

  const unsigned most_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  FunctionRef<void(unsigned)>* job_ = nullptr;  // the job of the current round
  unsigned round_ = 0;                          // counts the rounds, so that a thread takes each once
  unsigned asked_ = 0;                          // threads that take part in the current round
  unsigned running_ = 0;                        // of those, the ones not done yet
  bool stopping_ = false;
  std::exception_ptr error_;
};
