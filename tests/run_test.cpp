// The run sequence's own decisions, in-process: what a RELJOIN_THREADS
// setting asks for, and what a RELJOIN_MEMORY setting does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "app/memory_budget.h"
#include "app/run.h"

namespace {

// Two tables of cases check the parsers that turn a setting's text into a number. Each row pairs a
// text with the expected optional, and one parameterized test per table compares the parser's
// answer with it, so a refused text must give an empty optional and not zero. A null setting has a
// test of its own beside each table. The cases share no state and can run in any order.
struct ThreadSetting {
  const char* setting;
  std::optional<unsigned> threads;  // none: the setting is passed over for the default
};

class ThreadCountOf : public testing::TestWithParam<ThreadSetting> {};

// The quotes in the failure message make the blank in " 2" or "2 " visible.
TEST_P(ThreadCountOf, TakesExactlyTheDecimalNumbersFromOneTo256) {
  EXPECT_EQ(ParseThreadCount(GetParam().setting), GetParam().threads) << '"' << GetParam().setting << '"';
}

// The large numbers catch wrapping: 4294967298 is 2^32 + 2 and would become 2 if cut to 32 bits,
// and -18446744073709551614 becomes 2 when negated modulo 2^64. Test names are built from the
// index because gtest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Table, ThreadCountOf,
                         testing::Values(ThreadSetting{"1", 1u}, ThreadSetting{"2", 2u}, ThreadSetting{"8", 8u},
                                         ThreadSetting{"255", 255u}, ThreadSetting{"256", 256u},
                                         ThreadSetting{"257", std::nullopt}, ThreadSetting{"0", std::nullopt},
                                         ThreadSetting{"", std::nullopt}, ThreadSetting{" 2", std::nullopt},
                                         ThreadSetting{"2 ", std::nullopt}, ThreadSetting{"+3", std::nullopt},
                                         ThreadSetting{"-1", std::nullopt},
                                         ThreadSetting{"-18446744073709551614", std::nullopt},
                                         ThreadSetting{"4294967298", std::nullopt}, ThreadSetting{"02", std::nullopt},
                                         ThreadSetting{"0x10", std::nullopt}, ThreadSetting{"2.0", std::nullopt},
                                         ThreadSetting{"many", std::nullopt}),
                         [](const auto& p) { return "case_" + std::to_string(p.index); });

// Null is what std::getenv returns for an unset variable, as distinct from the empty text in the
// table.
TEST(ThreadCount, NoSettingIsPassedOver) { EXPECT_EQ(ParseThreadCount(nullptr), std::nullopt); }

struct MemorySetting {
  const char* setting;
  std::optional<std::uint64_t> bytes;  // none: the setting is passed over for the system's limits
};

class MemorySizeOf : public testing::TestWithParam<MemorySetting> {};

TEST_P(MemorySizeOf, TakesDecimalBytesWithAnOptionalUnit) {
  EXPECT_EQ(ParseMemorySize(GetParam().setting), GetParam().bytes) << '"' << GetParam().setting << '"';
}

// The 64-bit type keeps the products below in 64 bits; 3G is 3221225472, more than a 32-bit int
// holds.
constexpr std::uint64_t kKiB = 1024;
// The largest size taken is 2^62 bytes, and the limit holds after the unit is applied: 4294967297G
// is 2^62 + 2^30, which fits in 64 bits but is refused. Leading zeros are accepted here (007 is
// 7), unlike in a thread count, where 02 is refused. Units are upper case only.
INSTANTIATE_TEST_SUITE_P(Table, MemorySizeOf,
                         testing::Values(MemorySetting{"1", 1}, MemorySetting{"4096", 4096},
                                         MemorySetting{"64K", 64 * kKiB}, MemorySetting{"512M", 512 * kKiB* kKiB},
                                         MemorySetting{"3G", 3 * kKiB* kKiB* kKiB}, MemorySetting{"007", 7},
                                         MemorySetting{"4611686018427387904", std::uint64_t{1} << 62},
                                         MemorySetting{"4611686018427387905", std::nullopt},
                                         MemorySetting{"4294967297G", std::nullopt}, MemorySetting{"0", std::nullopt},
                                         MemorySetting{"0K", std::nullopt}, MemorySetting{"", std::nullopt},
                                         MemorySetting{"K", std::nullopt}, MemorySetting{"64k", std::nullopt},
                                         MemorySetting{"64KB", std::nullopt}, MemorySetting{"64 K", std::nullopt},
                                         MemorySetting{" 64", std::nullopt}, MemorySetting{"+64", std::nullopt},
                                         MemorySetting{"-1", std::nullopt}, MemorySetting{"1.5G", std::nullopt},
                                         MemorySetting{"99999999999999999999999", std::nullopt}),
                         [](const auto& p) { return "case_" + std::to_string(p.index); });

TEST(MemorySize, NoSettingIsPassedOver) { EXPECT_EQ(ParseMemorySize(nullptr), std::nullopt); }

}  // namespace
