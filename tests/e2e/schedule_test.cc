// When the daemon publishes knock values, and with which timeouts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fixture.h"

namespace brimvale::e2e {
namespace {

struct ScheduledPort {
  std::uint16_t port;
  std::uint64_t period;
  std::uint64_t tolerance;
  std::vector<std::string> psks;
};

using ScheduleTest = DaemonTest;

TEST_F(ScheduleTest, FirstTickPublishesAtOnceThenOnlyAtPeriodBoundaries) {
  // A long period shows the first tick's timeout for a phase that is almost
  // surely not 0; a short one shows the boundaries within seconds.
  const std::vector<ScheduledPort> ports = {
      {3001, 30, 10, {"e2e-schedule-long-1", "e2e-schedule-long-2"}},
      {3002, 2, 1, {"e2e-schedule-short"}},
  };
  std::string yaml = "ports:\n";
  for (const auto& p : ports) {
    yaml += fmt::format("  {}:\n    period: {}\n    tolerance: {}\n    psk:\n", p.port, p.period,
                        p.tolerance);
    for (const auto& psk : p.psks) yaml += fmt::format("      - \"{}\"\n", psk);
  }
  const std::uint64_t started = now_secs();
  ASSERT_NO_FATAL_FAILURE(start_daemon(yaml));

  std::map<std::uint16_t, Publication> first;
  for (const auto& p : ports) {
    SCOPED_TRACE(fmt::format("port {}", p.port));
    // The first tick: one value per PSK, with timeout period + tolerance -
    // phase for the second the tick read (somewhere since the start).
    for (const auto& psk : p.psks) {
      Publication pub = next_publication(p.port);
      ASSERT_FALSE(HasFailure());
      const KnockKey key = make_key(psk, p.port, p.period);
      bool explained = false;
      for (std::uint64_t t = started; t <= now_secs() && !explained; ++t) {
        explained =
            key.value_at(t) == pub.seq && pub.timeout == p.period + p.tolerance - t % p.period;
      }
      EXPECT_TRUE(explained) << "value " << pub.seq << " with timeout " << pub.timeout
                             << "s is not the first tick's publication of any second since "
                             << started;
      first.emplace(p.port, pub);
    }
  }

  // Three boundaries of the short period: exactly one value per PSK and
  // period, each with the full timeout (phase 0), and no publication at the
  // ticks in between.
  const ScheduledPort& short_port = ports[1];
  const KnockKey key = make_key(short_port.psks[0], short_port.port, short_port.period);
  std::optional<std::uint64_t> previous = period_of(key, first.at(short_port.port).seq);
  ASSERT_TRUE(previous);
  for (int boundary = 1; boundary <= 3; ++boundary) {
    SCOPED_TRACE(fmt::format("boundary {}", boundary));
    Publication pub = next_publication(short_port.port, 5s);
    ASSERT_FALSE(HasFailure());
    auto k = period_of(key, pub.seq);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, *previous + 1) << "not published exactly once per period";
    EXPECT_EQ(pub.timeout, short_port.period + short_port.tolerance);
    previous = k;
  }

  // The long port publishes again only if one of its boundaries passed, and
  // then with its full timeout.
  const ScheduledPort& long_port = ports[0];
  int later = 0;
  for (const auto& pub : daemon().publications()) {
    if (pub.port != long_port.port) continue;
    if (++later <= static_cast<int>(long_port.psks.size())) continue;
    EXPECT_EQ(pub.timeout, long_port.period + long_port.tolerance)
        << "port " << long_port.port << " published between its period boundaries";
  }
}

}  // namespace
}  // namespace brimvale::e2e
