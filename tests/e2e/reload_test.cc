// SIGHUP: a reload keeps, changes or fatally breaks the protection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"

namespace brimvale::e2e {
namespace {
namespace reload_test {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint16_t kOtherPort = 2223;
constexpr std::uint64_t kPeriod = 3;
constexpr std::uint64_t kTolerance = 4;

testing::YamlPort reload_port(std::string_view psk) {
  return testing::YamlPort().psk(psk).period(kPeriod).tolerance(kTolerance);
}

const std::string kConfig = testing::YamlConfig().port(kPort, reload_port("e2e-reload-psk")).text();

/// kConfig and another port after it.
std::string config_and(std::uint16_t port, std::string_view psk) {
  return testing::YamlConfig()
      .port(kPort, reload_port("e2e-reload-psk"))
      .port(port, reload_port(psk))
      .text();
}

// ---------------------------------------------------------------------------
// Reloads that leave the running configuration in force

struct KeptCase {
  std::string name;
  std::optional<std::string> file;     // none: the file is removed
  std::optional<std::string> failure;  // start of the Failed to reload line, {path} filled in
};

class ReloadKeepsConfigTest : public DaemonTestWithParam<KeptCase> {};

TEST_P(ReloadKeepsConfigTest, NothingIsReappliedAndProtectionGoesOn) {
  const KeptCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  const KnockKey key = make_key("e2e-reload-psk", kPort, kPeriod);

  // Right after a boundary the value is fresh, and the reload falls on a
  // tick with phase 1, where a wrongly emptied publication table would show.
  Publication boundary = next_boundary_publication(kPort, kPeriod + kTolerance);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(boundary.timeout, kPeriod + kTolerance);
  auto knocked = try_connect(AF_INET, kPort, boundary.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  if (c.file) {
    write_config(*c.file);
  } else {
    std::filesystem::remove(config_path());
  }
  daemon().signal(SIGHUP);
  auto received = daemon().wait_for_message("INFO", "Received reload signal");
  ASSERT_TRUE(received);
  if (c.failure) {
    const std::string prefix =
        fmt::format(fmt::runtime(*c.failure), fmt::arg("path", config_path().string()));
    EXPECT_TRUE(wait_for_prefix("ERROR", prefix)) << "expected a line starting: " << prefix;
    EXPECT_TRUE(daemon().wait_for_message("ERROR", "Continuing with old config."));
  }
  auto unchanged = daemon().wait_for_message("INFO", "No changes, not reapplying config");
  ASSERT_TRUE(unchanged);

  // The invalidated set survived: the used value, still within its period,
  // stays refused; the connection it opened goes on.
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, boundary.seq, Outcome::kTimedOut))
      << "a used knock value opened again after the reload";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_EQ(exchange(knocked.fd, "after reload\n", kAnswerTimeout), "after reload\n");

  // The next command the daemon runs is the next boundary's publication.
  Publication next = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(nft_commands(*received, next.record), std::vector<std::string>{})
      << "nft commands ran for a reload that changed nothing";
  EXPECT_EQ(next.timeout, kPeriod + kTolerance) << "published off a period boundary";
  auto k = period_of(key, next.seq);
  ASSERT_TRUE(k) << "the running keys changed";
  EXPECT_EQ(*k, *period_of(key, boundary.seq) + 1);
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, next.seq, Outcome::kConnected));
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReloadKeepsConfigTest,
    ::testing::Values(
        // Rewritten with the same bytes: a new modification time, no change.
        KeptCase{"Unchanged", kConfig, std::nullopt},
        KeptCase{"Unparsable", "ports: [\n  2222: {\n",
                 "Failed to reload config: Unable to parse config at '{path}': "},
        KeptCase{"Invalid",
                 testing::YamlConfig()
                     .port(2222, testing::YamlPort().psk("e2e-reload-psk").period(0))
                     .text(),
                 "Failed to reload config: Unable to validate config at '{path}': "},
        KeptCase{"Missing", std::nullopt,
                 "Failed to reload config: Unable to access config at '{path}': "
                 "No such file or directory (os error 2)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reloads that change the configuration

class ReloadTest : public DaemonTest {
 protected:
  struct Reload {
    std::size_t received;  ///< "Received reload signal"
    std::size_t reloaded;  ///< "Reloaded configuration"
  };

  /// Waits for a boundary publication of kPort, rewrites the file, sends
  /// SIGHUP and waits for "Reloaded configuration". The values the reload
  /// itself publishes are logged between the two records.
  std::optional<Reload> reload_after_boundary(const std::string& yaml) {
    (void)next_boundary_publication(kPort, kPeriod + kTolerance);
    if (HasFailure()) return std::nullopt;
    write_config(yaml);
    daemon().signal(SIGHUP);
    auto received = daemon().wait_for_message("INFO", "Received reload signal");
    if (!received) return std::nullopt;
    auto reloaded = daemon().wait_for_message("INFO", "Reloaded configuration");
    if (!reloaded) return std::nullopt;
    return Reload{*received, *reloaded};
  }
};

TEST_F(ReloadTest, AddedPortIsProtected) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(serve(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kConnected))
      << "a port outside the configuration is filtered";

  auto reloaded = reload_after_boundary(config_and(kOtherPort, "e2e-added-psk"));
  ASSERT_TRUE(reloaded) << "the changed file was not applied";

  // Every port's values go in with the reload itself, not at its next
  // boundary.
  Publication pub = publication_after(kPort, reloaded->received);
  Publication added = publication_after(kOtherPort, reloaded->received);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(pub.record, reloaded->reloaded) << "not republished with the reload";
  EXPECT_LT(added.record, reloaded->reloaded) << "the added port was not published with the reload";
  ASSERT_TRUE(period_of(make_key("e2e-added-psk", kOtherPort, kPeriod), added.seq));

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kOtherPort, added.seq, Outcome::kConnected));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kConnected));
}

TEST_F(ReloadTest, UsedKnockStaysRefusedAfterChangingReload) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(serve(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));

  Publication boundary = next_boundary_publication(kPort, kPeriod + kTolerance);
  ASSERT_FALSE(HasFailure());
  auto knocked = try_connect(AF_INET, kPort, boundary.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  // A real change: every port is set up again and publishes at once.
  write_config(config_and(kOtherPort, "e2e-added-psk"));
  daemon().signal(SIGHUP);
  auto received = daemon().wait_for_message("INFO", "Received reload signal");
  ASSERT_TRUE(received);
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Reloaded configuration"))
      << "the changed file was not applied";
  Publication again = publication_after(kPort, *received);
  ASSERT_FALSE(HasFailure());

  // Still the same period: the value is back in the valid set, but its use
  // before the reload must still count.
  ASSERT_EQ(again.seq, boundary.seq) << "the reload fell into the next period";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, boundary.seq, Outcome::kTimedOut))
      << "a used knock value opened again after a reload that changed the file";
  EXPECT_EQ(exchange(knocked.fd, "after reload\n", kAnswerTimeout), "after reload\n");
}

TEST_F(ReloadTest, RemovedPortIsOpened) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(serve(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(config_and(kOtherPort, "e2e-removed-psk")));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kTimedOut));

  auto reloaded = reload_after_boundary(kConfig);
  ASSERT_TRUE(reloaded) << "the changed file was not applied";
  Publication pub = publication_after(kPort, reloaded->received);
  ASSERT_FALSE(HasFailure());

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kConnected))
      << "the removed port is still filtered";
  EXPECT_FALSE(nft(fmt::format("list chain inet brimvale port_{}", kOtherPort)))
      << "the removed port's chain is still there";
  EXPECT_TRUE(testing::port_values("valid_seq", kOtherPort).empty())
      << "the removed port's values are still valid";

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, pub.seq, Outcome::kConnected));
}

TEST_F(ReloadTest, ChangedLeavePolicyIsApplied) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));

  auto reloaded = reload_after_boundary(kConfig + "leave_policy: true\n");
  ASSERT_TRUE(reloaded) << "a changed leave_policy alone did not count as a change";
  Publication pub = publication_after(kPort, reloaded->received);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(pub.record, reloaded->reloaded) << "not republished with the reload";

  // The reloaded leave_policy decides the exit: the port stays closed.
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(*table) << "the table was removed although leave_policy was reloaded as true";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

TEST_F(ReloadTest, KnocksThroughAReloadAtThreeHundredPortsAreAllAccepted) {
  constexpr std::uint16_t kFirst = 10000;
  constexpr int kPorts = 300;
  const std::string psk = "e2e-three-hundred-ports-psk";
  const auto config = [&](std::uint64_t last_tolerance) {
    testing::YamlConfig yaml;
    yaml.global(testing::YamlPort().psk(psk));
    for (int i = 0; i < kPorts; ++i) {
      const std::uint16_t port = kFirst + i;
      yaml.port(port, i + 1 < kPorts ? testing::YamlPort()
                                     : testing::YamlPort().tolerance(last_tolerance));
    }
    return yaml.text();
  };
  ASSERT_NO_FATAL_FAILURE(start_daemon(config(10)));

  // One knock every 100 ms, each to the next port, with a value that is
  // valid for certain: one the port's set holds, of this period or, while
  // the daemon's tick for 300 ports is still on its way, of the last one
  // (inside the tolerance). No one listens: a knock the rules accept is
  // answered with a reset ("refused"), one they drop times out. The knocks
  // go on until a few after the reload, however long the reload takes on a
  // busy machine; each port is knocked once, which bounds them.
  constexpr int kAfterReload = 5;
  std::vector<std::string> outcomes;
  std::atomic<int> done = 0;
  std::atomic<int> stop_at = kPorts;
  std::thread knocker([&] {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < stop_at; ++i) {
      const std::uint16_t port = kFirst + i;
      const std::uint32_t value = settled_knock_value(psk, port, 30);
      outcomes.emplace_back(
          outcome_name(try_connect(AF_INET, port, value, kUnansweredAfter).outcome));
      ++done;
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
  });

  // The reload replaces the last port's sets, in the middle of the knocks.
  while (done < 5) std::this_thread::sleep_for(10ms);
  write_config(config(20));
  daemon().signal(SIGHUP);
  const bool reloaded =
      daemon().wait_for_message("INFO", "Reloaded configuration", 120s).has_value();
  const int knocked_by_then = done;
  stop_at = std::min(kPorts, knocked_by_then + kAfterReload);
  knocker.join();

  EXPECT_TRUE(reloaded);
  EXPECT_LT(knocked_by_then, static_cast<int>(outcomes.size())) << "no knock after the reload";
  EXPECT_EQ(outcomes, std::vector<std::string>(outcomes.size(), "refused"));
}

// ---------------------------------------------------------------------------
// What another process put into the table goes, and a reload still applies

TEST_F(ReloadTest, ForeignObjectsAreRemovedAndAReloadThenApplies) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(serve(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));

  // Someone else's set under a name of the daemon's earlier layout (a
  // port's own valid set), a chain that uses it and is jumped to from
  // `input`, and an accept rule ahead of the daemon's own that opens the
  // protected port to anyone.
  auto foreign = nft(fmt::format(
      "add set inet brimvale valid_seq_{1} {{ type ipv4_addr; elements = {{ 127.0.0.1 }}; }}\n"
      "add chain inet brimvale someone_else\n"
      "add rule inet brimvale someone_else ip saddr @valid_seq_{1} accept\n"
      "insert rule inet brimvale input jump someone_else\n"
      "insert rule inet brimvale input tcp dport {0} accept\n",
      kPort, kOtherPort));
  ASSERT_TRUE(foreign) << foreign.error();

  // The repair says what it removes, one warning each, and the table is the
  // daemon's again.
  auto restored = daemon().wait_for_message("INFO", "Protection restored for 1 port");
  ASSERT_TRUE(restored) << "the protection was not restored";
  const std::string removing =
      "Removing from table inet brimvale what the daemon did not put there: ";
  std::vector<std::string> warned;
  for (std::size_t i = 0; i < *restored; ++i) {
    const Record& r = daemon().records()[i];
    if (r.level == "WARN" && r.message.starts_with(removing)) {
      warned.push_back(r.message.substr(removing.size()));
    }
  }
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "chain someone_else",
                        "rule \"jump someone_else\" in chain input",
                        fmt::format("rule \"tcp dport {} accept\" in chain input", kPort),
                    }));
  auto table = nft("list table inet brimvale");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->find("someone_else"), std::string::npos) << *table;
  EXPECT_EQ(table->find(fmt::format("valid_seq_{}", kOtherPort)), std::string::npos) << *table;
  auto input = nft("list chain inet brimvale input");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->find(fmt::format("tcp dport {} accept", kPort)), std::string::npos) << *input;
  EXPECT_NE(input->find("tcp dport vmap @ports"), std::string::npos) << *input;
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut))
      << "someone else's accept rule still opens the port";

  // The reload that adds the port whose set name was taken goes through.
  auto reloaded = reload_after_boundary(config_and(kOtherPort, "e2e-added-psk"));
  ASSERT_TRUE(reloaded) << "the changed file was not applied";
  Publication pub = publication_after(kPort, reloaded->received);
  Publication added = publication_after(kOtherPort, reloaded->received);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(period_of(make_key("e2e-reload-psk", kPort, kPeriod), pub.seq));
  ASSERT_TRUE(period_of(make_key("e2e-added-psk", kOtherPort, kPeriod), added.seq));

  // The old port as before; the new one protected.
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kConnected));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kOtherPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kOtherPort, added.seq, Outcome::kConnected));
  for (const auto& r : daemon().records()) {
    EXPECT_NE(r.message, "Continuing with old config.");
  }
}

}  // namespace reload_test
}  // namespace
}  // namespace brimvale::e2e
