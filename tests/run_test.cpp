// The run sequence's own decisions, in-process: what a RELJOIN_THREADS
// setting asks for.
#include <gtest/gtest.h>

#include <optional>

#include "app/run.h"

namespace {

struct ThreadSetting {
  const char* setting;
  std::optional<unsigned> threads;  // none: the setting is passed over for the default
};

class ThreadCountOf : public testing::TestWithParam<ThreadSetting> {};

TEST_P(ThreadCountOf, TakesExactlyTheDecimalNumbersFromOneTo256) {
  EXPECT_EQ(ParseThreadCount(GetParam().setting), GetParam().threads) << '"' << GetParam().setting << '"';
}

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

TEST(ThreadCount, NoSettingIsPassedOver) { EXPECT_EQ(ParseThreadCount(nullptr), std::nullopt); }

}  // namespace
