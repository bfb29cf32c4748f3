/*
 * Checks how a real-time clock reading becomes whole seconds and milliseconds since the epoch, on
 * fixed readings and on the live clock. Milliseconds are compared as unsigned 128-bit values, and
 * a reading before the epoch must fail with a Clock error whose text gives how far before.
 */
#include "protocol/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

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
  // A nanosecond part below a whole millisecond is dropped: 5 s and 999999999 ns give 5 s and 5999
  // ms, not 6000.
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
  // Each read is bracketed by two direct clock readings, so its result must fall between their
  // truncated values.
  clock_gettime(CLOCK_REALTIME, &before);
  const auto secs = read_epoch_secs();
  const auto millis = read_epoch_millis();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);

  ASSERT_TRUE(secs) << secs.error().display();
  ASSERT_TRUE(millis) << millis.error().display();
  EXPECT_GE(*secs, std::uint64_t(before.tv_sec));
  EXPECT_LE(*secs, std::uint64_t(after.tv_sec));
  EXPECT_TRUE(*millis >= u128(before.tv_sec) * 1000 + before.tv_nsec / 1'000'000);
  EXPECT_TRUE(*millis <= u128(after.tv_sec) * 1000 + after.tv_nsec / 1'000'000);
}

TEST(ClockTest, AClockBeforeTheEpochIsAClockErrorThatSaysHowFarBefore) {
  struct Case {
    timespec now;
    std::string display;
  };
  // A negative tv_sec with a positive tv_nsec counts back from the second after it: -86400 s plus
  // 999999999 ns is 86399.000000001 s before the epoch, and -1 s plus 500000000 ns is 0.5 s
  // before.
  const Case cases[] = {
      {{-1, 500'000'000},
       "Unable to calculate epoch time: the real-time clock reads 0.500000000 s before the Unix "
       "epoch"},
      {{-1, 0},
       "Unable to calculate epoch time: the real-time clock reads 1.000000000 s before the Unix "
       "epoch"},
      {{-86'400, 999'999'999},
       "Unable to calculate epoch time: the real-time clock reads 86399.000000001 s before the "
       "Unix epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const auto secs = epoch_secs_at(c.now);
    ASSERT_FALSE(secs);
    EXPECT_EQ(secs.error().kind(), Error::Kind::Clock);
    EXPECT_EQ(secs.error().display(), c.display);
    const auto millis = epoch_millis_at(c.now);
    ASSERT_FALSE(millis);
    EXPECT_EQ(millis.error().display(), c.display);
  }
}

}  // namespace
}  // namespace brimvale
