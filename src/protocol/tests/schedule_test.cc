/*
 * Checks Schedule's arithmetic against cases worked by hand: which periods are valid at a moment
 * and what each has left, the sets' timeout and size, the bound on values valid at once, the
 * publication window, how far back a late moment reaches, and over how many periods a refused
 * value is explained.
 */
#include "protocol/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace brimvale {
namespace {

using Valid = std::vector<Schedule::ValidPeriod>;

TEST(ScheduleTest, ThePeriodsValidAtATimeAndWhatEachHasLeft) {
  struct Case {
    std::uint64_t period, tolerance, now;
    Valid valid;
  };
  // At period 30, tolerance 10 and now 995 the phase is 5: the current value has 40 - 5 = 35 s
  // left, the one 30 s back 40 - 35 = 5, and the one before is out since 65 >= 40.
  const Case cases[] = {
      // Phase 10 of a 30 s period: the previous period's value is 10 s into
      // its tolerance of 10, so it has just run out.
      {30, 10, 1000, {{1000, 30}}},
      {30, 10, 995, {{995, 35}, {965, 5}}},
      {30, 0, 990, {{990, 30}}},
      // A tolerance of several periods keeps several earlier values.
      {10, 25, 1003, {{1003, 32}, {993, 22}, {983, 12}, {973, 2}}},
      {10, 30, 1000, {{1000, 40}, {990, 30}, {980, 20}, {970, 10}}},
      // No periods before the epoch.
      {30, 60, 5, {{5, 85}}},
      {30, 60, 35, {{35, 85}, {5, 55}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << ", tolerance " << c.tolerance
                                    << ", now " << c.now);
    const Schedule schedule(c.period, c.tolerance);
    EXPECT_EQ(schedule.valid_at(c.now), c.valid);
    EXPECT_EQ(schedule.current_remaining(c.now), c.valid.front().remaining);
    EXPECT_LE(schedule.valid_at(c.now).size() * 3, schedule.values_at_once(3));
  }
}

TEST(ScheduleTest, SetsWindowsAndValuesAtOnce) {
  struct Case {
    std::uint64_t period, tolerance;
    std::size_t keys;
    std::uint64_t set_timeout, set_size, at_once;
  };
  // For period 10, tolerance 25 and 3 keys: the timeout is 10 + 2 * 25 = 60, the size 3 * (25 / 10
  // + 8) = 30, and at once 3 * (2 + 2) = 12.
  const Case cases[] = {
      {30, 10, 1, 50, 8, 2},
      {30, 10, 2, 50, 16, 4},
      {10, 25, 3, 60, 30, 12},
      {30, 0, 0, 30, 0, 0},
      {1, 86400, 2, 172801, 2 * (86400 + 8), 2 * 86402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << ", tolerance " << c.tolerance
                                    << ", keys " << c.keys);
    const Schedule schedule(c.period, c.tolerance);
    EXPECT_EQ(schedule.set_timeout(), c.set_timeout);
    EXPECT_EQ(schedule.set_size(c.keys), c.set_size);
    EXPECT_EQ(schedule.values_at_once(c.keys), c.at_once);
  }
}

TEST(ScheduleTest, ValuesAtOnceOfAPeriodOfZeroOrOutOfRange) {
  EXPECT_EQ(Schedule(0, 10).values_at_once(5), 0u);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // kMax / 1 + 2 does not fit in 64 bits, so the count saturates at kMax.
  EXPECT_EQ(Schedule(1, kMax).values_at_once(2), kMax);
}

TEST(ScheduleTest, ThePublicationWindowMovesOnceAPeriod) {
  const Schedule schedule(30, 10);
  // At 1000 the period began at 990, and the window lies the tolerance of 10 before that.
  EXPECT_EQ(schedule.publication_window(1000), 990u - 10);
  EXPECT_EQ(schedule.publication_window(1019), 990u - 10);
  EXPECT_EQ(schedule.publication_window(1020), 1020u - 10);
  // Before the epoch's first tolerance the window wraps around, and still
  // differs from its neighbour.
  EXPECT_NE(schedule.publication_window(5), schedule.publication_window(35));
}

TEST(ScheduleTest, PeriodsBackReachTheValuesStillValidAMomentAgo) {
  struct Case {
    std::uint64_t period, tolerance, phase, lateness, back;
  };
  // At period 30, tolerance 10, phase 10 and no lateness, (30 + 10 - 10 - 1) / 30 is 0, because
  // the previous value ran out exactly now; five seconds of lateness make it 1.
  const Case cases[] = {
      {30, 10, 0, 0, 1},  {30, 10, 9, 0, 1},  {30, 10, 10, 0, 0},
      {30, 10, 10, 5, 1}, {30, 10, 15, 5, 0}, {10, 25, 3, 0, 3},
      {10, 25, 3, 5, 3},  {10, 25, 0, 5, 3},  {10, 30, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << ", tolerance " << c.tolerance
                                    << ", phase " << c.phase << ", lateness " << c.lateness);
    EXPECT_EQ(Schedule(c.period, c.tolerance).periods_back(c.phase, c.lateness), c.back);
  }
}

TEST(ScheduleTest, RefusedValuesAreExplainedTenPeriodsOrAnHourEachWay) {
  struct Case {
    std::uint64_t period, periods;
  };
  // The count is the smaller of 10 and 3600 / period rounded up: 361 still gives 10, and 400 gives
  // 9.
  const Case cases[] = {{1, 10}, {30, 10}, {360, 10}, {361, 10}, {400, 9},
                        {1800, 2}, {3600, 1}, {86400, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Schedule(c.period, 0).explained_periods(), c.periods) << "period " << c.period;
  }
}

}  // namespace
}  // namespace brimvale
