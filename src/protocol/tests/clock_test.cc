#include "protocol/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace brimvale {
namespace {

using u128 = unsigned __int128;

TEST(ClockTest, ConversionsTruncateTheSubSecondPart) {
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max();
  struct Case {
    timespec now;
    std::uint64_t secs;
    u128 millis;
  };
  const Case cases[] = {
      {{0, 0}, 0, 0},
      {{0, 999'999}, 0, 0},
      {{5, 999'999'999}, 5, 5'999},
      {{1'700'000'000, 1'000'000}, 1'700'000'000, u128{1'700'000'000'001}},
      // Beyond what u64 milliseconds could hold.
      {{kMaxSecs, 999'000'000}, std::uint64_t{kMaxSecs}, u128(kMaxSecs) * 1000 + 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.now.tv_sec << " s " << c.now.tv_nsec << " ns");
    EXPECT_EQ(epoch_secs_at(c.now), c.secs);
    EXPECT_TRUE(epoch_millis_at(c.now) == c.millis);
  }
}

TEST(ClockTest, ReadsTheRealTimeClock) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const std::uint64_t secs = epoch_secs();
  const u128 millis = epoch_millis();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);

  EXPECT_GE(secs, std::uint64_t(before.tv_sec));
  EXPECT_LE(secs, std::uint64_t(after.tv_sec));
  EXPECT_TRUE(millis >= u128(before.tv_sec) * 1000 + before.tv_nsec / 1'000'000);
  EXPECT_TRUE(millis <= u128(after.tv_sec) * 1000 + after.tv_nsec / 1'000'000);
}

using ClockDeathTest = testing::Test;

TEST_F(ClockDeathTest, ClockBeforeTheEpochIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const timespec half_second_before{-1, 500'000'000};
  EXPECT_EXIT((void)epoch_secs_at(half_second_before), testing::ExitedWithCode(101),
              "^Unable to calculate epoch time: .*0\\.500000000 s before the Unix epoch\n$");
  EXPECT_EXIT((void)epoch_millis_at(half_second_before), testing::ExitedWithCode(101),
              "^Unable to calculate epoch time");
}

}  // namespace
}  // namespace brimvale
