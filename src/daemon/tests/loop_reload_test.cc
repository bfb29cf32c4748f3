// The main loop's reload: the file read until it settles, a file that drops
// ports applied only once it is still, the change applied in one
// transaction or the running configuration kept, and the side channels and
// an exit served all the while.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/loop.h"
#include "support/daemon_state.h"
#include "support/loop_fixture.h"

namespace brimvale {
namespace {

using namespace testing;  // the loop's fixture and fakes
using Op = FakeFirewall::Op;

const char* const kOnly22 = "ports:\n  22:\n    psk: \"alpha secret of the test\"\n";
const char* const kOnly80 = "ports:\n  80:\n    psk: \"a new secret of the test\"\n";

/// The file's age as the loop asks it: each answer in turn, then the last
/// for ever.
std::function<std::optional<std::uint64_t>()> ages(std::vector<std::uint64_t> answers) {
  return [answers = std::move(answers), next = std::size_t{0}]() mutable {
    const std::uint64_t age = answers[std::min(next, answers.size() - 1)];
    ++next;
    return std::optional<std::uint64_t>(age);
  };
}

TEST_F(LoopTest, UnchangedFileIsNotReappliedAndTheNextTickFollowsAtOnce) {
  DaemonState state = start();
  loop_.reload_at_first_wait(std::nullopt, Wake::Early);
  loop_.exit_once_reloaded();

  EXPECT_EQ(run(state), 0);

  EXPECT_FALSE(flags_.reload_requested);
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "No changes, not reapplying config",
                                    "Received exit signal", kExitLine}));
  // The reload's pause between two reads of the file, then the tick at
  // once and the wait for the next second.
  EXPECT_EQ(loop_.main_events(),
            (Lines{"wait 750", "notify RELOADING=1", "wait 100",
                   "notify READY=1\nSTATUS=Protecting 2 ports", "wait 650", "notify STOPPING=1"}));
  EXPECT_EQ(firewall_.calls(), std::vector<Op>{Op::DeleteTable});
}

TEST_F(LoopTest, BrokenFileKeepsTheRunningConfiguration) {
  DaemonState state = start();
  const Config running = state.config;
  loop_.reload_at_first_wait("");
  loop_.exit_once_reloaded();

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{
                "Received reload signal",
                fmt::format("Failed to reload config: Unable to parse config at '{}': EOF while "
                            "parsing a value",
                            path_),
                // The line --check prints after the same error.
                "the file holds no settings: write at least ports: {}",
                "Continuing with old config.",
                "No changes, not reapplying config",
                "Received exit signal",
                kExitLine,
            }));
  EXPECT_EQ(state.config, running);
}

// The hint names the field the file got wrong, as --check's does.
TEST_F(LoopTest, AFailedReloadLogsTheHintAfterTheError) {
  DaemonState state = start();
  loop_.reload_at_first_wait("ports:\n  2225:\n    psk: 12345\n");
  loop_.exit_once_reloaded();

  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(log::Level::Error),
            (Lines{fmt::format("Failed to reload config: Unable to parse config at '{}': "
                               "ports.2225.psk: data did not match any variant of untagged enum "
                               "PskPortConfig at line 3 column 10",
                               path_),
                   "port 2225: a PSK is a quoted string, a list of quoted strings or {name, key}",
                   "Continuing with old config."}));
}

TEST_F(LoopTest, ChangedFileIsAppliedInOneChangeWithThePreviousConfiguration) {
  DaemonState state = start();
  loop_.reload_at_first_wait(std::string(kOnly22) + "leave_policy: true\n");
  loop_.exit_once_reloaded();

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{"Received reload signal", "Reloaded configuration",
                   "Ports added: none; removed: 443; changed: none", "Received exit signal",
                   "Cleanup done, exiting: 1 port left closed, as leave_policy asks"}));
  // The reload at 150 was one change: 443 retired as the old configuration
  // (no leave flag) says, 22 with the values valid at 150. The exit then
  // closed 22 as the new leave flag asks.
  ASSERT_EQ(firewall_.applied().size(), 2u);
  const nft::Protection& reload = firewall_.applied()[0];
  ASSERT_EQ(reload.retired.size(), 1u);
  EXPECT_EQ(reload.retired[0].port, 443);
  EXPECT_EQ(reload.retired[0].how, nft::Retirement::Remove);
  ASSERT_EQ(reload.ports.size(), 1u);
  EXPECT_EQ(reload.ports[0].valid.size(), 2u);  // 150's value and 120's, still in tolerance
  EXPECT_EQ(firewall_.applied()[1].retired.at(0).how, nft::Retirement::LeaveClosed);
  // Both values of 22 went in with the change; the tick after it added none.
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(state.ports.size(), 1u);
  EXPECT_TRUE(state.config.leave());
}

TEST_F(LoopTest, AFailedReloadKeepsTheOldProtectionAndGoesOn) {
  DaemonState state = start();
  const Config running = state.config;
  firewall_.fail(Op::Apply, Error::nftables("boom"));
  loop_.reload_at_first_wait(kOnly80);
  loop_.exit_once_reloaded();

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal",
                                    "Failed to apply config: nftables error: boom",
                                    "Continuing with old config.", "Received exit signal",
                                    kExitLine}));
  EXPECT_EQ(state.config, running);
  EXPECT_EQ(state.ports.size(), 2u);
  // Ticks went on publishing for the old ports.
  EXPECT_EQ(published(), Lines{"22 40"});
}

// A file that drops a port is applied only once it has been left alone for
// a second: a writer that pauses halfway may have left only a prefix.
TEST_F(LoopTest, AReloadThatDropsAPortWaitsUntilTheFileIsStill) {
  DaemonState state = start();
  loop_.file_age_ms = ages({200, 1500});
  loop_.reload_at_first_wait(kOnly22);
  loop_.exit_once_applied(firewall_);

  EXPECT_EQ(run(state), 0);
  // The settle pause, then the rest of the second since the change.
  const Lines events = loop_.main_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "wait 800"), events.end())
      << fmt::format("{}", fmt::join(events, " | "));
  EXPECT_EQ(log_.messages(),
            (Lines{"Received reload signal", "Reloaded configuration",
                   "Ports added: none; removed: 443; changed: none", "Received exit signal",
                   "Cleanup done, exiting: rules removed, 1 port no longer hidden"}));
}

TEST_F(LoopTest, SideChannelsAreServedAsOftenAsTheLoopWaitsTheReloadsToo) {
  DaemonState state = start();
  // Its fd would end every wait at once until it is served.
  struct Counting final : SideChannel {
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override { ++served; }
    int served = 0;
  } channel;
  loop_.file_age_ms = ages({200, 1500});
  loop_.reload_at_first_wait(kOnly22);
  loop_.exit_once_applied(firewall_);
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines events = loop_.main_events();
  const auto waits = std::count_if(events.begin(), events.end(),
                                   [](const std::string& e) { return e.starts_with("wait "); });
  // The reload's waits were three: two settle pauses and the still one.
  EXPECT_EQ(std::count(events.begin(), events.end(), "wait 100"), 2)
      << fmt::format("{}", fmt::join(events, " | "));
  EXPECT_EQ(channel.served, waits) << fmt::format("{}", fmt::join(events, " | "));
  // The reload stamps the load time, and the counters of the ports it made.
  EXPECT_GT(state.loaded_at, 0u);
  EXPECT_EQ(testing::counting_since_of(state),
            (std::map<std::uint16_t, std::uint64_t>{{22, state.loaded_at}}));
}

TEST_F(LoopTest, AFileThatDropsAPortAndKeepsChangingIsNotApplied) {
  DaemonState state = start();
  const Config running = state.config;
  loop_.file_age_ms = [] { return std::optional<std::uint64_t>(0); };
  loop_.max_waits = 200;
  loop_.reload_at_first_wait(kOnly22);
  loop_.exit_once([&] { return !log_.messages(log::Level::Error).empty(); });

  EXPECT_EQ(run(state), 0);
  const Lines errors = log_.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Failed to reload config: ")) << errors[0];
  EXPECT_NE(errors[0].find("changed again within a second 10 times in a row"), std::string::npos);
  EXPECT_EQ(errors[1], "Continuing with old config.");
  EXPECT_EQ(state.config, running);
}

TEST_F(LoopTest, AnExitDuringTheSettleWaitIsServedAtOnce) {
  DaemonState state = start();
  loop_.reload_at_first_wait(kOnly80);
  loop_.exit_during_reload();

  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "Received exit signal",
                                    kExitLine}));
  EXPECT_TRUE(firewall_.applied().empty() || firewall_.applied().back().ports.empty());
  // Cut short in the reload's first pause: the exit follows that wait.
  EXPECT_EQ(loop_.main_events(), (Lines{"wait 750", "notify RELOADING=1", "wait 100",
                                        "notify STOPPING=1"}));
}

// A change by another process during the reload is said, and repaired,
// once the reload is over.
TEST_F(LoopTest, AChangeDuringAReloadIsRepairedOnceTheReloadIsOver) {
  DaemonState state = start();
  loop_.reload_at_first_wait(kOnly22);
  loop_.change_at_wait(2);
  loop_.exit_once([&] { return repairs() > 0; });

  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(),
            (Lines{"Received reload signal", "Reloaded configuration",
                   "Ports added: none; removed: 443; changed: none",
                   "Ruleset changed by another process (nft, pid 4242), restoring protection",
                   "Protection restored for 1 port", "Received exit signal",
                   "Cleanup done, exiting: rules removed, 1 port no longer hidden"}));
}

}  // namespace
}  // namespace brimvale
