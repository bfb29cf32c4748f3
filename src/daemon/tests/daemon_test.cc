#include "daemon/apply.h"
#include "daemon/loop.h"
#include "daemon/startup.h"
#include "daemon/tick.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.h"
#include "support/recording_runner.h"

namespace brimvale {
namespace {

using nft::testing::RecordingFactory;
using testing::bytes;
using testing::FdCapture;
using testing::LogCapture;
using testing::TempDir;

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

std::string add_element(std::uint16_t port, std::uint32_t seq, std::uint64_t timeout) {
  return fmt::format("add element inet brimvale valid_seq_{} {{ {} timeout {}s }}", port, seq,
                     timeout);
}

std::string set_creation(std::string_view name, std::uint64_t size, std::uint64_t timeout) {
  return fmt::format(
      " add set inet brimvale {} {{ typeof tcp sequence; size {}; timeout {}s; gc-interval "
      "{}s; }}",
      name, size, timeout, 2 * timeout);
}

/// The recorded commands that contain needle, in order.
std::vector<std::string> commands_with(const RecordingFactory& nft, std::string_view needle) {
  std::vector<std::string> out;
  for (const std::string& c : nft.commands()) {
    if (c.find(needle) != std::string::npos) out.push_back(c);
  }
  return out;
}

/// The ports whose chain was added, in order: one per setup_port.
std::vector<std::uint16_t> set_up_ports(const RecordingFactory& nft) {
  std::vector<std::uint16_t> ports;
  for (const std::string& c : nft.commands()) {
    unsigned port = 0;
    if (std::sscanf(c.c_str(), "add chain inet brimvale port_%u", &port) == 1) {
      ports.push_back(static_cast<std::uint16_t>(port));
    }
  }
  return ports;
}

const std::string kInputListing =
    "table inet brimvale {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter + 20; policy accept;\n"
    "\t\ttcp dport 22 jump port_22 # handle 4\n"
    "\t\ttcp dport 80 jump port_80 # handle 7\n"
    "\t\ttcp dport 80 jump port_80 # handle 9\n"
    "\t}\n"
    "}\n";

// A ruleset without the daemon's sets: every set is created when examined.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    nft_.script("list set ", std::unexpected(Error::nftables("Error: No such file or directory")));
    nft_.script("list chain inet brimvale input", kInputListing);
  }

  void fail(std::string prefix, std::string msg = "boom") {
    nft_.script(std::move(prefix), std::unexpected(Error::nftables(std::move(msg))));
  }

  RecordingFactory nft_;
  nft::Firewall firewall_{nft_};
  LogCapture log_;
};

// ---------------------------------------------------------------- apply_config

TEST_F(DaemonTest, FirstApplySetsUpEveryPortWithTimeoutAndSizeFromItsSettings) {
  Config config;
  config.ports[22] = port_config({"alpha"}, 30, 10);
  config.ports[443] = port_config({"beta", "gamma"}, 10, 30, true);
  config.ports[8080] = port_config({"delta", "epsilon"}, 30, 60);
  KeyTable keys;

  ASSERT_TRUE(apply_config(firewall_, keys, config, nullptr));

  EXPECT_EQ(set_up_ports(nft_), (std::vector<std::uint16_t>{22, 443, 8080}));
  EXPECT_TRUE(commands_with(nft_, "delete ").empty());
  struct Expected {
    std::uint16_t port;
    std::uint64_t timeout, size;
  };
  for (const Expected& e : {Expected{22, 50, 8}, Expected{443, 70, 22}, Expected{8080, 150, 20}}) {
    SCOPED_TRACE(e.port);
    for (const char* set : {"valid_seq_", "invalidated_seq_"}) {
      const std::string name = fmt::format("{}{}", set, e.port);
      EXPECT_EQ(commands_with(nft_, "add set inet brimvale " + name + " "),
                std::vector<std::string>{set_creation(name, e.size, e.timeout)});
    }
  }
  // The reject setting reaches the port's rules.
  EXPECT_EQ(commands_with(nft_, "port_443 reject;").size(), 1u);
  EXPECT_EQ(commands_with(nft_, "port_22 drop;").size(), 1u);

  // One key per PSK, in order, derived from the port and its period.
  ASSERT_EQ(keys.size(), 3u);
  ASSERT_EQ(keys.at(443).size(), 2u);
  EXPECT_EQ(keys.at(22).at(0).value_at(1000), KnockKey::create(bytes("alpha"), 22, 30).value_at(1000));
  EXPECT_EQ(keys.at(443).at(0).value_at(1000), KnockKey::create(bytes("beta"), 443, 10).value_at(1000));
  EXPECT_EQ(keys.at(443).at(1).value_at(1000), KnockKey::create(bytes("gamma"), 443, 10).value_at(1000));
  EXPECT_EQ(keys.at(8080).at(1).period(), 30u);
}

TEST_F(DaemonTest, SettingsComeFromGlobalAndDefaults) {
  Config config;
  config.global = port_config({"shared-1", "shared-2"}, 60);
  config.global->reject = true;
  config.ports[22] = PortConfig{};               // all from global: p 60, t 10, 2 PSKs
  config.ports[80] = port_config({"own"});       // own PSK, period 60 from global
  KeyTable keys;

  ASSERT_TRUE(apply_config(firewall_, keys, config, nullptr));

  EXPECT_EQ(commands_with(nft_, "add set inet brimvale valid_seq_22 "),
            std::vector<std::string>{set_creation("valid_seq_22", 16, 80)});
  EXPECT_EQ(commands_with(nft_, "add set inet brimvale valid_seq_80 "),
            std::vector<std::string>{set_creation("valid_seq_80", 8, 80)});
  EXPECT_EQ(commands_with(nft_, "port_22 reject;").size(), 1u);
  EXPECT_EQ(keys.at(22).at(1).value_at(600),
            KnockKey::create(bytes("shared-2"), 22, 60).value_at(600));
}

TEST_F(DaemonTest, EmptyPskListGivesNoKeysAndSetSizeZero) {
  Config config;
  config.ports[22] = port_config({});
  KeyTable keys;
  ASSERT_TRUE(apply_config(firewall_, keys, config, nullptr));
  EXPECT_EQ(commands_with(nft_, "add set inet brimvale valid_seq_22 "),
            std::vector<std::string>{set_creation("valid_seq_22", 0, 50)});
  ASSERT_TRUE(keys.contains(22));
  EXPECT_TRUE(keys.at(22).empty());
}

TEST_F(DaemonTest, ReapplyRetiresGonePortsWithThePreviousLeaveFlagThenSetsUpAll) {
  struct Case {
    bool previous_leave;
    std::vector<std::string> removal;
  };
  const Case cases[] = {
      {true,
       {"\n            flush chain inet brimvale port_80;\n"
        "            add rule inet brimvale port_80 reject;\n        ",
        "delete set inet brimvale valid_seq_80", "delete set inet brimvale invalidated_seq_80"}},
      {false,
       {"list chain inet brimvale input", "delete rule inet brimvale input handle 7",
        "delete rule inet brimvale input handle 9", "delete chain inet brimvale port_80",
        "delete set inet brimvale valid_seq_80", "delete set inet brimvale invalidated_seq_80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous_leave);
    Config previous;
    previous.ports[22] = port_config({"alpha"});
    previous.ports[80] = port_config({"beta"}, {}, {}, true);
    previous.ports[443] = port_config({"gamma"});
    previous.leave_policy = c.previous_leave;
    Config next;
    next.ports[22] = port_config({"alpha"});
    next.ports[443] = port_config({"gamma", "delta"});
    next.ports[8080] = port_config({"epsilon"});
    // The next configuration's own leave flag plays no part in retiring.
    next.leave_policy = !c.previous_leave;

    KeyTable keys;
    ASSERT_TRUE(apply_config(firewall_, keys, previous, nullptr));
    nft_.clear_recording();

    ASSERT_TRUE(apply_config(firewall_, keys, next, &previous));

    std::vector<std::string> commands = nft_.commands();
    ASSERT_GE(commands.size(), c.removal.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + c.removal.size()),
              c.removal);
    // Unchanged port 22 is set up again like the others.
    EXPECT_EQ(set_up_ports(nft_), (std::vector<std::uint16_t>{22, 443, 8080}));
    EXPECT_FALSE(keys.contains(80));
    EXPECT_EQ(keys.at(443).size(), 2u);
    EXPECT_EQ(keys.at(8080).size(), 1u);
    nft_.clear_recording();
  }
}

TEST_F(DaemonTest, FailedSetupStopsBeforeLaterPorts) {
  Config config;
  config.ports[22] = port_config({"alpha"});
  config.ports[443] = port_config({"beta"});
  config.ports[8080] = port_config({"gamma"});
  fail("add chain inet brimvale port_443", "Error: Could not process rule");
  KeyTable keys;

  auto applied = apply_config(firewall_, keys, config, nullptr);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "nftables error: Error: Could not process rule");
  EXPECT_TRUE(commands_with(nft_, "8080").empty());
  EXPECT_TRUE(keys.contains(22));
  EXPECT_FALSE(keys.contains(443));
  EXPECT_FALSE(keys.contains(8080));
}

TEST_F(DaemonTest, FailedRetirementStopsBeforeAnythingElse) {
  Config previous;
  previous.ports[80] = port_config({"a"});
  previous.ports[81] = port_config({"b"});
  Config next;
  next.ports[22] = port_config({"c"});
  KeyTable keys;
  ASSERT_TRUE(apply_config(firewall_, keys, previous, nullptr));
  nft_.clear_recording();
  fail("delete chain inet brimvale port_80");

  auto applied = apply_config(firewall_, keys, next, &previous);

  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().debug(), R"(Nftables { msg: "boom" })");
  EXPECT_TRUE(commands_with(nft_, "port_81").empty());
  EXPECT_TRUE(set_up_ports(nft_).empty());
  EXPECT_FALSE(keys.contains(80));  // dropped before its removal was tried
  EXPECT_TRUE(keys.contains(81));
}

// --------------------------------------------------------------------- cleanup

Config three_closed_ports() {
  Config config;
  config.ports[22] = port_config({"a"}, {}, {}, true);
  config.ports[80] = port_config({"b"});
  config.ports[443] = port_config({"c"});
  config.leave_policy = true;
  return config;
}

TEST_F(DaemonTest, CleanupWithoutLeaveFlagDeletesTheTable) {
  for (std::optional<bool> leave : {std::optional<bool>{}, std::optional<bool>{false}}) {
    Config config = three_closed_ports();
    config.leave_policy = leave;
    nft_.clear_recording();
    EXPECT_TRUE(try_cleanup(firewall_, config));
    EXPECT_EQ(nft_.commands(), std::vector<std::string>{"delete table inet brimvale"});
    EXPECT_TRUE(log_.messages(log::Level::Error).empty());
  }
}

TEST_F(DaemonTest, CleanupWithLeaveFlagClosesEveryPort) {
  EXPECT_TRUE(try_cleanup(firewall_, three_closed_ports()));
  EXPECT_EQ(nft_.commands(),
            (std::vector<std::string>{
                "\n            flush chain inet brimvale port_22;\n"
                "            add rule inet brimvale port_22 reject;\n        ",
                "delete set inet brimvale valid_seq_22",
                "delete set inet brimvale invalidated_seq_22",
                "\n            flush chain inet brimvale port_80;\n"
                "            add rule inet brimvale port_80 drop;\n        ",
                "delete set inet brimvale valid_seq_80",
                "delete set inet brimvale invalidated_seq_80",
                "\n            flush chain inet brimvale port_443;\n"
                "            add rule inet brimvale port_443 drop;\n        ",
                "delete set inet brimvale valid_seq_443",
                "delete set inet brimvale invalidated_seq_443",
            }));
}

TEST_F(DaemonTest, CleanupWithLeaveFlagHandlesEveryPortDespiteAFailure) {
  fail("delete set inet brimvale valid_seq_80", "Error: No such file or directory");

  EXPECT_FALSE(try_cleanup(firewall_, three_closed_ports()));

  EXPECT_EQ(log_.messages(log::Level::Error),
            std::vector<std::string>{
                R"(Unable to clean up nftables: Nftables { msg: "Error: No such file or directory" })"});
  EXPECT_EQ(commands_with(nft_, "delete set inet brimvale valid_seq_").size(), 3u);
  EXPECT_EQ(commands_with(nft_, "invalidated_seq_80").size(), 0u);  // its port stopped there
  EXPECT_EQ(commands_with(nft_, "delete set inet brimvale invalidated_seq_443").size(), 1u);
}

TEST_F(DaemonTest, CleanupReportsAFailedTableDeletionInDebugForm) {
  fail("delete table", "Error: No such file or directory\ndelete table inet brimvale\n");
  Config config = three_closed_ports();
  config.leave_policy.reset();

  EXPECT_FALSE(try_cleanup(firewall_, config));

  EXPECT_EQ(log_.messages(log::Level::Error),
            std::vector<std::string>{
                R"(Unable to clean up nftables: Nftables { msg: "Error: No such file or directory\ndelete table inet brimvale\n" })"});
}

// ------------------------------------------------------------------------ tick

class TickTest : public DaemonTest {
 protected:
  TickTest() {
    config_.ports[22] = port_config({"alpha"}, 30, 10);
    keys_[22].push_back(KnockKey::create(bytes("alpha"), 22, 30));
  }

  /// Runs one tick and returns the commands it issued.
  std::vector<std::string> tick(std::uint64_t now) {
    nft_.clear_recording();
    run_tick(firewall_, config_, keys_, published_, now);
    return nft_.commands();
  }

  std::uint32_t value(std::uint64_t now, std::size_t key = 0) const {
    return keys_.at(22).at(key).value_at(now);
  }

  Config config_;
  KeyTable keys_;
  PublicationTable published_;
};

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
    const std::size_t runners_before = nft_.runners_created();
    std::vector<std::string> expected;
    if (row.timeout) expected.push_back(add_element(22, value(row.now), *row.timeout));
    EXPECT_EQ(tick(row.now), expected);
    EXPECT_EQ(published_.at(22), row.window);
    // A tick without publication opens no nft context at all.
    if (!row.timeout) {
      EXPECT_EQ(nft_.runners_created(), runners_before);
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
    published_.clear();
    EXPECT_EQ(tick(row.now), std::vector<std::string>{add_element(22, value(row.now), row.timeout)});
  }
}

TEST_F(TickTest, LogsEachPublishedValueAtDebug) {
  tick(145);
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0].level, log::Level::Debug);
  EXPECT_EQ(log_.records()[0].target, "brimvale_nftables");
  EXPECT_EQ(log_.records()[0].message, fmt::format("Allowing sequence {} for port 22", value(145)));
}

TEST_F(TickTest, EveryKeyOfAPortIsPublishedInOrderWithOneTimeout) {
  keys_[22].push_back(KnockKey::create(bytes("second"), 22, 30));
  EXPECT_EQ(tick(125), std::vector<std::string>{add_element(22, value(125, 0), 35) + "\n" +
                                                add_element(22, value(125, 1), 35)});
}

TEST_F(TickTest, PortWithoutKeysPublishesNothingButRecordsItsWindow) {
  config_.ports[80] = port_config({}, 60, 5);
  keys_[80];
  const std::vector<std::string> commands = tick(130);
  EXPECT_TRUE(commands_with(nft_, "valid_seq_80").empty());
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(published_.at(80), 130u - 10 - 5);
}

TEST_F(TickTest, EachPortUsesItsOwnPeriodAndTolerance) {
  config_.ports[443] = port_config({"x"}, 60, 0);
  keys_[443].push_back(KnockKey::create(bytes("x"), 443, 60));
  tick(150);  // both publish on the first tick
  EXPECT_TRUE(tick(170).empty());
  // 180 begins a period of 60 (and of 30); 181 neither.
  EXPECT_EQ(tick(180), std::vector<std::string>{add_element(22, value(180), 40) + "\n" +
                                                add_element(443, keys_.at(443)[0].value_at(180),
                                                            60)});
  EXPECT_TRUE(tick(181).empty());
  EXPECT_EQ(published_.at(443), 180u);
}

TEST_F(TickTest, ClockSetBackRepublishesTheEarlierPeriod) {
  tick(150);
  EXPECT_EQ(tick(100), std::vector<std::string>{add_element(22, value(100), 30)});
  EXPECT_EQ(published_.at(22), 80u);
}

TEST_F(TickTest, LongTickThatSkipsTheBoundaryStillPublishes) {
  tick(118);
  EXPECT_EQ(tick(121), std::vector<std::string>{add_element(22, value(121), 39)});
}

TEST_F(TickTest, WindowArithmeticWrapsAround) {
  // now 5: phase 5, window 5 - 5 - 10 wraps to 2^64 - 10.
  EXPECT_EQ(tick(5), std::vector<std::string>{add_element(22, value(5), 35)});
  EXPECT_EQ(published_.at(22), std::uint64_t(0) - 10);
}

TEST_F(TickTest, PortWithoutEntryCountsAsWindowZero) {
  keys_.clear();
  config_.ports[7] = port_config({"z"}, 10, 10);
  keys_[7].push_back(KnockKey::create(bytes("z"), 7, 10));
  EXPECT_TRUE(tick(15).empty());  // window 15 - 5 - 10 = 0
  EXPECT_EQ(published_.at(7), 0u);
  EXPECT_EQ(tick(20), std::vector<std::string>{add_element(7, keys_[7][0].value_at(20), 20)});
}

TEST_F(TickTest, FailedAddGoesToStderrAndTheWindowIsStillRecorded) {
  keys_[22].push_back(KnockKey::create(bytes("second"), 22, 30));
  fail("add element", "Error: Could not process rule: No such file or directory");

  FdCapture err(STDERR_FILENO);
  const std::vector<std::string> commands = tick(120);
  const std::string err_text = err.finish();

  // The batch of both values, then each value on its own: the second key is
  // still tried.
  EXPECT_EQ(commands.size(), 3u);
  EXPECT_EQ(err_text,
            "nftables error: Error: Could not process rule: No such file or directory\n"
            "nftables error: Error: Could not process rule: No such file or directory\n");
  EXPECT_TRUE(log_.messages(log::Level::Warn).empty());
  EXPECT_EQ(published_.at(22), 110u);
  EXPECT_TRUE(tick(121).empty());  // not retried within the period
}

TEST(SleepTest, MillisToNextSecondIsNeverZero) {
  struct Row {
    unsigned __int128 millis;
    std::uint32_t sleep;
  };
  const unsigned __int128 huge = static_cast<unsigned __int128>(~std::uint64_t{0}) * 1000 + 999;
  for (const Row& row : {Row{0, 1000}, Row{999, 1}, Row{1, 999}, Row{1'709'644'029'000, 1000},
                         Row{1'709'644'029'250, 750}, Row{huge, 1}}) {
    SCOPED_TRACE(static_cast<std::uint64_t>(row.millis));
    EXPECT_EQ(millis_to_next_second(row.millis), row.sleep);
  }
}

volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) { g_alarms = g_alarms + 1; }

TEST(SleepTest, InterruptedSleepGoesOnForTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = count_alarm;  // no SA_RESTART: nanosleep returns EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  g_alarms = 0;
  struct itimerval every_50ms {{0, 50'000}, {0, 50'000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_50ms, nullptr), 0);

  const auto start = std::chrono::steady_clock::now();
  sleep_resuming(300);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  struct itimerval off {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(g_alarms, 3);
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace brimvale
