// The parallel layer: parts done on several threads and committed in order,
// with chores between them (the order of one thread, every chore once, a
// failure on one thread that ends the run on every thread, a failed commit
// that stops the parts not yet begun), the sizes of parts, and the tasks of
// Workers::ForEach, which stop once one has thrown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/ordered_parts.h"
#include "parallel/part_sizes.h"
#include "parallel/workers.h"

namespace {

using ordered_parts::ChoreDone;
using ordered_parts::Cutting;
using ordered_parts::Flush;
using ordered_parts::PartSizes;

// A part's result: the numbers of its units, one a line.
struct Lines {
  std::string text;
};

std::string UnitsText(std::uint64_t begin, std::uint64_t end) {
  std::string s;
  for (std::uint64_t u = begin; u < end; ++u) s += std::to_string(u) + "\n";
  return s;
}

// Parts of a few units, and parts that flush early, several times each.
class OrderedParts : public testing::TestWithParam<Cutting> {
 protected:
  void RunAndCheck(unsigned threads);
};

TEST_P(OrderedParts, CommitsInUnitOrderAndDoesEveryChoreOnce) {
  // A few threads, and more threads than parts fit in the window at once:
  // most of them wait, and each commit must wake the one that cuts next.
  for (const unsigned threads : {3u, 16u}) {
    SCOPED_TRACE(threads);
    RunAndCheck(threads);
  }
}

void OrderedParts::RunAndCheck(unsigned threads) {
  constexpr std::size_t kChores = 300;
  Workers workers(threads);
  std::string committed;
  std::atomic<std::size_t> nextChore{0};
  std::vector<std::atomic<int>> choreRuns(kChores);
  const auto work = [](std::uint64_t begin, std::uint64_t end, unsigned, Lines& r, Flush<Lines> flush,
                       std::size_t flushAt) -> std::size_t {
    std::size_t yielded = 0;
    for (std::uint64_t u = begin; u < end; ++u) {
      const std::string line = UnitsText(u, u + 1);
      r.text += line;
      yielded += line.size();
      if (r.text.size() >= flushAt && !flush(r)) break;
    }
    return yielded;
  };
  const auto commit = [&committed](Lines& r) {
    committed += r.text;
    r.text.clear();
    return true;
  };
  const auto chore = [&](unsigned, double) {
    const std::size_t k = nextChore.fetch_add(1);
    if (k >= kChores) return ChoreDone::kNoneLeft;
    ++choreRuns[k];
    return ChoreDone::kOne;
  };
  const Cutting& cutting = GetParam();
  ASSERT_TRUE(ordered_parts::RunInOrder<Lines>(workers, threads, cutting, work, commit, chore));
  EXPECT_EQ(committed, UnitsText(0, cutting.units));
  for (std::size_t k = 0; k < kChores; ++k) EXPECT_EQ(choreRuns[k].load(), 1) << k;
}

INSTANTIATE_TEST_SUITE_P(Cuttings, OrderedParts,
                         testing::Values(Cutting{.units = 5000, .fixedUnits = 7},
                                         Cutting{.units = 100000, .fixedUnits = 30011}, Cutting{.units = 100000}));

// One thread's chore fails while the other is inside a chore of its own,
// with no part left to cut: the failure reaches the caller, and no thread is
// left waiting for a part or a chore that will never come.
TEST(OrderedPartsFailure, DuringAnotherThreadsChoreEndsTheRun) {
  Workers workers(2);
  std::atomic<bool> callerAtTheEnd{false};
  const auto work = [](std::uint64_t, std::uint64_t, unsigned, Lines&, Flush<Lines>, std::size_t) -> std::size_t {
    return 0;
  };
  const auto commit = [](Lines&) { return true; };
  const auto chore = [&](unsigned worker, double due) {
    if (worker != 0) {
      while (!callerAtTheEnd) std::this_thread::yield();
      throw std::runtime_error("chore failed");
    }
    if (due < 1.0) return ChoreDone::kNotDue;
    // No part is left: the other thread fails meanwhile.
    callerAtTheEnd = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ChoreDone::kNotDue;
  };
  const Cutting cutting{.units = 1};
  auto run = std::async(std::launch::async, [&] {
    EXPECT_THROW(ordered_parts::RunInOrder<Lines>(workers, 2, cutting, work, commit, chore), std::runtime_error);
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "the run is still waiting 30 s after the failure\n");
    std::_Exit(1);  // the waiting threads cannot be joined
  }
  run.get();
}

// A commit that fails stops the run: the parts that threads had begun are
// done, but no further part begins, however many are left.
TEST(OrderedPartsFailure, FailedCommitStopsThePartsNotYetBegun) {
  constexpr unsigned kThreads = 3;
  Workers workers(kThreads);
  std::atomic<std::uint64_t> begun{0};
  const auto work = [&begun](std::uint64_t, std::uint64_t, unsigned, Lines& r, Flush<Lines>, std::size_t) {
    ++begun;
    r.text = "x";
    return std::size_t{1};
  };
  const auto commit = [](Lines&) { return false; };
  const Cutting cutting{.units = 1000000, .fixedUnits = 1};
  EXPECT_FALSE(ordered_parts::RunInOrder<Lines>(workers, kThreads, cutting, work, commit));
  // Two parts a thread may wait in the window when the first commit fails,
  // and each thread may have begun one more.
  EXPECT_LE(begun.load(), 3 * kThreads);
}

// A part's size from what the parts before it yielded: about half a flush,
// never less than one unit (a single row may yield more than a flush), never
// more than the cap, and the first size until a part has yielded a byte.
struct SizeRow {
  const char* what;
  std::uint64_t units, bytes;  // done so far
  std::uint64_t next;
};
void PrintTo(const SizeRow& r, std::ostream* os) { *os << r.what; }

class PartSizesOf : public testing::TestWithParam<SizeRow> {};

TEST_P(PartSizesOf, FollowWhatEarlierPartsYielded) {
  const SizeRow& row = GetParam();
  // 4 MiB waiting in a window of 4: a flush at 1 MiB, half a flush 512 KiB.
  PartSizes sizes(Cutting{.units = std::uint64_t{1} << 40, .firstUnits = 16}, 4);
  ASSERT_EQ(sizes.FlushAt(), std::size_t{1} << 20);
  if (row.units > 0) sizes.Done(row.units, row.bytes);
  EXPECT_EQ(sizes.Next(), row.next);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PartSizesOf,
    testing::Values(SizeRow{"nothing done yet: the first size", 0, 0, 16},
                    SizeRow{"parts that yielded nothing: the cap", 100, 0, std::uint64_t{1} << 20},
                    SizeRow{"a unit a byte: half a flush of units", 1000, 1000, std::uint64_t{1} << 19},
                    SizeRow{"a unit that yielded half a flush: one unit", 1, std::uint64_t{1} << 19, 1},
                    SizeRow{"a unit that yielded more than a flush: one unit", 1, std::uint64_t{3} << 20, 1},
                    SizeRow{"units that yielded little: the cap", std::uint64_t{1} << 30, 1, std::uint64_t{1} << 20}));

// What parts may hold while they wait for their turn grows with the threads,
// so that many threads cut parts as large as a few do, but stays bounded in
// bytes whatever the number of threads; a larger amount asked for is kept.
struct WaitingRow {
  const char* what;
  std::size_t asked;
  unsigned threads;
  std::size_t waiting;
};
void PrintTo(const WaitingRow& r, std::ostream* os) { *os << r.what; }

class WaitingBytesOf : public testing::TestWithParam<WaitingRow> {};

TEST_P(WaitingBytesOf, GrowWithTheThreadsWithinABound) {
  const WaitingRow& row = GetParam();
  EXPECT_EQ(PartSizes::WaitingBytes(Cutting{.units = 1, .waitingBytes = row.asked}, row.threads), row.waiting);
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
INSTANTIATE_TEST_SUITE_P(Table, WaitingBytesOf,
                         testing::Values(WaitingRow{"one thread: what is asked", 4 * kMiB, 1, 4 * kMiB},
                                         WaitingRow{"four threads: what is asked", 4 * kMiB, 4, 4 * kMiB},
                                         WaitingRow{"fifteen threads: a mebibyte each", 4 * kMiB, 15, 15 * kMiB},
                                         WaitingRow{"many threads: the bound", 4 * kMiB, 256, 16 * kMiB},
                                         WaitingRow{"more asked than the bound: kept", 64 * kMiB, 256, 64 * kMiB}));

// A task that throws stops the tasks not yet begun: the threads finish the
// task they are in, and take no other.
TEST(WorkersForEach, ATaskThatThrowsStopsTheTasksNotYetBegun) {
  constexpr unsigned kThreads = 3;
  Workers workers(kThreads);
  std::atomic<std::size_t> begun{0};
  std::atomic<bool> thrown{false};
  std::mutex lateMutex;
  std::set<std::thread::id> lateThreads;
  const auto task = [&](std::size_t i, unsigned) {
    ++begun;
    if (i == 0) {
      // Once the other threads are inside a task of their own (or a second
      // has passed: the system may have refused a thread).
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (begun.load() < kThreads && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      thrown = true;
      throw std::runtime_error("task failed");
    }
    if (thrown) {
      // Begun after the throw, but maybe before the failure is noted: the
      // exception takes a while to unwind under a sanitizer on a busy
      // machine, and a thread that returned at once would begin thousands
      // of tasks meanwhile. The first such task of a thread waits for it;
      // any after that should not have begun.
      bool first = false;
      {
        const std::lock_guard<std::mutex> lock(lateMutex);
        first = lateThreads.insert(std::this_thread::get_id()).second;
      }
      if (first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    while (!thrown) std::this_thread::yield();
    // Long enough for the failure to be noted before this task returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  EXPECT_THROW(workers.ForEach(100000, task), std::runtime_error);
  EXPECT_LE(begun.load(), 2 * kThreads);
}

}  // namespace
