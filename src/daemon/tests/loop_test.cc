// The main loop, its reload, repair and exit paths, and start-up from the
// configuration load on, driven by made-up time and a fake firewall.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/version.h"
#include "config/load.h"
#include "daemon/apply.h"
#include "daemon/environment.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"
#include "daemon/used_values.h"
#include "support/daemon_state.h"
#include "support/fake_firewall.h"
#include "support/fake_loop.h"
#include "support/test_support.h"

namespace brimvale {
namespace {

using testing::FakeFirewall;
using testing::FakeLoop;
using testing::LogCapture;
using testing::TempDir;
using Op = FakeFirewall::Op;
using Lines = std::vector<std::string>;

const char* const kConfig = R"(
ports:
  22:
    psk: "alpha secret of the test"
  443:
    psk: ["beta secret of the test", "gamma secret of the test"]
    period: 60
    reject: true
)";

/// "port value timeout" for each used value a protection hands the firewall.
Lines used_values_of(const nft::Protection& protection) {
  Lines used;
  for (const nft::PortProtection& port : protection.ports) {
    for (const nft::TimedValue& v : port.used) {
      used.push_back(fmt::format("{} {} {}", port.settings.port, v.value, v.timeout));
    }
  }
  return used;
}

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() { path_ = dir_.write("config.yaml", kConfig); }

  /// Loads the file and applies it as start-up would, at the loop's time.
  DaemonState start() {
    auto loaded = load_config(path_);
    EXPECT_TRUE(loaded) << loaded.error().display();
    DaemonState state = testing::state_of(*loaded, path_);
    EXPECT_TRUE(apply_config(firewall_, state, state.resolved, loop_.now()));
    firewall_.clear();
    return state;
  }

  int run(DaemonState& state) { return run_loop(firewall_, state, flags_, loop_.environment(flags_)); }

  /// Start-up as run_daemon does it, on the fakes.
  int run_daemon_with(const std::string& path, FakeFirewall& firewall,
                      const std::string& state_file = {}) {
    const LoopEnvironment env = loop_.environment(flags_);
    connected_ = false;
    return run_daemon(
        path, flags_,
        [&]() -> std::optional<Connection> {
          connected_ = true;
          return Connection{firewall, env};
        },
        state_file);
  }

  bool connected_ = false;

  /// Published values as "port timeout", in order.
  Lines published() const {
    Lines out;
    for (const auto& batch : firewall_.published()) {
      for (const nft::Allowance& a : batch) out.push_back(fmt::format("{} {}", a.port, a.timeout));
    }
    return out;
  }

  TempDir dir_;
  std::string path_;
  FakeFirewall firewall_;
  SignalFlags flags_;
  FakeLoop loop_{149'250};
  LogCapture log_{/*debug=*/false};
};

TEST_F(LoopTest, TicksEverySecondAndExitCleansUpWithStatusZero) {
  DaemonState state = start();
  loop_.on_wait = [&](int n) {
    if (n == 2) flags_.exit_requested = true;
    return false;
  };

  EXPECT_EQ(run(state), 0);

  // Start-up published at 149; 150 begins a period of 22 (30 s) but not of
  // 443 (60 s, its window did not change).
  EXPECT_EQ(published(), Lines{"22 40"});
  EXPECT_EQ(loop_.main_events(), (Lines{"wait 750", "wait 1000", "notify STOPPING=1"}));
  EXPECT_EQ(firewall_.tables_deleted(), 1);
  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal", "Cleanup done, exiting"}));
}

TEST_F(LoopTest, ASignalEndsTheWaitAtOnce) {
  DaemonState state = start();
  loop_.on_wait = [&](int) {
    flags_.exit_requested = true;
    return true;
  };
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(loop_.main_events(), (Lines{"wait 750", "notify STOPPING=1"}));
  EXPECT_EQ(loop_.now(), 149u);
}

TEST_F(LoopTest, FailedCleanupOnExitEndsWithStatusOne) {
  DaemonState state = start();
  firewall_.fail(Op::DeleteTable, Error::nftables("boom"));
  flags_.exit_requested = true;

  EXPECT_EQ(run(state), 1);

  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal",
                                    R"(Unable to clean up nftables: Nftables { msg: "boom" })"}));
}

TEST_F(LoopTest, ExitWinsOverReloadRequestedInTheSameWait) {
  DaemonState state = start();
  flags_.exit_requested = true;
  flags_.reload_requested = true;

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(), (Lines{"Received exit signal", "Cleanup done, exiting"}));
  EXPECT_TRUE(flags_.reload_requested);
}

TEST_F(LoopTest, UnchangedFileIsNotReappliedAndTheNextTickFollowsAtOnce) {
  DaemonState state = start();
  // The second wait is the reload's pause between two reads of the file.
  loop_.on_wait = [&](int n) {
    if (n == 1) flags_.reload_requested = true;
    if (n == 3) flags_.exit_requested = true;
    return n != 2;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_FALSE(flags_.reload_requested);
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "No changes, not reapplying config",
                                    "Received exit signal", "Cleanup done, exiting"}));
  EXPECT_EQ(loop_.main_events(),
            (Lines{"wait 750", "notify RELOADING=1", "wait 100",
                   "notify READY=1\nSTATUS=Protecting 2 ports", "wait 650", "notify STOPPING=1"}));
  EXPECT_EQ(firewall_.calls(), std::vector<Op>{Op::DeleteTable});
}

TEST_F(LoopTest, BrokenFileKeepsTheRunningConfiguration) {
  DaemonState state = start();
  const Config running = state.config;
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "");
      flags_.reload_requested = true;
    }
    if (n == 3) flags_.exit_requested = true;  // after the reload's pause
    return false;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{
                "Received reload signal",
                fmt::format("Failed to reload config: Unable to parse config at '{}': EOF while "
                            "parsing a value",
                            path_),
                "Continuing with old config.",
                "No changes, not reapplying config",
                "Received exit signal",
                "Cleanup done, exiting",
            }));
  EXPECT_EQ(state.config, running);
}

TEST_F(LoopTest, ChangedFileIsAppliedInOneChangeWithThePreviousConfiguration) {
  DaemonState state = start();
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret of the test\"\nleave_policy: true\n");
      flags_.reload_requested = true;
    }
    if (n == 3) flags_.exit_requested = true;  // after the reload's pause
    return false;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "Reloaded configuration",
                                    "Ports added: none; removed: 443; changed: none",
                                    "Received exit signal", "Cleanup done, exiting"}));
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
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  80:\n    psk: \"a new secret of the test\"\n");
      flags_.reload_requested = true;
      firewall_.fail(Op::Apply, Error::nftables("boom"));
    }
    if (n == 3) flags_.exit_requested = true;
    return false;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal",
                                    "Failed to apply config: nftables error: boom",
                                    "Continuing with old config.", "Received exit signal",
                                    "Cleanup done, exiting"}));
  EXPECT_EQ(state.config, running);
  EXPECT_EQ(state.ports.size(), 2u);
  // Ticks went on publishing for the old ports.
  EXPECT_EQ(published(), Lines{"22 40"});
}

// A file that drops a port is applied only once it has been left alone for
// a second: a writer that pauses halfway may have left only a prefix.
TEST_F(LoopTest, AReloadThatDropsAPortWaitsUntilTheFileIsStill) {
  DaemonState state = start();
  std::vector<std::uint64_t> ages = {200, 1500};
  loop_.file_age_ms = [&] {
    const std::uint64_t age = ages.front();
    if (ages.size() > 1) ages.erase(ages.begin());
    return std::optional<std::uint64_t>(age);
  };
  bool reloaded = false;
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret of the test\"\n");
      flags_.reload_requested = true;
      reloaded = true;
    } else if (reloaded && !firewall_.applied().empty()) {
      flags_.exit_requested = true;
    }
    return false;
  };

  EXPECT_EQ(run(state), 0);
  // The settle pause, then the rest of the second since the change.
  const Lines events = loop_.main_events();
  EXPECT_NE(std::find(events.begin(), events.end(), "wait 800"), events.end())
      << fmt::format("{}", fmt::join(events, " | "));
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "Reloaded configuration",
                                    "Ports added: none; removed: 443; changed: none",
                                    "Received exit signal", "Cleanup done, exiting"}));
}

TEST_F(LoopTest, SideChannelsAreServedAsOftenAsTheLoopWaitsTheReloadsToo) {
  DaemonState state = start();
  // Its fd would end every wait at once until it is served.
  struct Counting final : SideChannel {
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override { ++served; }
    int served = 0;
  } channel;
  std::vector<std::uint64_t> ages = {200, 1500};
  loop_.file_age_ms = [&] {
    const std::uint64_t age = ages.front();
    if (ages.size() > 1) ages.erase(ages.begin());
    return std::optional<std::uint64_t>(age);
  };
  bool reloaded = false;
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret of the test\"\n");
      flags_.reload_requested = true;
      reloaded = true;
    } else if (reloaded && !firewall_.applied().empty()) {
      flags_.exit_requested = true;
    }
    return false;
  };
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines events = loop_.main_events();
  const auto waits = std::count_if(events.begin(), events.end(),
                                   [](const std::string& e) { return e.starts_with("wait "); });
  EXPECT_EQ(channel.served, waits) << fmt::format("{}", fmt::join(events, " | "));
  // The reload stamps the load time, and the counters of the ports it made.
  EXPECT_GT(state.loaded_at, 0u);
  EXPECT_EQ(testing::counting_since_of(state), (std::map<std::uint16_t, std::uint64_t>{{22, state.loaded_at}}));
}

TEST_F(LoopTest, AFileThatDropsAPortAndKeepsChangingIsNotApplied) {
  DaemonState state = start();
  const Config running = state.config;
  loop_.file_age_ms = [] { return std::optional<std::uint64_t>(0); };
  loop_.max_waits = 200;
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret of the test\"\n");
      flags_.reload_requested = true;
    }
    const Lines errors = log_.messages(log::Level::Error);
    if (!errors.empty()) flags_.exit_requested = true;
    return false;
  };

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
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  80:\n    psk: \"a new secret of the test\"\n");
      flags_.reload_requested = true;
    }
    // The second wait is the reload's pause between two reads of the file.
    if (n == 2) flags_.exit_requested = true;
    return n == 2;
  };

  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(), (Lines{"Received reload signal", "Received exit signal",
                                    "Cleanup done, exiting"}));
  EXPECT_TRUE(firewall_.applied().empty() || firewall_.applied().back().ports.empty());
}

TEST_F(LoopTest, AnExitARepairAndTheTickGoBeforeASideChannelThatAlwaysHasWork) {
  DaemonState state = start();
  // A flood of requests, each serve taking 400 ms of the loop's time.
  struct Flooded final : SideChannel {
    explicit Flooded(testing::FakeLoop& loop) : loop_(loop) {}
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override {
      loop_.events.push_back(fmt::format("serve {}", loop_.now()));
      loop_.advance_ms(400);
    }
    bool has_work() const override { return true; }
    testing::FakeLoop& loop_;
  } channel(loop_);
  loop_.on_wait = [&](int n) {
    if (n == 4) loop_.news.changes.push_back({4242, "nft"});
    if (n == 12) flags_.exit_requested = true;
    return false;
  };
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines& events = loop_.events;
  const std::string all = fmt::format("{}", fmt::join(events, " | "));
  // The channel never waits for the wait's full time.
  for (const std::string& e : events) {
    if (e.starts_with("wait ")) {
      EXPECT_EQ(e, "wait 0") << all;
    }
  }
  // The tick of each second runs before any serve in that second.
  std::set<std::string> ticked;
  for (const std::string& e : events) {
    if (e.starts_with("tick ")) ticked.insert(e.substr(5));
    if (e.starts_with("serve ")) {
      EXPECT_TRUE(ticked.contains(e.substr(6))) << e << ": " << all;
    }
  }
  // The wait that brought the change is followed by the repair, and the
  // one that let the exit in by the exit, with no serve between.
  const Lines main = loop_.main_events();
  std::vector<std::size_t> waits;
  for (std::size_t i = 0; i < main.size(); ++i) {
    if (main[i].starts_with("wait ")) waits.push_back(i);
  }
  ASSERT_GE(waits.size(), 12u) << all;
  EXPECT_EQ(main[waits[3] + 1], "notify STATUS=Restoring protection") << all;
  EXPECT_EQ(main[waits[11] + 1], "notify STOPPING=1") << all;
  EXPECT_EQ(std::count(firewall_.calls().begin(), firewall_.calls().end(), Op::Repair), 1);
}

// The kernel's records of used values are read after every wait, before a
// repair looks at the daemon's copies, even when the change came first.
TEST_F(LoopTest, ARecordsChannelIsServedBetweenTheWaitAndTheRepairItBrought) {
  DaemonState state = start();
  struct Records final : SideChannel {
    explicit Records(testing::FakeLoop& loop) : loop_(loop) {}
    int fd() const override { return -1; }
    void serve(nft::Firewall&, DaemonState&) override { loop_.events.push_back("records"); }
    bool feeds_protection() const override { return true; }
    testing::FakeLoop& loop_;
  } channel(loop_);
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.changes.push_back({4242, "nft"});
    if (n == 2) flags_.exit_requested = true;
    return n == 1;
  };
  LoopEnvironment env = loop_.environment(flags_);
  env.side_channels = {&channel};

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);
  const Lines& events = loop_.events;
  const std::string all = fmt::format("{}", fmt::join(events, " | "));
  const auto wait = std::find(events.begin(), events.end(), "wait 750");
  const auto repair = std::find(events.begin(), events.end(), "notify STATUS=Restoring protection");
  const auto records = std::find(events.begin(), events.end(), "records");
  ASSERT_NE(repair, events.end()) << all;
  EXPECT_TRUE(wait < records && records < repair) << all;
  // Served after each wait, the one that let the exit in too.
  EXPECT_EQ(std::count(events.begin(), events.end(), "records"), 2) << all;
}

// ---------------------------------------------------------------------- repair

TEST_F(LoopTest, AChangeByAnotherProcessIsRepairedAtOnce) {
  DaemonState state = start();
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.changes.push_back({4242, "nft"});
    if (n == 2) flags_.exit_requested = true;
    return n == 1;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{"Ruleset changed by another process (nft, pid 4242), restoring protection",
                   "Protection restored for 2 ports", "Received exit signal",
                   "Cleanup done, exiting"}));
  ASSERT_EQ(firewall_.applied().size(), 1u);
  EXPECT_EQ(firewall_.applied()[0].ports.size(), 2u);
  EXPECT_TRUE(firewall_.applied()[0].retired.empty());
  // The repair came within the same second, and the wait went on after it.
  EXPECT_EQ(loop_.main_events(),
            (Lines{"wait 750", "notify STATUS=Restoring protection",
                   "notify STATUS=Protecting 2 ports", "wait 750", "notify STOPPING=1"}));
}

TEST_F(LoopTest, AChangeThatLeftTheProtectionWholeIsSaidOnceAndNotLooped) {
  DaemonState state = start();
  firewall_.set_differs(false);
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.changes.push_back({4242, "nft"});
    if (n == 3) flags_.exit_requested = true;
    return n == 1;
  };

  EXPECT_EQ(run(state), 0);

  EXPECT_EQ(log_.messages(),
            (Lines{"Ruleset changed by another process (nft, pid 4242), restoring protection",
                   "Received exit signal", "Cleanup done, exiting"}));
  EXPECT_EQ(std::count(firewall_.calls().begin(), firewall_.calls().end(), Op::Repair), 1);
  EXPECT_TRUE(firewall_.applied().empty());
}

TEST_F(LoopTest, UsedValuesAnotherProcessDeletedArePutBackWithTheTimeTheyHadLeft) {
  DaemonState state = start();
  loop_.on_wait = [&](int n) {
    if (n == 1) {
      loop_.news.changes.push_back({4242, "nft"});
      // Held to the whole second after the kernel's time: the safe side.
      loop_.news.deleted_used.push_back({.port = 22, .value = 4000000000u, .remaining_ms = 44'200});
      loop_.news.deleted_used.push_back({.port = 443, .value = 7, .remaining_ms = 10'000});
      // A port the daemon does not protect: not its business.
      loop_.news.deleted_used.push_back({.port = 8080, .value = 9, .remaining_ms = 10'000});
    }
    if (n == 2) flags_.exit_requested = true;
    return n == 1;
  };

  EXPECT_EQ(run(state), 0);

  ASSERT_EQ(firewall_.applied().size(), 1u);
  const Lines used = used_values_of(firewall_.applied()[0]);
  // The loop's clock reads 149.25 s: 193.45 s rounds up to 194, and the
  // repair counts from second 149.
  EXPECT_EQ(used, (Lines{"22 4000000000 45", "443 7 11"}));
  // The copies stay for later repairs, with their absolute expiry.
  EXPECT_EQ(state.ports.at(22).used.at(4000000000u), 194u);
}

TEST_F(LoopTest, AfterLostEventsTheRepairPutsBackEveryUsedValueTheDaemonKnows) {
  DaemonState state = start();
  // Copies from the knock records, and from an earlier deletion event.
  remember_used(state, 22, 1234, loop_.now() + 30);
  remember_used(state, 443, 5678, loop_.now() + 50);
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.lost = true;
    if (n == 2) flags_.exit_requested = true;
    return n == 1;
  };
  EXPECT_EQ(run(state), 0);
  ASSERT_EQ(firewall_.applied().size(), 1u);
  const Lines used = used_values_of(firewall_.applied()[0]);
  EXPECT_EQ(used, (Lines{"22 1234 30", "443 5678 50"}));
}

TEST(DeletedUsesTest, OnlyTheInvalidatedSetsValuesWithTimeLeftCount) {
  RulesetTransaction t;
  const auto left = [](std::uint32_t value, std::optional<std::uint64_t> ms) {
    return SequenceElement{.value = value, .expires_ms = ms};
  };
  t.deleted = {
      {"invalidated_seq_22", {left(1, 5000), left(2, 0), left(3, std::nullopt)}},
      {"invalidated_seq_65535", {left(4, 1)}},
      {"valid_seq_22", {left(5, 5000)}},
      {"invalidated_seq_022", {left(6, 5000)}},
      {"invalidated_seq_0", {left(7, 5000)}},
      {"invalidated_seq_65536", {left(8, 5000)}},
      {"invalidated_seq_22x", {left(9, 5000)}},
  };
  EXPECT_EQ(deleted_uses(t), (std::vector<DeletedUse>{{22, 1, 5000}, {65535, 4, 1}}));
}

TEST_F(LoopTest, LostEventsAreRepairedLikeAChange) {
  DaemonState state = start();
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.lost = true;
    if (n == 2) flags_.exit_requested = true;
    return n == 1;
  };
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(log_.messages(), (Lines{"Ruleset events lost, restoring protection",
                                    "Protection restored for 2 ports", "Received exit signal",
                                    "Cleanup done, exiting"}));
}

TEST_F(LoopTest, AFailingRepairIsRetriedWithBackOffAndSaidOnce) {
  DaemonState state = start();
  firewall_.fail(Op::Repair, Error::nftables("Error: Operation not permitted"), 3);
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.changes.push_back({7, "iptables-nft"});
    return n == 1;
  };
  loop_.max_waits = 30;
  // Stop once the repair went through.
  auto env = loop_.environment(flags_);
  const auto apply_calls = [&] {
    return std::count(firewall_.calls().begin(), firewall_.calls().end(), Op::Repair);
  };
  auto wait = env.wait_ms;
  env.wait_ms = [&](std::uint32_t ms) {
    if (!firewall_.applied().empty()) flags_.exit_requested = true;
    return wait(ms);
  };
  const unsigned __int128 started = env.epoch_millis();

  EXPECT_EQ(run_loop(firewall_, state, flags_, env), 0);

  EXPECT_EQ(apply_calls(), 4);  // three failures, then success
  EXPECT_EQ(log_.messages(log::Level::Error),
            Lines{"Failed to restore protection: nftables error: Error: Operation not permitted"});
  const Lines all = log_.messages();
  EXPECT_NE(std::find(all.begin(), all.end(), "Protection restored for 2 ports"), all.end());
  // Tries at once, then after 1, 2 and 4 seconds.
  const auto took = static_cast<std::uint64_t>(env.epoch_millis() - started);
  EXPECT_GE(took, 7000u);
  EXPECT_LT(took, 9000u);
}

TEST_F(LoopTest, AStepOfTheRealTimeClockDoesNotPostponeARepair) {
  DaemonState state = start();
  firewall_.fail(Op::Repair, Error::nftables("Error: Operation not permitted"), 1);
  loop_.max_waits = 30;
  loop_.on_wait = [&](int n) {
    if (n == 1) loop_.news.changes.push_back({7, "iptables-nft"});
    // Right after the failed try the clock is set back an hour; the retry
    // is due a second later all the same.
    if (n == 2) loop_.step_wall_clock(-3'600'000);
    if (!firewall_.applied().empty()) flags_.exit_requested = true;
    return n == 1;
  };
  EXPECT_EQ(run(state), 0);
  EXPECT_EQ(std::count(firewall_.calls().begin(), firewall_.calls().end(), Op::Repair), 2);
  EXPECT_LT(loop_.main_events().size(), 12u) << fmt::format("{}", fmt::join(loop_.events, " | "));
}

TEST_F(LoopTest, AFailingWaitEndsTheLoopThroughTheCleanUp) {
  DaemonState state = start();
  loop_.fail_wait_at = 2;
  EXPECT_EQ(run(state), 1);
  EXPECT_EQ(firewall_.tables_deleted(), 1);
  EXPECT_EQ(log_.messages(), Lines{"Fatal error, cleaning up and exiting"});
  EXPECT_EQ(loop_.main_events().back(), "notify STOPPING=1");
}

TEST_F(LoopTest, AFailedPublicationStartsARepair) {
  DaemonState state = start();
  firewall_.fail(Op::Publish, Error::nftables("Error: No such file or directory"), 2);
  // The second wait is the zero one before the due repair, which lets
  // signals in; the third is the one after it.
  loop_.on_wait = [&](int n) {
    if (n == 3) flags_.exit_requested = true;
    return false;
  };
  testing::FdCapture err(2);
  EXPECT_EQ(run(state), 0);
  (void)err.finish();
  EXPECT_EQ(log_.messages(), (Lines{"Protection restored for 2 ports", "Received exit signal",
                                    "Cleanup done, exiting"}));
}

// ------------------------------------------------------------------ run_daemon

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
    dir_.write("config.yaml", std::string(kConfig) + (leave ? "leave_policy: true\n" : ""));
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
  loop_.on_wait = [&](int n) {
    if (n == 2) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret of the test\"\n");
      flags_.reload_requested = true;
    }
    if (n == 4) flags_.exit_requested = true;  // after the reload's pause
    return false;
  };

  EXPECT_EQ(run_daemon_with(path_, firewall_), 0);

  EXPECT_EQ(log_.messages_at(log::Level::Warn),
            (Lines{"No ports configured: nothing is protected until a port is added and the "
                   "configuration reloaded"}));
  EXPECT_EQ(log_.messages_at(log::Level::Info),
            (Lines{fmt::format("Version {}, configuration '{}', 0 ports", kVersion, path_),
                   "Setup done, starting main loop", "Received reload signal",
                   "Reloaded configuration", "Ports added: 22; removed: none; changed: none",
                   "Received exit signal", "Cleanup done, exiting"}));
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
                   "Cleanup done, exiting"}));
  // The exit is served at once: the wait only lets the signals in.
  EXPECT_EQ(loop_.main_events(), (Lines{"notify READY=1\nSTATUS=Protecting 2 ports",
                                        "wait 0", "notify STOPPING=1"}));
  // The first apply made the values of 22 and both keys of 443 valid.
  ASSERT_EQ(firewall_.applied().size(), 1u);
  EXPECT_EQ(firewall_.applied()[0].ports.at(1).valid.size(), 2u);
}

}  // namespace
}  // namespace brimvale
