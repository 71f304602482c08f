// Parts done on several threads and committed in order, with chores between
// them: the order of one thread, every chore once, and a failure on one
// thread that ends the run on every thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel/ordered_parts.h"
#include "parallel/workers.h"

namespace {

using ordered_parts::ChoreDone;
using ordered_parts::Cutting;
using ordered_parts::Flush;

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
class OrderedParts : public testing::TestWithParam<Cutting> {};

TEST_P(OrderedParts, CommitsInUnitOrderAndDoesEveryChoreOnce) {
  constexpr std::size_t kChores = 300;
  Workers workers(3);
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
  ASSERT_TRUE(ordered_parts::RunInOrder<Lines>(workers, 3, cutting, work, commit, chore));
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

}  // namespace
