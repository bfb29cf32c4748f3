// The values a knock record may carry: the window that key_of computes
// afresh, and PublishedValues, which keeps it between records, agreeing at
// every second of a few periods, across a reload and a clock set back; and
// where a refused value stands, against a fixed clock.
#include "daemon/published_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/load.h"
#include "daemon/apply.h"
#include "protocol/fingerprint.h"
#include "support/config_builder.h"
#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::TempDir;

constexpr std::uint64_t kStart = 1'700'000'000;

// Port 80's tolerance spans several of its periods.
const std::string kConfig =
    testing::YamlConfig()
        .port(22, testing::YamlPort().psk("alpha secret of the test"))
        .port(443, testing::YamlPort()
                       .psks({"beta secret of the test"})
                       .named_key("carol", "gamma secret of the test")
                       .period(60))
        .port(80, testing::YamlPort()
                      .psks({"delta secret of the test", "epsilon secret of the test",
                             "zeta secret of the test"})
                      .period(7)
                      .tolerance(30))
        .text();

class PublishedValuesTest : public ::testing::Test {
 protected:
  void load(const std::string& text, std::uint64_t now) {
    auto loaded = load_config(dir_.write("config.yaml", text));
    ASSERT_TRUE(loaded) << loaded.error().display();
    state_.config = std::move(*loaded);
    state_.loaded_at = now;
    ASSERT_TRUE(apply_config(firewall_, state_, resolve(state_.config), now));
  }

  /// Every value of the port's keys from two periods ahead to far behind
  /// now, and one no key makes: PublishedValues answers as key_of.
  void expect_agreement(std::uint64_t now) {
    for (std::uint16_t port : state_.config.port_numbers()) {
      const std::uint64_t period = state_.config.port_period(port);
      std::vector<std::uint32_t> candidates{123456789};
      for (const KnockKey& key : state_.ports.at(port).keys) {
        for (std::uint64_t t = now + 2 * period; t + 12 * period > now; t -= period) {
          candidates.push_back(key.value_at(t).value_or(0));
        }
      }
      for (std::uint32_t value : candidates) {
        ASSERT_EQ(cached_.key_of(state_, port, value, now), key_of(state_, port, value, now))
            << "port " << port << ", value " << value << ", at " << now;
      }
    }
  }

  TempDir dir_;
  FakeFirewall firewall_;
  DaemonState state_;
  PublishedValues cached_;
};

TEST_F(PublishedValuesTest, KeepsTheWindowThatKeyOfComputes) {
  ASSERT_NO_FATAL_FAILURE(load(kConfig, kStart));
  std::uint64_t now = kStart;
  for (; now < kStart + 150; ++now) ASSERT_NO_FATAL_FAILURE(expect_agreement(now));
  // A jump ahead, past every window, then the clock set back.
  for (std::uint64_t at : {kStart + 1000, kStart + 1001, kStart + 500, kStart + 499}) {
    ASSERT_NO_FATAL_FAILURE(expect_agreement(at));
  }
  // A reload with other keys and timing: nothing of the old ones is known.
  const std::uint32_t old22 = state_.ports.at(22).keys.at(0).value_at(now).value_or(0);
  ASSERT_EQ(cached_.key_of(state_, 22, old22, now), "#1");
  ASSERT_NO_FATAL_FAILURE(load(
      testing::YamlConfig()
          .port(22, testing::YamlPort().psk("another secret of the test").period(10))
          .port(80, testing::YamlPort().psks({"delta secret of the test"}).period(7).tolerance(30))
          .text(),
      now + 1));
  for (std::uint64_t t = now; t < now + 40; ++t) ASSERT_NO_FATAL_FAILURE(expect_agreement(t));
  EXPECT_EQ(cached_.key_of(state_, 22, old22, now), std::nullopt);
  EXPECT_EQ(cached_.key_of(state_, 443, 0, now), std::nullopt);
}

struct RefusedCase {
  std::string name;
  /// The value: of key `key` for now moved by `offset` seconds, or `value`
  /// itself where key is npos.
  std::size_t key;
  std::int64_t offset;
  std::uint32_t value;
  RefusedValue refused;
};

// Port 443: period 60, the default tolerance, keys #1 and carol; the clock
// 20 s into a period.
TEST_F(PublishedValuesTest, ARefusedValueIsExplainedByItsNearestPeriod) {
  constexpr std::size_t kNoKey = std::string::npos;
  using Kind = RefusedValue::Kind;
  const std::uint64_t now = kStart;
  ASSERT_EQ(now % 60, 20u);
  ASSERT_NO_FATAL_FAILURE(load(kConfig, now));
  const std::uint32_t used = 424242;
  state_.ports.at(443).used[used] = now + 30;
  const std::uint32_t expired = 434343;
  state_.ports.at(443).used[expired] = now;
  const RefusedCase cases[] = {
      {"TwoMinutesAhead", 1, 120, 0, {Kind::Ahead, "carol", 120}},
      {"ALittleAhead", 0, 45, 0, {Kind::Ahead, "#1", 60}},
      {"TenPeriodsAhead", 1, 600, 0, {Kind::Ahead, "carol", 600}},
      {"PeriodBefore", 0, -60, 0, {Kind::Behind, "#1", 60}},
      {"FivePeriodsBehind", 0, -300, 0, {Kind::Behind, "#1", 300}},
      {"TenPeriodsBehind", 1, -600, 0, {Kind::Behind, "carol", 600}},
      {"UsedCopy", kNoKey, 0, used, {Kind::Used, "", 0}},
      {"ValidNow", 1, 0, 0, {Kind::Used, "", 0}},
      {"NoKeys", kNoKey, 0, 123456789, {Kind::None, "", 600}},
      {"CopyExpired", kNoKey, 0, expired, {Kind::None, "", 600}},
      {"ElevenPeriodsAhead", 0, 660, 0, {Kind::None, "", 600}},
      {"ElevenPeriodsBehind", 0, -660, 0, {Kind::None, "", 600}},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t value =
        c.key == kNoKey
            ? c.value
            : state_.ports.at(443).keys.at(c.key).value_at(now + c.offset).value_or(0);
    RefusedValue expected = c.refused;
    if (expected.kind == Kind::Ahead || expected.kind == Kind::Behind) {
      expected.fingerprint = state_.ports.at(443).config->fingerprints.at(c.key);
      EXPECT_EQ(expected.fingerprint.size(), kFingerprintDigits);
    }
    EXPECT_EQ(cached_.explain(state_, 443, value, now), expected);
  }
  // The period before's value, its tolerance over 2 s ago, is from a clock
  // behind, not a used one.
  const std::uint64_t late = now - 8;
  const std::uint32_t expired_late =
      state_.ports.at(443).keys.at(0).value_at(late - 60).value_or(0);
  EXPECT_EQ(cached_.explain(state_, 443, expired_late, late),
            (RefusedValue{Kind::Behind, "#1", 60, state_.ports.at(443).config->fingerprints.at(0)}));
  // Another port's value is no value of this one.
  const std::uint32_t of22 = state_.ports.at(22).keys.at(0).value_at(now + 120).value_or(0);
  EXPECT_EQ(cached_.explain(state_, 443, of22, now).kind, Kind::None);
  EXPECT_EQ(cached_.explain(state_, 1, of22, now), RefusedValue{});
}

}  // namespace
}  // namespace brimvale
