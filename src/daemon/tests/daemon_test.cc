/*
 * Checks how the daemon turns a configuration into firewall changes and timed publications of
 * knock values, against a fake firewall that records each call. apply_config is driven with whole
 * configurations, and its recorded Protection is inspected for set sizes, timeouts, valid values,
 * retirements and which ports count afresh. try_cleanup is checked for deleting the table or
 * closing the ports, with a fallback one port at a time. run_tick is driven through TickTest,
 * which builds port states by hand and renders each publication as "port seq timeout" text.
 * Expected values come from Schedule and KnockKey.
 */
#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::bytes;
using testing::state_of;
using testing::windows_of;
using testing::FakeFirewall;
using testing::FdCapture;
using testing::LogCapture;
using Op = FakeFirewall::Op;

// Builds a PSK port. Options left empty are filled from the global section or the defaults when
// the configuration is resolved.
PortConfig port_config(std::vector<std::string> psks, std::optional<std::uint64_t> period = {},
                       std::optional<std::uint64_t> tolerance = {},
                       std::optional<bool> reject = {}) {
  PortConfig config;
  config.psk = PskPortConfig{std::move(psks)};
  config.period = period;
  config.tolerance = tolerance;
  config.reject = reject;
  return config;
}

// The ports in the order the change lists them, which is ascending in every case here.
std::vector<std::uint16_t> ports_of(const nft::Protection& p) {
  std::vector<std::uint16_t> out;
  for (const nft::PortProtection& port : p.ports) out.push_back(port.settings.port);
  return out;
}

/// The port's value sets as the firewall declares them.
std::uint64_t set_timeout_of(const nft::PortProtection& p) {
  // Expected figures come through Schedule rather than literals, so the cases check that each
  // port's settings reach the firewall. For example, period 30 with tolerance 10 gives a timeout
  // of 50.
  return Schedule(p.settings.period, p.settings.tolerance).set_timeout();
}
std::uint64_t set_size_of(const nft::PortProtection& p) {
  // Size grows with the number of PSKs: one PSK at period 30 and tolerance 10 needs 8 slots, and
  // two at 30 and 60 need 20.
  return Schedule(p.settings.period, p.settings.tolerance).set_size(p.settings.psk_count);
}

std::uint32_t value_of(const std::string& psk, std::uint16_t port, std::uint64_t period,
                       std::uint64_t t) {
  // The value a PSK gives on a port at time t; .value() makes a failing key or time abort the
  // test.
  return KnockKey::create(bytes(psk), port, period).value().value_at(t).value();
}

// Each test gets a fresh fake firewall, an empty daemon state and a capture of the log.
class DaemonTest : public ::testing::Test {
 protected:
  FakeFirewall firewall_;
  DaemonState state_ = state_of({});
  LogCapture log_;
};

// ---------------------------------------------------------------- apply_config

TEST_F(DaemonTest, FirstApplyProtectsEveryPortWithTimeoutAndSizeFromItsSettings) {
  Config config;
  config.ports[22] = port_config({"alpha"}, 30, 10);
  config.ports[443] = port_config({"beta", "gamma"}, 10, 30, true);
  config.ports[8080] = port_config({"delta", "epsilon"}, 30, 60);

  // The apply time 1000 fixes the windows checked at the end. Each window is 1000 less its phase
  // in the period less the tolerance; port 22, with period 30, has phase 10 and tolerance 10, so
  // its window is 980.
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(config), 1000));

  ASSERT_EQ(firewall_.applied().size(), 1u);
  const nft::Protection& want = firewall_.applied()[0];
  EXPECT_EQ(ports_of(want), (std::vector<std::uint16_t>{22, 443, 8080}));
  EXPECT_TRUE(want.retired.empty());
  struct Expected {
    std::uint64_t timeout, size;
    nft::Action action;
  };
  // One row per port in ascending order; only 443 sets reject, so only it gets Reject.
  const Expected expected[] = {{50, 8, nft::Action::Drop},
                               {70, 22, nft::Action::Reject},
                               {150, 20, nft::Action::Drop}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want.ports[i].settings.port);
    EXPECT_EQ(set_timeout_of(want.ports[i]), expected[i].timeout);
    EXPECT_EQ(set_size_of(want.ports[i]), expected[i].size);
    EXPECT_EQ(nft::action_of(want.ports[i].settings), expected[i].action);
  }

  // One key per PSK, in order, derived from the port and its period.
  ASSERT_EQ(state_.ports.size(), 3u);
  ASSERT_EQ(state_.ports.at(443).keys.size(), 2u);
  EXPECT_EQ(state_.ports.at(22).keys.at(0).value_at(1000).value(), value_of("alpha", 22, 30, 1000));
  EXPECT_EQ(state_.ports.at(443).keys.at(0).value_at(1000).value(), value_of("beta", 443, 10, 1000));
  EXPECT_EQ(state_.ports.at(443).keys.at(1).value_at(1000).value(), value_of("gamma", 443, 10, 1000));
  // Each key carries its port's period, so 8080's second key has period 30.
  EXPECT_EQ(state_.ports.at(8080).keys.at(1).period(), 30u);
  // What was published is recorded, so the next tick does not add it again.
  EXPECT_EQ(windows_of(state_.ports), (std::map<std::uint16_t, std::uint64_t>{{22, 1000 - 10 - 10}, {443, 1000 - 0 - 30},
                                          {8080, 1000 - 10 - 60}}));
}

// The values valid when the change commits: the current period's, and an
// earlier period's while its tolerance lasts, each with the time it has left.
TEST_F(DaemonTest, ApplyMakesEveryValidValueValidAtOnce) {
  struct Row {
    const char* what;
    std::uint64_t period, tolerance, now;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> valid;  // (time of the period, timeout)
  };
  // The time left is the period's end plus the tolerance minus now. At 124, with period 30 and
  // tolerance 10, the current period ends at 150, giving 36; the earlier one ended at 120, giving
  // 6. At 130 the earlier one has 0 left and is not sent. With period 10 and tolerance 25 at 123,
  // four periods remain, with 32, 22, 12 and 2 left.
  const Row rows[] = {
      {"inside the tolerance after a boundary", 30, 10, 124, {{124, 36}, {94, 6}}},
      {"at the boundary", 30, 10, 120, {{120, 40}, {90, 10}}},
      {"when the tolerance ran out", 30, 10, 130, {{130, 30}}},
      {"outside the tolerance", 30, 10, 145, {{145, 15}}},
      {"no tolerance", 30, 0, 120, {{120, 30}}},
      {"tolerance over two periods", 10, 25, 123, {{123, 32}, {113, 22}, {103, 12}, {93, 2}}},
      {"no periods before the epoch", 30, 10, 5, {{5, 35}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh fake for each row, so applied().at(0) is this row's change.
    FakeFirewall firewall;
    Config config;
    config.ports[22] = port_config({"alpha"}, row.period, row.tolerance);
    ASSERT_TRUE(apply_config(firewall, state_, resolve(config), row.now));
    std::vector<nft::TimedValue> expected;
    for (const auto& [t, timeout] : row.valid) {
      expected.push_back({value_of("alpha", 22, row.period, t), timeout});
    }
    EXPECT_EQ(firewall.applied().at(0).ports.at(0).valid, expected);
  }
}

// Port 22 takes everything from global, its PSKs included; port 80 keeps its own PSK but inherits
// period 60 and reject.
TEST_F(DaemonTest, SettingsComeFromGlobalAndDefaults) {
  Config config;
  config.global = port_config({"shared-1", "shared-2"}, 60);
  config.global->reject = true;
  config.ports[22] = PortConfig{};          // all from global: p 60, t 10, 2 PSKs
  config.ports[80] = port_config({"own"});  // own PSK, period 60 from global

  ASSERT_TRUE(apply_config(firewall_, state_, resolve(config), 600));

  const nft::Protection& want = firewall_.applied().at(0);
  // With period 60 and tolerance 10 the timeout is 80; two PSKs need 16 slots, and port 80's
  // single PSK needs 8.
  EXPECT_EQ(set_timeout_of(want.ports[0]), 80u);
  EXPECT_EQ(set_size_of(want.ports[0]), 16u);
  EXPECT_EQ(nft::action_of(want.ports[0].settings), nft::Action::Reject);
  EXPECT_EQ(set_size_of(want.ports[1]), 8u);
  EXPECT_EQ(state_.ports.at(22).keys.at(1).value_at(600).value(), value_of("shared-2", 22, 60, 600));
}

// A port with no PSKs is still protected and kept in the state, with zero-size sets and nothing
// valid.
TEST_F(DaemonTest, EmptyPskListGivesNoKeysNoValuesAndSetSizeZero) {
  Config config;
  config.ports[22] = port_config({});
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(config), 100));
  EXPECT_EQ(set_size_of(firewall_.applied().at(0).ports.at(0)), 0u);
  EXPECT_TRUE(firewall_.applied().at(0).ports.at(0).valid.empty());
  ASSERT_TRUE(state_.ports.contains(22));
  EXPECT_TRUE(state_.ports.at(22).keys.empty());
}

// A port the new configuration drops is retired as the previous configuration said: closed when
// its leave_policy was set, removed otherwise, and with its previous action either way.
TEST_F(DaemonTest, ReapplyRetiresGonePortsWithThePreviousLeaveFlag) {
  for (bool previous_leave : {true, false}) {
    SCOPED_TRACE(previous_leave);
    FakeFirewall firewall;
    Config previous;
    previous.ports[22] = port_config({"alpha"});
    previous.ports[80] = port_config({"beta"}, {}, {}, true);
    previous.ports[443] = port_config({"gamma"});
    previous.leave_policy = previous_leave;
    Config next;
    next.ports[22] = port_config({"alpha"});
    next.ports[443] = port_config({"gamma", "delta"});
    next.ports[8080] = port_config({"epsilon"});
    // The next configuration's own leave flag plays no part in retiring.
    next.leave_policy = !previous_leave;

    ASSERT_TRUE(apply_config(firewall, state_, resolve(previous), 100));
    // Both applies use time 100; the second is the one whose change is checked.
    ASSERT_TRUE(apply_config(firewall, state_, resolve(next), 100));

    const nft::Protection& want = firewall.applied().at(1);
    ASSERT_EQ(want.retired.size(), 1u);
    EXPECT_EQ(want.retired[0].port, 80);
    EXPECT_EQ(want.retired[0].how,
              previous_leave ? nft::Retirement::LeaveClosed : nft::Retirement::Remove);
    // The retired 80 keeps the Reject action it had.
    EXPECT_EQ(want.retired[0].action, nft::Action::Reject);
    // Unchanged port 22 is part of the change like the others.
    EXPECT_EQ(ports_of(want), (std::vector<std::uint16_t>{22, 443, 8080}));
    EXPECT_FALSE(state_.ports.contains(80));
    EXPECT_EQ(state_.ports.at(443).keys.size(), 2u);
    EXPECT_EQ(state_.ports.at(8080).keys.size(), 1u);
  }
}

// The ports that are new or whose settings changed count afresh in the
// table's shared sets, as their counting starts anew; the others, and a
// repair of the same configuration, keep their counts.
TEST_F(DaemonTest, NewAndChangedPortsCountAfreshAndARepairKeepsTheCounts) {
  Config first;
  first.ports[22] = port_config({"alpha"});
  first.ports[80] = port_config({"beta"});
  first.ports[443] = port_config({"gamma"});
  Config next = first;
  next.ports[80] = port_config({"beta"}, 60);
  next.ports.erase(443);
  next.ports[8080] = port_config({"delta"});
  // Lists the ports of one change that are marked to count afresh.
  const auto afresh = [](const nft::Protection& want) {
    std::vector<std::uint16_t> out;
    for (const nft::PortProtection& port : want.ports) {
      if (port.counts_afresh) out.push_back(port.settings.port);
    }
    return out;
  };
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(first), 100));
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(next), 100));
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(first), 100));
  // A repair at the same time, with the running resolved configuration, marks nothing afresh.
  ASSERT_TRUE(apply_config(firewall_, state_, state_.resolved, 100, Commit::IfDifferent));
  ASSERT_EQ(firewall_.applied().size(), 4u);
  EXPECT_EQ(afresh(firewall_.applied()[0]), (std::vector<std::uint16_t>{22, 80, 443}));
  // 80 changed its period and 8080 is new; 443 was dropped, and 22 is unchanged and keeps its
  // counts.
  EXPECT_EQ(afresh(firewall_.applied()[1]), (std::vector<std::uint16_t>{80, 8080}));
  // 443 comes back; 80 returns to its first settings.
  EXPECT_EQ(afresh(firewall_.applied()[2]), (std::vector<std::uint16_t>{80, 443}));
  EXPECT_EQ(afresh(firewall_.applied()[3]), std::vector<std::uint16_t>{});
}

// A failed change commits nothing. Port 443 is not added, port 22 keeps its alpha key with period
// 30, and the published windows stay as they were.
TEST_F(DaemonTest, AFailedApplyLeavesKeysAndPublicationsAsTheyWere) {
  Config old_config;
  old_config.ports[22] = port_config({"alpha"});
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(old_config), 100));
  const auto published_before = windows_of(state_.ports);
  Config next;
  next.ports[22] = port_config({"changed"});
  next.ports[443] = port_config({"beta"});
  firewall_.fail(Op::Apply, Error::nftables("Error: Could not process rule"));

  auto applied = apply_config(firewall_, state_, resolve(next), 130);

  ASSERT_FALSE(applied);
  // The error is passed up with its nftables text.
  EXPECT_EQ(applied.error().display(), "nftables error: Error: Could not process rule");
  EXPECT_FALSE(state_.ports.contains(443));
  EXPECT_EQ(state_.ports.at(22).keys.at(0).value_at(100).value(), value_of("alpha", 22, 30, 100));
  EXPECT_EQ(windows_of(state_.ports), published_before);
}

// Held values from an earlier run, given as port, value and timeout, land on their port's used
// list in the order given.
TEST_F(DaemonTest, UsedValuesFromAnEarlierRunGoToTheirPorts) {
  Config config;
  config.ports[22] = port_config({"alpha"});
  config.ports[443] = port_config({"beta"});
  const std::vector<nft::HeldValue> used = {{22, 7, 30}, {443, 8, 5}, {22, 9, 1}};
  ASSERT_TRUE(apply_config(firewall_, state_, resolve(config), 100, Commit::Always, used));
  const nft::Protection& want = firewall_.applied().at(0);
  EXPECT_EQ(want.ports[0].used, (std::vector<nft::TimedValue>{{7, 30}, {9, 1}}));
  EXPECT_EQ(want.ports[1].used, (std::vector<nft::TimedValue>{{8, 5}}));
}

// --------------------------------------------------------------------- cleanup

Config three_closed_ports() {
  // Port 22 rejects, 80 and 443 drop, and leave_policy is set so that a clean-up closes them.
  Config config;
  config.ports[22] = port_config({"a"}, {}, {}, true);
  config.ports[80] = port_config({"b"});
  config.ports[443] = port_config({"c"});
  config.leave_policy = true;
  return config;
}

// With leave_policy unset or false, the clean-up is a single table deletion and logs no error.
TEST_F(DaemonTest, CleanupWithoutLeaveFlagDeletesTheTable) {
  for (std::optional<bool> leave : {std::optional<bool>{}, std::optional<bool>{false}}) {
    FakeFirewall firewall;
    Config config = three_closed_ports();
    config.leave_policy = leave;
    EXPECT_TRUE(try_cleanup(firewall, resolve(config)));
    EXPECT_EQ(firewall.calls(), std::vector<Op>{Op::DeleteTable});
    EXPECT_TRUE(log_.messages(log::Level::Error).empty());
  }
}

// With leave_policy set, one change with no protected ports retires all three as LeaveClosed, each
// keeping its own action.
TEST_F(DaemonTest, CleanupWithLeaveFlagClosesEveryPortInOneChange) {
  EXPECT_TRUE(try_cleanup(firewall_, resolve(three_closed_ports())));
  ASSERT_EQ(firewall_.applied().size(), 1u);
  const nft::Protection& want = firewall_.applied()[0];
  EXPECT_TRUE(want.ports.empty());
  ASSERT_EQ(want.retired.size(), 3u);
  const std::pair<std::uint16_t, nft::Action> expected[] = {
      {22, nft::Action::Reject}, {80, nft::Action::Drop}, {443, nft::Action::Drop}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(want.retired[i].port, expected[i].first);
    EXPECT_EQ(want.retired[i].how, nft::Retirement::LeaveClosed);
    EXPECT_EQ(want.retired[i].action, expected[i].second);
  }
}

TEST_F(DaemonTest, CleanupWithLeaveFlagClosesWhatItCanPortByPort) {
  // The whole change fails: each port is then closed on its own.
  FakeFirewall firewall;
  // The first Apply fails and the per-port changes that follow succeed, so three applies are
  // recorded and no error is logged.
  firewall.fail(Op::Apply, Error::nftables("Error: whole"));
  EXPECT_TRUE(try_cleanup(firewall, resolve(three_closed_ports())));
  EXPECT_EQ(firewall.applied().size(), 3u);
  EXPECT_TRUE(log_.messages(log::Level::Error).empty());

  // Every port fails on its own too: each failure is logged, and the
  // clean-up reports failure.

  FakeFirewall broken;
  // Four failures cover the whole change and all three per-port changes. Only the three per-port
  // failures are logged, and the clean-up returns false.
  broken.fail(Op::Apply, Error::nftables("Error: No such file or directory"), 4);
  EXPECT_FALSE(try_cleanup(broken, resolve(three_closed_ports())));
  EXPECT_EQ(log_.messages(log::Level::Error),
            std::vector<std::string>(
                3, R"(Unable to clean up nftables: Nftables { msg: "Error: No such file or directory" })"));
}

TEST_F(DaemonTest, CleanupReportsAFailedTableDeletionInDebugForm) {
  // The error is logged in its debug form, with the newlines escaped inside the message.
  firewall_.fail(Op::DeleteTable,
                 Error::nftables("Error: No such file or directory\ndelete table inet brimvale\n"));
  Config config = three_closed_ports();
  config.leave_policy.reset();

  EXPECT_FALSE(try_cleanup(firewall_, resolve(config)));

  EXPECT_EQ(log_.messages(log::Level::Error),
            std::vector<std::string>{
                R"(Unable to clean up nftables: Nftables { msg: "Error: No such file or directory\ndelete table inet brimvale\n" })"});
}

// ------------------------------------------------------------------------ tick

std::string add_element(std::uint16_t port, std::uint32_t seq, std::uint64_t timeout) {
  // The "port seq timeout" form in which tick() renders each published value.
  return fmt::format("{} {} {}", port, seq, timeout);
}

// Port states are built by hand here, without apply_config, so a tick sees only what protect and
// add_key set.
class TickTest : public DaemonTest {
 protected:
  // Makes the next publications fail; times is the number of attempts that fail.
  void fail(Error error, int times) { firewall_.fail(Op::Publish, std::move(error), times); }

  // Every TickTest starts with port 22 on PSK alpha, period 30 and tolerance 10.
  TickTest() { protect(22, {"alpha"}, 30, 10); }

  /// Protects port as a configuration of its own would, with a key per PSK.
  void protect(std::uint16_t port, const std::vector<std::string>& psks, std::uint64_t period,
               std::uint64_t tolerance) {
    Config config;
    config.ports[port] = port_config(psks, period, tolerance);
    PortState& state = ports_[port];
    // resolve yields this one port's resolved settings, taken as the port's config.
    state.config = resolve(config).ports.at(0);
    for (const std::string& psk : psks) add_key(port, psk);
  }
  void add_key(std::uint16_t port, const std::string& psk) {
    ports_.at(port).keys.push_back(
        KnockKey::create(bytes(psk), port, ports_.at(port).config->settings.period).value());
  }

  /// Runs one tick and returns what it published, a line per value
  /// ("port seq timeout"), the values of one publication joined by " | ".
  std::vector<std::string> tick(std::uint64_t now) {
    // Clearing the fake first keeps calls() and published() to this tick alone.
    firewall_.clear();
    run_tick(firewall_, ports_, now);
    std::vector<std::string> out;
    for (const auto& batch : firewall_.published()) {
      std::string line;
      for (const nft::Allowance& a : batch) {
        if (!line.empty()) line += " | ";
        line += add_element(a.port, a.seq, a.timeout);
      }
      out.push_back(line);
    }
    return out;
  }

  // The value of one of port 22's keys at now, equal for all times within one period.
  std::uint32_t value(std::uint64_t now, std::size_t key = 0) const {
    return ports_.at(22).keys.at(key).value_at(now).value();
  }

  std::map<std::uint16_t, PortState> ports_;
};

// A tick publishes when the window (the period's start less the tolerance) differs from the one
// recorded. At 110 the period started at 90, so the window is 80 and the value has 130 - 110 = 20
// s left. At 111 and 149 the window is unchanged, and at 120 and 150 a new period begins.
TEST_F(TickTest, PublishesOnceAtStartAndAtEachNewPeriod) {
  struct Row {
    std::uint64_t now, window;
    std::optional<std::uint64_t> timeout;  // nullopt: nothing published
  };
  const Row rows[] = {
      {110, 80, 20}, {111, 80, {}}, {120, 110, 40}, {149, 110, {}}, {150, 140, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    std::vector<std::string> expected;
    if (row.timeout) expected.push_back(add_element(22, value(row.now), *row.timeout));
    EXPECT_EQ(tick(row.now), expected);
    EXPECT_EQ(ports_.at(22).published, row.window);
    // A tick without publication does not call the firewall at all.
    if (!row.timeout) {
      EXPECT_TRUE(firewall_.calls().empty());
    }
  }
  // The value of period 3, published at 110, is not the one of period 4.
  EXPECT_EQ(value(110), value(119));
  EXPECT_NE(value(110), value(120));
}

TEST_F(TickTest, FirstTickPublishesWhateverThePhase) {
  struct Row {
    std::uint64_t now, timeout;
  };
  for (const Row& row : {Row{145, 15}, Row{120, 40}, Row{149, 11}, Row{121, 39}}) {
    SCOPED_TRACE(row.now);
    // Resetting published to 0 makes every row a first tick. Each row publishes with the time left
    // to its period's end plus the tolerance; 145 gives 150 + 10 - 145 = 15.
    for (auto& [port, state] : ports_) state.published = 0;
    EXPECT_EQ(tick(row.now), std::vector<std::string>{add_element(22, value(row.now), row.timeout)});
  }
}

TEST_F(TickTest, LogsEachPublishedValueAtDebug) {
  tick(145);
  // One debug record for the one value published.
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, log::Level::Debug);
  EXPECT_EQ(log_.records()[0].target, "brimvale_nftables");
  EXPECT_EQ(log_.records()[0].message, fmt::format("Allowing sequence {} for port 22", value(145)));
}

// Both keys go in one batch with the same timeout, 120 + 30 + 10 - 125 = 35.
TEST_F(TickTest, EveryKeyOfAPortIsPublishedInOrderWithOneTimeout) {
  add_key(22, "second");
  EXPECT_EQ(tick(125), std::vector<std::string>{add_element(22, value(125, 0), 35) + " | " +
                                                add_element(22, value(125, 1), 35)});
}

// Port 80, with period 60 and tolerance 5, records window 130 - 10 - 5 = 115 at 130, though it has
// no value to publish.
TEST_F(TickTest, PortWithoutKeysPublishesNothingButRecordsItsWindow) {
  protect(80, {}, 60, 5);
  const std::vector<std::string> published = tick(130);
  EXPECT_EQ(published, std::vector<std::string>{add_element(22, value(130), 30)});
  EXPECT_EQ(ports_.at(80).published, 130u - 10 - 5);
}

// Port 443 has period 60 and no tolerance. At 170 both windows are as at 150: 140 for 22 and 120
// for 443. At 180 both change, and 443's value gets 240 - 180 = 60 s.
TEST_F(TickTest, EachPortUsesItsOwnPeriodAndTolerance) {
  protect(443, {"x"}, 60, 0);
  tick(150);  // both publish on the first tick
  EXPECT_TRUE(tick(170).empty());
  // 180 begins a period of 60 (and of 30); 181 neither.
  EXPECT_EQ(tick(180), std::vector<std::string>{add_element(22, value(180), 40) + " | " +
                                                add_element(443, ports_.at(443).keys[0].value_at(180).value(),
                                                            60)});
  EXPECT_TRUE(tick(181).empty());
  EXPECT_EQ(ports_.at(443).published, 180u);
}

// Going back to 100 gives window 80, unlike the 140 recorded, so the earlier period is published
// again with 30 s left.
TEST_F(TickTest, ClockSetBackRepublishesTheEarlierPeriod) {
  tick(150);
  EXPECT_EQ(tick(100), std::vector<std::string>{add_element(22, value(100), 30)});
  EXPECT_EQ(ports_.at(22).published, 80u);
}

// Windows are compared, not exact boundary times. 118 and 121 have windows 80 and 110, so a period
// is published even when no tick ran at 120.
TEST_F(TickTest, LongTickThatSkipsTheBoundaryStillPublishes) {
  tick(118);
  EXPECT_EQ(tick(121), std::vector<std::string>{add_element(22, value(121), 39)});
}

TEST_F(TickTest, WindowArithmeticWrapsAround) {
  // now 5: phase 5, window 5 - 5 - 10 wraps to 2^64 - 10.
  EXPECT_EQ(tick(5), std::vector<std::string>{add_element(22, value(5), 35)});
  EXPECT_EQ(ports_.at(22).published, std::uint64_t(0) - 10);
}

// A new entry starts at window 0, which at 15, with period 10 and tolerance 10, is already the
// current window. Nothing is published until 20, where the value gets 30 + 10 - 20 = 20 s.
TEST_F(TickTest, PortWithoutEntryCountsAsWindowZero) {
  ports_.clear();
  protect(7, {"z"}, 10, 10);
  EXPECT_TRUE(tick(15).empty());  // window 15 - 5 - 10 = 0
  EXPECT_EQ(ports_.at(7).published, 0u);
  EXPECT_EQ(tick(20), std::vector<std::string>{add_element(7, ports_.at(7).keys[0].value_at(20).value(), 20)});
}

// Three failures: the batch of both values, then each value alone. Only the two single failures
// are printed, so stderr gets two lines and no warning is logged.
TEST_F(TickTest, FailedAddGoesToStderrAndTheWindowIsStillRecorded) {
  add_key(22, "second");
  fail(Error::nftables("Error: Could not process rule: No such file or directory"), 3);

  FdCapture err(STDERR_FILENO);
  const std::vector<std::string> published = tick(120);
  const std::string err_text = err.finish();

  // The batch of both values, then each value on its own: the second key is
  // still tried.
  EXPECT_EQ(firewall_.calls(), std::vector<Op>(3, Op::Publish));
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(err_text,
            "nftables error: Error: Could not process rule: No such file or directory\n"
            "nftables error: Error: Could not process rule: No such file or directory\n");
  EXPECT_TRUE(log_.messages(log::Level::Warn).empty());
  // The window of 120, which is 110, is recorded although every add failed.
  EXPECT_EQ(ports_.at(22).published, 110u);
  EXPECT_TRUE(tick(121).empty());  // not retried within the period
}

// At an exact second the sleep is a full 1000 ms, not zero; otherwise it is the remainder to the
// next second.
TEST(SleepTest, MillisToNextSecondIsNeverZero) {
  struct Row {
    unsigned __int128 millis;
    std::uint32_t sleep;
  };
  // The largest millisecond count that a 64-bit seconds value can reach, still 1 ms short of the
  // next second; unsigned __int128 holds it without overflow.
  const unsigned __int128 huge = static_cast<unsigned __int128>(~std::uint64_t{0}) * 1000 + 999;
  for (const Row& row : {Row{0, 1000}, Row{999, 1}, Row{1, 999}, Row{1'709'644'029'000, 1000},
                         Row{1'709'644'029'250, 750}, Row{huge, 1}}) {
    SCOPED_TRACE(static_cast<std::uint64_t>(row.millis));
    EXPECT_EQ(millis_to_next_second(row.millis), row.sleep);
  }
}

}  // namespace
}  // namespace brimvale
