// Start-up and exit of the real daemon: what it leaves in the ruleset and
// the status it ends with.

#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/config_text.h"

namespace brimvale::e2e {
namespace {
namespace lifecycle_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint16_t kRejectPort = 2223;

std::string one_port_config() {
  return testing::YamlConfig()
      .port(kPort, testing::YamlPort().psk("e2e-exit-psk").period(2).tolerance(4))
      .text();
}

// ---------------------------------------------------------------------------
// Exit

class ExitSignalTest : public DaemonTestWithParam<int> {};

TEST_P(ExitSignalTest, RemovesTheTableAndExitsWith0) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(one_port_config()));
  Publication pub = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  auto knocked = try_connect(AF_INET, kPort, pub.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  ASSERT_NO_FATAL_FAILURE(stop_daemon(GetParam()));
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE(*table) << "the table outlived the daemon";
  EXPECT_TRUE(daemon().stderr_lines().empty());

  // Nothing filters the port any more.
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kConnected));
  EXPECT_EQ(exchange(knocked.fd, "after exit\n", kAnswerTimeout), "after exit\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExitSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

using LeavePolicyTest = DaemonTest;

TEST_F(LeavePolicyTest, ExitLeavesEveryPortClosedEvenToEstablishedConnections) {
  struct Port {
    std::uint16_t port;
    bool reject;
    std::string psk;
    int family;
  };
  const std::vector<Port> ports = {{kPort, false, "e2e-leave-drop", AF_INET},
                                   {kRejectPort, true, "e2e-leave-reject", AF_INET6}};
  testing::YamlConfig config;
  config.leave_policy(true);
  for (const auto& p : ports) {
    ASSERT_NO_FATAL_FAILURE(serve(p.port));
    config.port(p.port, testing::YamlPort().psk(p.psk).period(2).tolerance(4).reject(p.reject));
  }
  ASSERT_NO_FATAL_FAILURE(start_daemon(config.text()));
  std::vector<UniqueFd> established;
  for (const auto& p : ports) {
    Publication pub = next_publication(p.port);
    ASSERT_FALSE(HasFailure());
    auto knocked = try_connect(p.family, p.port, pub.seq, kAnswerTimeout);
    ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;
    ASSERT_EQ(exchange(knocked.fd, "before\n", kAnswerTimeout), "before\n");
    established.push_back(std::move(knocked.fd));
  }

  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(*table) << "leave_policy: true, yet the table is gone";

  for (std::size_t i = 0; i < ports.size(); ++i) {
    const Port& p = ports[i];
    SCOPED_TRACE(fmt::format("port {}", p.port));
    const std::uint32_t current = make_key(p.psk, p.port, 2).value_at(now_secs()).value();
    EXPECT_NO_FATAL_FAILURE(expect_attempt(p.family, p.port, current, refused_outcome(p.reject)))
        << "a knock opened a port that was left closed";
    EXPECT_NO_FATAL_FAILURE(
        expect_attempt(p.family, p.port, std::nullopt, refused_outcome(p.reject)));
    EXPECT_EQ(exchange(established[i], "after\n", kUnansweredAfter), "")
        << "an established connection still passes";
    // Nothing of the port's is valid any more.
    EXPECT_TRUE(testing::port_values("valid_seq", p.port).empty());
  }
}

// ---------------------------------------------------------------------------
// Start-up failures

struct StartupCase {
  std::string name;
  std::optional<std::string> file;  // none: no file at the path
  std::string error;                // start of the first error line, {path} filled in
};

class StartupFailureTest : public DaemonTestWithParam<StartupCase> {};

TEST_P(StartupFailureTest, UnloadableConfigEndsWithStatus1AndAnUntouchedRuleset) {
  const StartupCase& c = GetParam();
  if (c.file) write_config(*c.file);
  ASSERT_NO_FATAL_FAILURE(launch({"--debug", "-c", config_path().string()}));

  const std::string expected =
      fmt::format(fmt::runtime(c.error), fmt::arg("path", config_path().string()));
  EXPECT_TRUE(wait_for_prefix("ERROR", expected)) << "expected a line starting: " << expected;
  EXPECT_TRUE(daemon().wait_for_message("ERROR", "Fatal error, exiting"));
  auto status = daemon().wait_exit(10s);
  ASSERT_TRUE(status) << "the daemon did not exit";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(nft_commands(0, daemon().records().size()), std::vector<std::string>{});
  auto ruleset = nft("list ruleset");
  ASSERT_TRUE(ruleset) << ruleset.error();
  EXPECT_EQ(*ruleset, "");
}

INSTANTIATE_TEST_SUITE_P(
    Configs, StartupFailureTest,
    ::testing::Values(StartupCase{"Missing", std::nullopt,
                                  "Unable to load config: Unable to access config at '{path}': "
                                  "No such file or directory (os error 2)"},
                      StartupCase{"Unparsable", "ports:\n  2222: [\n",
                                  "Unable to load config: Unable to parse config at '{path}': "},
                      StartupCase{
                          "Invalid",
                          testing::YamlConfig().port(2222, testing::YamlPort().period(30)).text(),
                          "Unable to load config: Unable to validate config at '{path}': "},
                      // One port more than the start-up transaction may hold.
                      StartupCase{"TooManyPorts",
                                  testing::ports_config(10000, 4001, "e2e-too-many-ports-psk"),
                                  "Unable to load config: Unable to validate config at '{path}': "
                                  "ports: Validation error: more than 4000 ports: the start-up "
                                  "transaction grows with the square of the number of ports, and a "
                                  "larger one would hold the kernel for seconds ["}),
    [](const auto& info) { return info.param.name; });

using NftFailureAtStartTest = DaemonTest;

TEST_F(NftFailureAtStartTest, CleansUpAndExitsWithStatus1) {
  // Another process owns a table of the daemon's name: the kernel refuses
  // every change to it by anyone else, the daemon's start-up and clean-up
  // included.
  auto owner = testing::TableOwner::start("inet brimvale");
  ASSERT_TRUE(owner) << owner.error();
  write_config(one_port_config());
  ASSERT_NO_FATAL_FAILURE(launch({"--debug", "-c", config_path().string()}));

  // The set-up fails with the library's message. The kernel would refuse
  // its transaction ("Operation not permitted"); libnftables 1.0.6 fails
  // even before, as its JSON listing of a table with flags owner breaks off
  // after `"flags": `, which the daemon does not take for a listing.
  auto failed = wait_for_prefix("ERROR", "Unable to set up nftables: nftables error: ");
  ASSERT_TRUE(failed);
  const std::string& reason = daemon().records()[*failed].message;
  EXPECT_TRUE(reason.find("Operation not permitted") != std::string::npos ||
              reason.ends_with("The table listing is not the JSON that nft writes"))
      << reason;
  auto fatal = daemon().wait_for_message("ERROR", "Fatal error, cleaning up and exiting");
  ASSERT_TRUE(fatal);
  // The clean-up is tried, and the kernel refuses it.
  auto cleanup = wait_for_prefix("ERROR", "Unable to clean up nftables: ");
  ASSERT_TRUE(cleanup);
  EXPECT_NE(daemon().records()[*cleanup].message.find("Operation not permitted"),
            std::string::npos)
      << daemon().records()[*cleanup].message;
  auto status = daemon().wait_exit(10s);
  ASSERT_TRUE(status) << "the daemon did not exit";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(nft_commands(*fatal, daemon().records().size()),
            std::vector<std::string>{"delete table inet brimvale"});
  for (const auto& r : daemon().records()) {
    EXPECT_NE(r.message, "Setup done, starting main loop");
  }

  // The owner's table stays as the owner made it: nothing of the daemon's
  // got in.
  auto table = nft("list table inet brimvale");
  ASSERT_TRUE(table) << table.error();
  EXPECT_NE(table->find("flags owner"), std::string::npos) << *table;
  EXPECT_EQ(table->find("chain"), std::string::npos) << *table;
  EXPECT_EQ(table->find("set"), std::string::npos) << *table;

  // Once the owner ends, the kernel deletes its table.
  auto ended = (*owner)->stop();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, 0);
  auto exists = brimvale_table_exists();
  ASSERT_TRUE(exists) << exists.error();
  EXPECT_FALSE(*exists);
}

// ---------------------------------------------------------------------------
// The shipped example, as the package installs it: no port.

using ExampleConfigTest = DaemonTest;

TEST_F(ExampleConfigTest, ProtectsNothingSaysSoAndTakesAPortOnReload) {
  std::ifstream example(BRIMVALE_EXAMPLE_CONFIG, std::ios::binary);
  std::stringstream text;
  text << example.rdbuf();
  ASSERT_FALSE(text.str().empty());
  write_config(text.str());
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(launch({"--debug", "-c", config_path().string()}));
  ASSERT_TRUE(daemon().wait_for_message("WARN",
                                        "No ports configured: nothing is protected until a port "
                                        "is added and the configuration reloaded"));
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Setup done, starting main loop"));
  // Nothing filters the port.
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kConnected));

  // A port added and reloaded is protected, as on any reload.
  write_config(one_port_config());
  daemon().signal(SIGHUP);
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Reloaded configuration"));
  next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  // The warning came once, at start-up.
  int warnings = 0;
  for (const auto& record : daemon().records()) {
    warnings += record.level == "WARN" && record.message.starts_with("No ports configured");
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace lifecycle_test
}  // namespace
}  // namespace brimvale::e2e
