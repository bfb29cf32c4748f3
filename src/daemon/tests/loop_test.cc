// The main loop, its reload and exit paths, and start-up from the
// configuration load on, driven by a scripted clock and a recording nft fake.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"
#include "config/load.h"
#include "support/test_support.h"
#include "support/recording_runner.h"

namespace brimvale {
namespace {

using nft::testing::RecordingFactory;
using testing::LogCapture;
using testing::TempDir;

/// Returns the scripted seconds one per tick, with 250 ms past each, and
/// records ticks and sleeps. after_sleep(n) runs after the n-th sleep
/// (from 1) and may raise flags or change files.
class ScriptedClock {
 public:
  ScriptedClock(SignalFlags& flags, std::vector<std::uint64_t> seconds)
      : flags_(flags), seconds_(std::move(seconds)) {}

  std::function<void(int sleep)> after_sleep = [](int) {};
  std::vector<std::string> events;

  LoopClock clock() {
    return LoopClock{
        .epoch_secs =
            [this] {
              if (next_ == seconds_.size()) {
                ADD_FAILURE() << "the loop ran more ticks than scripted";
                flags_.exit_requested = true;
                return now_;
              }
              now_ = seconds_[next_++];
              events.push_back(fmt::format("tick {}", now_));
              return now_;
            },
        .epoch_millis = [this] { return static_cast<unsigned __int128>(now_) * 1000 + 250; },
        .sleep_ms =
            [this](std::uint32_t ms) {
              events.push_back(fmt::format("sleep {}", ms));
              after_sleep(++sleeps_);
            },
    };
  }

 private:
  SignalFlags& flags_;
  std::vector<std::uint64_t> seconds_;
  std::size_t next_ = 0;
  std::uint64_t now_ = 0;
  int sleeps_ = 0;
};

const char* const kConfig = R"(
ports:
  22:
    psk: "alpha secret"
  443:
    psk: ["beta secret", "gamma secret"]
    period: 60
    reject: true
)";

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() {
    nft_.script("list set ", std::unexpected(Error::nftables("Error: No such file or directory")));
    path_ = dir_.write("config.yaml", kConfig);
  }

  /// Loads the file and applies it as start-up would.
  DaemonState start() {
    auto loaded = load_config(path_);
    EXPECT_TRUE(loaded) << loaded.error().display();
    DaemonState state{.config_path = path_, .config = *loaded, .keys = {}, .published = {}};
    EXPECT_TRUE(apply_config(firewall_, state.keys, state.config, nullptr));
    nft_.clear_recording();
    return state;
  }

  /// The add element lines, in order; a tick sends its lines in one command.
  std::vector<std::string> elements() const {
    std::vector<std::string> out;
    for (const std::string& c : nft_.commands()) {
      if (!c.starts_with("add element")) continue;
      for (std::size_t start = 0; start <= c.size();) {
        std::size_t end = c.find('\n', start);
        if (end == std::string::npos) end = c.size();
        out.push_back(c.substr(start, end - start));
        start = end + 1;
      }
    }
    return out;
  }

  void fail(std::string prefix) {
    nft_.script(std::move(prefix), std::unexpected(Error::nftables("boom")));
  }

  TempDir dir_;
  std::string path_;
  RecordingFactory nft_;
  nft::Firewall firewall_{nft_};
  SignalFlags flags_;
  LogCapture log_{/*debug=*/false};
};

TEST_F(LoopTest, ExitRequestCleansUpAndEndsWithStatusZero) {
  DaemonState state = start();
  ScriptedClock clock(flags_, {130, 131, 150});
  clock.after_sleep = [&](int n) {
    if (n == 3) flags_.exit_requested = true;
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  EXPECT_EQ(clock.events, (std::vector<std::string>{"tick 130", "sleep 750", "tick 131",
                                                     "sleep 750", "tick 150", "sleep 750"}));
  // 22 (period 30) publishes at 130 and 150; 443 (period 60) only at 130.
  const std::vector<std::string> added = elements();
  ASSERT_EQ(added.size(), 4u);
  const std::pair<const char*, const char*> expected[] = {
      {"add element inet brimvale valid_seq_22 { ", " timeout 30s }"},
      {"add element inet brimvale valid_seq_443 { ", " timeout 60s }"},
      {"add element inet brimvale valid_seq_443 { ", " timeout 60s }"},
      {"add element inet brimvale valid_seq_22 { ", " timeout 40s }"},
  };
  for (std::size_t i = 0; i < added.size(); ++i) {
    EXPECT_TRUE(added[i].starts_with(expected[i].first)) << added[i];
    EXPECT_TRUE(added[i].ends_with(expected[i].second)) << added[i];
  }
  EXPECT_NE(added[1], added[2]);  // one value per PSK
  EXPECT_EQ(nft_.commands().back(), "delete table inet brimvale");
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Received exit signal",
                                                       "Cleanup done, exiting"}));
}

TEST_F(LoopTest, FailedCleanupOnExitEndsWithStatusOne) {
  DaemonState state = start();
  fail("delete table");
  flags_.exit_requested = true;
  ScriptedClock clock(flags_, {110});

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 1);

  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "Received exit signal",
                                 R"(Unable to clean up nftables: Nftables { msg: "boom" })",
                             }));
}

TEST_F(LoopTest, ExitWinsOverReloadRequestedInTheSameTick) {
  DaemonState state = start();
  flags_.exit_requested = true;
  flags_.reload_requested = true;
  ScriptedClock clock(flags_, {110});

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Received exit signal",
                                                       "Cleanup done, exiting"}));
  EXPECT_TRUE(flags_.reload_requested);
}

TEST_F(LoopTest, UnchangedFileIsNotReappliedAndTheNextTickFollowsAtOnce) {
  DaemonState state = start();
  ScriptedClock clock(flags_, {110, 111});
  clock.after_sleep = [&](int n) {
    if (n == 1) {
      flags_.reload_requested = true;
      nft_.clear_recording();
    }
    if (n == 2) flags_.exit_requested = true;
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  EXPECT_EQ(clock.events,
            (std::vector<std::string>{"tick 110", "sleep 750", "tick 111", "sleep 750"}));
  EXPECT_FALSE(flags_.reload_requested);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Received reload signal",
                                                       "No changes, not reapplying config",
                                                       "Received exit signal",
                                                       "Cleanup done, exiting"}));
  // Neither the reload nor the tick after it ran a command: only the exit did.
  EXPECT_EQ(nft_.commands(), std::vector<std::string>{"delete table inet brimvale"});
}

TEST_F(LoopTest, BrokenFileKeepsTheRunningConfiguration) {
  DaemonState state = start();
  const Config running = state.config;
  ScriptedClock clock(flags_, {110, 111});
  clock.after_sleep = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "");
      flags_.reload_requested = true;
    }
    if (n == 2) flags_.exit_requested = true;
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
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
  EXPECT_EQ(elements().size(), 3u);  // only the first tick published
}

TEST_F(LoopTest, ChangedFileIsAppliedAndEveryPortPublishesAgain) {
  DaemonState state = start();
  ScriptedClock clock(flags_, {110, 111, 112});
  clock.after_sleep = [&](int n) {
    if (n == 1) {
      // Only leave_policy changes: still every port is set up again.
      dir_.write("config.yaml", std::string(kConfig) + "leave_policy: true\n");
      flags_.reload_requested = true;
      nft_.clear_recording();
    }
    if (n == 2) {
      // Same window as at 110, but the table was emptied: all publish again.
      EXPECT_EQ(elements().size(), 3u);
      nft_.clear_recording();
    }
    if (n == 3) flags_.exit_requested = true;
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "Received reload signal",
                                 "Reloaded configuration",
                                 "Received exit signal",
                                 "Cleanup done, exiting",
                             }));
  EXPECT_TRUE(state.config.leave());
  EXPECT_EQ(clock.events, (std::vector<std::string>{"tick 110", "sleep 750", "tick 111",
                                                     "sleep 750", "tick 112", "sleep 750"}));
  // The tick at 112 published nothing new; the exit then closed both ports,
  // as the new leave flag asks.
  EXPECT_TRUE(elements().empty());
  EXPECT_EQ(nft_.commands().size(), 6u);
}

TEST_F(LoopTest, ReloadAppliesWithThePreviousConfigurationAndRepublishes) {
  DaemonState state = start();
  ScriptedClock clock(flags_, {110, 111});
  clock.after_sleep = [&](int n) {
    if (n == 1) {
      dir_.write("config.yaml", "ports:\n  22:\n    psk: \"alpha secret\"\n");
      flags_.reload_requested = true;
      nft_.clear_recording();
    }
    if (n == 2) flags_.exit_requested = true;
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 0);

  // 443 left the configuration: removed; 22 set up again and republished at 111.
  const std::vector<std::string> commands = nft_.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "delete chain inet brimvale port_443"),
            1);
  EXPECT_EQ(elements().size(), 1u);
  EXPECT_TRUE(elements()[0].ends_with(" timeout 19s }"));
  EXPECT_EQ(state.keys.size(), 1u);
}

struct FailedApplyCase {
  const char* name;
  bool candidate_leave;
  bool previous_leave;
  std::vector<std::string> cleanup_commands;  // after the failing command
};

void PrintTo(const FailedApplyCase& c, std::ostream* os) { *os << c.name; }

class FailedApplyTest : public LoopTest,
                        public ::testing::WithParamInterface<FailedApplyCase> {};

TEST_P(FailedApplyTest, CleansUpTheCandidateThenMaybeThePreviousAndEndsWithOne) {
  const FailedApplyCase& c = GetParam();
  dir_.write("config.yaml", std::string(kConfig) + (c.previous_leave ? "leave_policy: true\n" : ""));
  DaemonState state = start();
  ScriptedClock clock(flags_, {110});
  clock.after_sleep = [&](int) {
    dir_.write("config.yaml", std::string("ports:\n  80:\n    psk: \"new\"\n") +
                                  (c.candidate_leave ? "leave_policy: true\n" : ""));
    flags_.reload_requested = true;
    fail("add chain inet brimvale port_80");
    nft_.clear_recording();
  };

  EXPECT_EQ(run_loop(firewall_, state, flags_, clock.clock()), 1);

  EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                 "Received reload signal",
                                 "Failed to apply config: nftables error: boom",
                                 "System may be in inconsistent state!",
                                 "Fatal error, cleaning up and exiting.",
                             }));
  std::vector<std::string> commands = nft_.commands();
  auto failing = std::find(commands.begin(), commands.end(), "add chain inet brimvale port_80");
  ASSERT_NE(failing, commands.end());
  std::vector<std::string> after(failing + 1, commands.end());
  // Only the command kinds matter here: closing batches and table deletion.
  std::vector<std::string> kinds;
  for (const std::string& cmd : after) {
    if (cmd == "delete table inet brimvale") kinds.push_back(cmd);
    for (const char* port : {"port_22;", "port_80;", "port_443;"}) {
      if (cmd.starts_with("\n") && cmd.find(port) != std::string::npos) {
        kinds.push_back(std::string("close ") + port);
      }
    }
  }
  EXPECT_EQ(kinds, c.cleanup_commands);
}

INSTANTIATE_TEST_SUITE_P(
    Reload, FailedApplyTest,
    ::testing::Values(
        FailedApplyCase{"candidate_deletes_table", false, true, {"delete table inet brimvale"}},
        FailedApplyCase{"candidate_leaves_then_previous_deletes",
                        true,
                        false,
                        {"close port_80;", "delete table inet brimvale"}},
        FailedApplyCase{"both_leave",
                        true,
                        true,
                        {"close port_80;", "close port_22;", "close port_443;"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ run_daemon

TEST_F(LoopTest, StartupWithAMissingFileEndsBeforeTheRuleset) {
  ScriptedClock clock(flags_, {});
  const std::string missing = (dir_.path() / "absent.yaml").string();

  EXPECT_EQ(run_daemon(missing, firewall_, flags_, clock.clock()), 1);

  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{
                fmt::format("Unable to load config: Unable to access config at '{}': No such "
                            "file or directory (os error 2)",
                            missing),
                "Fatal error, exiting",
            }));
  EXPECT_EQ(nft_.runners_created(), 0u);
}

TEST_F(LoopTest, StartupWithAFailedFirstApplyCleansUpAsTheLeaveFlagAsks) {
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave);
    dir_.write("config.yaml", std::string(kConfig) + (leave ? "leave_policy: true\n" : ""));
    nft_.clear_recording();
    log_.clear();
    fail("add chain inet brimvale port_443");
    ScriptedClock clock(flags_, {});

    EXPECT_EQ(run_daemon(path_, firewall_, flags_, clock.clock()), 1);

    EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                   "Unable to set up nftables: nftables error: boom",
                                   "Fatal error, cleaning up and exiting",
                               }));
    const std::string last = nft_.commands().back();
    if (leave) {
      EXPECT_EQ(last, "delete set inet brimvale invalidated_seq_443");
    } else {
      EXPECT_EQ(last, "delete table inet brimvale");
    }
  }
}

TEST_F(LoopTest, SignalDuringStartupIsServedAfterTheFirstTick) {
  flags_.exit_requested = true;  // arrived while the configuration was loading
  ScriptedClock clock(flags_, {145});
  LogCapture log(/*debug=*/true);

  EXPECT_EQ(run_daemon(path_, firewall_, flags_, clock.clock()), 0);

  std::vector<std::string> info = log.messages(log::Level::Info);
  EXPECT_EQ(info, (std::vector<std::string>{"Setup done, starting main loop",
                                            "Received exit signal", "Cleanup done, exiting"}));
  // The first tick published 22 and both keys of 443 before the exit.
  std::vector<std::string> debug;
  for (const auto& r : log.records()) {
    if (r.level == log::Level::Debug && r.message.starts_with("Allowing sequence ")) {
      debug.push_back(r.message.substr(r.message.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(debug, (std::vector<std::string>{"22", "443", "443"}));
  EXPECT_EQ(elements().size(), 3u);
}

}  // namespace
}  // namespace brimvale
