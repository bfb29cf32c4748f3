// Start-up as run_daemon does it, from the configuration load on, into the
// main loop: the used values of the state file, a missing file, a failed
// first apply, no ports, and readiness.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/version.h"
#include "daemon/used_values.h"
#include "support/loop_fixture.h"

namespace brimvale {
namespace {

using namespace testing;  // the loop's fixture and fakes
using Op = FakeFirewall::Op;

TEST_F(LoopTest, UsedValuesOfTheStateFileGoToTheFirstApplyAndTheFileGoes) {
  // Written as the exit before a restart would: one value of 22 still held
  // for 30 s, one of a port no longer configured, one expired.
  const std::uint64_t now = loop_.now();
  const std::string state = dir_.write(
      "used-values", fmt::format("brimvale-nftables used-values 1\n22 77 {}\n8080 5 {}\n22 9 {}\n",
                                 now + 30, now + 30, now - 1));
  flags_.exit_requested = true;
  firewall_.set_held({{22, 77, 29}, {443, 78, 12}});

  EXPECT_EQ(run_daemon_with(path_, firewall_, state), 0);

  ASSERT_FALSE(firewall_.applied().empty());
  EXPECT_EQ(firewall_.applied()[0].ports.at(0).used, (std::vector<nft::TimedValue>{{77, 30}}));
  EXPECT_TRUE(firewall_.applied()[0].ports.at(1).used.empty());
  // At exit, before the table went, the values the kernel held were written
  // with their absolute expiry; the daemon's own copy of a restored value
  // keeps the later of the two.
  const std::uint64_t exit_time = loop_.now();
  auto saved = read_used_values(state, now);
  ASSERT_TRUE(saved) << saved.error().display();
  ASSERT_TRUE(*saved);
  EXPECT_EQ(**saved, (std::vector<UsedValue>{{22, 77, std::max(exit_time + 29, now + 30)},
                                             {443, 78, exit_time + 12}}));
}

TEST_F(LoopTest, AMalformedStateFileIsAWarningOnly) {
  const std::string state = dir_.write("used-values", "not the header\n");
  flags_.exit_requested = true;
  EXPECT_EQ(run_daemon_with(path_, firewall_, state), 0);
  const Lines warnings = log_.messages_at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Used values not restored: ")) << warnings[0];
}

TEST_F(LoopTest, StartupWithAMissingFileEndsBeforeTheRuleset) {
  const std::string missing = (dir_.path() / "absent.yaml").string();

  EXPECT_EQ(run_daemon_with(missing, firewall_), 1);

  EXPECT_EQ(log_.messages(),
            (Lines{fmt::format("Unable to load config: Unable to access config at '{}': No such "
                               "file or directory (os error 2)",
                               missing),
                   "Fatal error, exiting"}));
  EXPECT_TRUE(firewall_.calls().empty());
  EXPECT_FALSE(connected_);
}

TEST_F(LoopTest, StartupWithAFailedFirstApplyCleansUpAsTheLeaveFlagAsks) {
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave);
    FakeFirewall firewall;
    dir_.write("config.yaml", std::string(kLoopConfig) + (leave ? "leave_policy: true\n" : ""));
    log_.clear();
    firewall.fail(Op::Apply, Error::nftables("boom"));

    EXPECT_EQ(run_daemon_with(path_, firewall), 1);

    EXPECT_EQ(log_.messages(),
              (Lines{fmt::format("Version {}, configuration '{}', 2 ports", kVersion, path_),
                     "Unable to set up nftables: nftables error: boom",
                     "Fatal error, cleaning up and exiting"}));
    EXPECT_EQ(firewall.calls().back(), leave ? Op::Apply : Op::DeleteTable);
  }
}

// The installed configuration lists no port: the daemon says once that it
// protects nothing, and keeps running so that a reload can add a port.
TEST_F(LoopTest, StartupWithoutPortsWarnsOnceAndAReloadAddsAPort) {
  dir_.write("config.yaml", "ports: {}\n");
  // A second into the loop, after its first tick of a new second.
  loop_.reload_at_wait(2, "ports:\n  22:\n    psk: \"alpha secret of the test\"\n");
  loop_.exit_once_reloaded();

  EXPECT_EQ(run_daemon_with(path_, firewall_), 0);

  EXPECT_EQ(log_.messages_at(log::Level::Warn),
            (Lines{"No ports configured: nothing is protected until a port is added and the "
                   "configuration reloaded"}));
  EXPECT_EQ(log_.messages_at(log::Level::Info),
            (Lines{fmt::format("Version {}, configuration '{}', 0 ports", kVersion, path_),
                   "Setup done, starting main loop", "Received reload signal",
                   "Reloaded configuration", "Ports added: 22; removed: none; changed: none",
                   "Received exit signal",
                   "Cleanup done, exiting: rules removed, 1 port no longer hidden"}));
  // The first change made the table without ports; the reload protected 22.
  ASSERT_GE(firewall_.applied().size(), 2u);
  EXPECT_TRUE(firewall_.applied()[0].ports.empty());
  ASSERT_EQ(firewall_.applied()[1].ports.size(), 1u);
  EXPECT_EQ(firewall_.applied()[1].ports[0].settings.port, 22);
  EXPECT_EQ(loop_.main_events().front(), "notify READY=1\nSTATUS=Protecting 0 ports");
}

TEST_F(LoopTest, ReadyIsToldAfterTheFirstApplyAndASignalDuringStartupIsServed) {
  flags_.exit_requested = true;  // arrived while the configuration was loading
  LogCapture log(/*debug=*/true);

  EXPECT_EQ(run_daemon_with(path_, firewall_), 0);

  EXPECT_EQ(log.messages(log::Level::Info),
            (Lines{fmt::format("Version {}, configuration '{}', 2 ports", kVersion, path_),
                   "Setup done, starting main loop", "Received exit signal",
                   kExitLine}));
  // The exit is served at once: the wait only lets the signals in.
  EXPECT_EQ(loop_.main_events(), (Lines{"notify READY=1\nSTATUS=Protecting 2 ports",
                                        "wait 0", "notify STOPPING=1"}));
  // The first apply made the values of 22 and both keys of 443 valid.
  ASSERT_EQ(firewall_.applied().size(), 1u);
  EXPECT_EQ(firewall_.applied()[0].ports.at(1).valid.size(), 2u);
}

}  // namespace
}  // namespace brimvale
