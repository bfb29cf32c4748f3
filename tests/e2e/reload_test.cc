// SIGHUP: a reload keeps, changes or fatally breaks the protection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace brimvale::e2e {
namespace {

constexpr std::uint16_t kPort = 2222;
constexpr std::uint16_t kOtherPort = 2223;
constexpr std::uint64_t kPeriod = 3;
constexpr std::uint64_t kTolerance = 4;

std::string port_entry(std::uint16_t port, std::string_view psk) {
  return fmt::format("  {}:\n    psk: \"{}\"\n    period: {}\n    tolerance: {}\n", port, psk,
                     kPeriod, kTolerance);
}

const std::string kConfig = "ports:\n" + port_entry(kPort, "e2e-reload-psk");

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
  next_publication(kPort);
  Publication boundary = next_publication(kPort);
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
        KeptCase{"Invalid", "ports:\n  2222:\n    psk: \"e2e-reload-psk\"\n    period: 0\n",
                 "Failed to reload config: Unable to validate config at '{path}': "},
        KeptCase{"Missing", std::nullopt,
                 "Failed to reload config: Unable to access config at '{path}': "
                 "No such file or directory (os error 2)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reloads that change the configuration

class ReloadTest : public DaemonTest {
 protected:
  /// Waits for a boundary publication of kPort, rewrites the file, sends
  /// SIGHUP and waits for "Reloaded configuration"; returns its index. The
  /// reload then falls on a tick with phase 1, so a value republished at once
  /// has a shorter timeout than one of a boundary.
  std::optional<std::size_t> reload_after_boundary(const std::string& yaml) {
    for (int i = 0; i < 3; ++i) {
      auto pub = daemon().wait_for_publication(kPort, 10s);
      if (!pub) return std::nullopt;
      if (pub->timeout == kPeriod + kTolerance) break;
    }
    write_config(yaml);
    daemon().signal(SIGHUP);
    if (!daemon().wait_for_message("INFO", "Received reload signal")) return std::nullopt;
    return daemon().wait_for_message("INFO", "Reloaded configuration");
  }
};

TEST_F(ReloadTest, AddedPortIsProtected) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(serve(kOtherPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kConnected))
      << "a port outside the configuration is filtered";

  auto reloaded = reload_after_boundary(kConfig + port_entry(kOtherPort, "e2e-added-psk"));
  ASSERT_TRUE(reloaded) << "the changed file was not applied";

  // Every port publishes at once, not at its next boundary.
  Publication pub = publication_after(kPort, *reloaded);
  Publication added = publication_after(kOtherPort, *reloaded);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(pub.timeout, kPeriod + kTolerance) << "not republished right after the reload";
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

  Publication boundary{};
  for (int i = 0; i < 3; ++i) {
    auto pub = daemon().wait_for_publication(kPort, 10s);
    ASSERT_TRUE(pub) << "no publication";
    boundary = *pub;
    if (boundary.timeout == kPeriod + kTolerance) break;
  }
  ASSERT_EQ(boundary.timeout, kPeriod + kTolerance) << "no boundary publication seen";
  auto knocked = try_connect(AF_INET, kPort, boundary.seq, kAnswerTimeout);
  ASSERT_EQ(outcome_name(knocked.outcome), "connected") << knocked.detail;

  // A real change: every port is set up again and publishes at once.
  write_config(kConfig + port_entry(kOtherPort, "e2e-added-psk"));
  daemon().signal(SIGHUP);
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Received reload signal"));
  auto reloaded = daemon().wait_for_message("INFO", "Reloaded configuration");
  ASSERT_TRUE(reloaded) << "the changed file was not applied";
  Publication again = publication_after(kPort, *reloaded);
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
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig + port_entry(kOtherPort, "e2e-removed-psk")));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kTimedOut));

  auto reloaded = reload_after_boundary(kConfig);
  ASSERT_TRUE(reloaded) << "the changed file was not applied";
  Publication pub = publication_after(kPort, *reloaded);
  ASSERT_FALSE(HasFailure());

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kOtherPort, std::nullopt, Outcome::kConnected))
      << "the removed port is still filtered";
  EXPECT_FALSE(nft(fmt::format("list chain inet brimvale port_{}", kOtherPort)))
      << "the removed port's chain is still there";
  EXPECT_FALSE(nft(fmt::format("list set inet brimvale valid_seq_{}", kOtherPort)));
  EXPECT_FALSE(nft(fmt::format("list set inet brimvale invalidated_seq_{}", kOtherPort)));

  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, pub.seq, Outcome::kConnected));
}

TEST_F(ReloadTest, ChangedLeavePolicyIsApplied) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));

  auto reloaded = reload_after_boundary(kConfig + "leave_policy: true\n");
  ASSERT_TRUE(reloaded) << "a changed leave_policy alone did not count as a change";
  Publication pub = publication_after(kPort, *reloaded);
  ASSERT_FALSE(HasFailure());
  EXPECT_LT(pub.timeout, kPeriod + kTolerance) << "not republished right after the reload";

  // The reloaded leave_policy decides the exit: the port stays closed.
  ASSERT_NO_FATAL_FAILURE(stop_daemon(SIGTERM));
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_TRUE(*table) << "the table was removed although leave_policy was reloaded as true";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

// ---------------------------------------------------------------------------
// A reload whose apply fails is fatal

struct FailedApplyCase {
  std::string name;
  std::string candidate;
  std::vector<std::string> cleanup;  // nft commands after the fatal line, in order
};

class ReloadApplyFailureTest : public DaemonTestWithParam<FailedApplyCase> {};

TEST_P(ReloadApplyFailureTest, CleansUpAndExitsWithStatus1) {
  const FailedApplyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(kConfig));
  next_publication(kPort);
  ASSERT_FALSE(HasFailure());

  // A base chain `input` with another priority: the daemon's own "add chain"
  // for it must now fail.
  auto sabotage =
      nft("flush chain inet brimvale input\n"
          "delete chain inet brimvale input\n"
          "add chain inet brimvale input { type filter hook input priority filter + 10; policy "
          "accept; }\n");
  ASSERT_TRUE(sabotage) << sabotage.error();

  write_config(c.candidate);
  daemon().signal(SIGHUP);
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Received reload signal"));
  EXPECT_TRUE(wait_for_prefix("ERROR", "Failed to apply config: nftables error: "));
  EXPECT_TRUE(daemon().wait_for_message("ERROR", "System may be in inconsistent state!"));
  auto fatal = daemon().wait_for_message("ERROR", "Fatal error, cleaning up and exiting.");
  ASSERT_TRUE(fatal);
  auto status = daemon().wait_exit(10s);
  ASSERT_TRUE(status) << "the daemon did not exit";
  EXPECT_EQ(*status, 1);

  std::vector<std::string> commands = nft_commands(*fatal, daemon().records().size());
  std::vector<std::string> first_lines;
  for (const auto& command : commands) {
    // A batch is logged from its first non-empty line on.
    auto start = command.find_first_not_of(" \n");
    auto end = command.find('\n', start);
    first_lines.push_back(command.substr(start, end == std::string::npos ? end : end - start));
  }
  EXPECT_EQ(first_lines, c.cleanup);
  for (const auto& r : daemon().records()) {
    EXPECT_FALSE(r.message.starts_with("Unable to clean up nftables")) << r.message;
    EXPECT_NE(r.message, "Cleanup done, exiting");
  }
  auto table = brimvale_table_exists();
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE(*table) << "the clean-up left the table behind";
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, ReloadApplyFailureTest,
    ::testing::Values(FailedApplyCase{"PortAdded",
                                      kConfig + port_entry(kOtherPort, "e2e-failed-psk"),
                                      {"delete table inet brimvale"}},
                      // With leave_policy true in the candidate, the ports are closed first,
                      // then the previous configuration (no leave_policy) removes the table.
                      FailedApplyCase{"LeavePolicyTrue",
                                      kConfig + "leave_policy: true\n",
                                      {"flush chain inet brimvale port_2222;",
                                       "delete set inet brimvale valid_seq_2222",
                                       "delete set inet brimvale invalidated_seq_2222",
                                       "delete table inet brimvale"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brimvale::e2e
