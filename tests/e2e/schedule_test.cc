// When the daemon publishes knock values, and with which timeouts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"

namespace brimvale::e2e {
namespace {
namespace schedule_test {

struct ScheduledPort {
  std::uint16_t port;
  std::uint64_t period;
  std::uint64_t tolerance;
  std::vector<std::string> psks;
};

using ScheduleTest = DaemonTest;

TEST_F(ScheduleTest, StartUpPublishesEveryValidValueThenTicksOnlyAtPeriodBoundaries) {
  // A long period shows start-up's timeouts for a phase that is almost
  // surely not 0; a short one shows the boundaries within seconds.
  const std::vector<ScheduledPort> ports = {
      {3001, 30, 10, {"e2e-schedule-long-1", "e2e-schedule-long-2"}},
      {3002, 2, 1, {"e2e-schedule-short"}},
  };
  testing::YamlConfig config;
  for (const auto& p : ports) {
    config.port(p.port, testing::YamlPort().period(p.period).tolerance(p.tolerance).psks(p.psks));
  }
  const std::uint64_t started = now_secs();
  ASSERT_NO_FATAL_FAILURE(start_daemon(config.text()));
  const std::uint64_t running = now_secs();

  // Start-up's one change: for every PSK the current period's value with
  // timeout period + tolerance - phase, and, inside the tolerance after a
  // boundary, the previous period's with a period less.
  std::map<std::uint16_t, std::vector<Publication>> at_start;
  for (const Publication& pub : daemon().publications()) {
    if (pub.by_change) at_start[pub.port].push_back(pub);
  }
  for (const auto& p : ports) {
    SCOPED_TRACE(fmt::format("port {}", p.port));
    bool current_of_every_psk = false;
    for (std::uint64_t t = started; t <= running && !current_of_every_psk; ++t) {
      std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
      for (std::uint64_t j = 0; t % p.period + j * p.period < p.period + p.tolerance; ++j) {
        for (const auto& psk : p.psks) {
          expected.emplace_back(make_key(psk, p.port, p.period).value_at(t - j * p.period).value(),
                                p.period + p.tolerance - t % p.period - j * p.period);
        }
      }
      std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
      for (const Publication& pub : at_start[p.port]) seen.emplace_back(pub.seq, pub.timeout);
      current_of_every_psk = seen == expected;
    }
    EXPECT_TRUE(current_of_every_psk)
        << "start-up's values are not those valid at any second between " << started << " and "
        << running;
  }

  // Three boundaries of the short period: exactly one value per PSK and
  // period, each with the full timeout (phase 0), and no publication at the
  // ticks in between.
  const ScheduledPort& short_port = ports[1];
  const KnockKey key = make_key(short_port.psks[0], short_port.port, short_port.period);
  std::optional<std::uint64_t> previous;
  for (int boundary = 1; boundary <= 3; ++boundary) {
    SCOPED_TRACE(fmt::format("boundary {}", boundary));
    Publication pub =
        boundary == 1
            ? next_boundary_publication(short_port.port, short_port.period + short_port.tolerance)
            : next_publication(short_port.port, 5s);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(pub.by_change);
    auto k = period_of(key, pub.seq);
    ASSERT_TRUE(k);
    if (previous) {
      EXPECT_EQ(*k, *previous + 1) << "not published exactly once per period";
    }
    EXPECT_EQ(pub.timeout, short_port.period + short_port.tolerance);
    previous = k;
  }

  // The long port publishes again only if one of its boundaries passed, and
  // then with its full timeout.
  const ScheduledPort& long_port = ports[0];
  for (const auto& pub : daemon().publications()) {
    if (pub.port != long_port.port || pub.by_change) continue;
    EXPECT_EQ(pub.timeout, long_port.period + long_port.tolerance)
        << "port " << long_port.port << " published between its period boundaries";
  }
}

}  // namespace schedule_test
}  // namespace
}  // namespace brimvale::e2e
