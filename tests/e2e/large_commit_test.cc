// The daemon's own commits at thousands of ports: its start-up and every
// repair send the kernel's notifications of the whole table, far more than
// a queue of events could hold for long. None of that may pass for lost
// news of someone else's, and another process's change right after one is
// still seen and repaired, once.
//
//   private namespace, lo: 127.0.0.1
//
//   test ── nft (insert rule, flush ruleset) ──> table inet brimvale (3000 ports)
//                                                     ▲
//                      brimvale-nftables (Info) ──────┘ start-up, repairs

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixture.h"

namespace brimvale::e2e {
namespace {
namespace large_commit_test {

constexpr std::uint16_t kPort = 2222;
constexpr int kPorts = 3000;
const std::string kPsk = "e2e-large-commit-psk-of-sixteen";
// A start-up or repair of 3000 ports takes seconds alone, ten or more on a
// loaded machine.
constexpr Millis kLimit = 120s;

std::string config() {
  testing::YamlConfig config;
  config.port(kPort, testing::YamlPort().psk(kPsk));
  for (int i = 1; i < kPorts; ++i) {
    config.port(static_cast<std::uint16_t>(30000 + i), testing::YamlPort().psk(kPsk));
  }
  return config.text();
}

using LargeCommitTest = DaemonTest;

TEST_F(LargeCommitTest, TheDaemonsOwnCommitsAreNotLostEventsAndOthersChangesAreRepairedOnce) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  write_config(config());
  // Info: the debug output of 3000 ports would fill the pipe between reads.
  ASSERT_NO_FATAL_FAILURE(launch({"-c", config_path().string()}));
  ASSERT_TRUE(daemon().wait_for_message("INFO", "Setup done, starting main loop", kLimit))
      << "the daemon did not finish its start-up";

  const std::string changed =
      fmt::format(", pid {}), restoring protection", static_cast<long>(getpid()));
  const std::string restored = fmt::format("Protection restored for {} ports", kPorts);
  // Each change by the test is seen as the test's and repaired.
  const auto repaired_after = [&](const std::string& damage) {
    SCOPED_TRACE(damage);
    auto done = nft(damage);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(daemon().wait_for(
        [&](const Record& r) {
          return r.level == "WARN" && r.message.starts_with("Ruleset changed by another process (") &&
                 r.message.ends_with(changed);
        },
        kLimit))
        << "the change was not seen";
    ASSERT_TRUE(daemon().wait_for_message("INFO", restored, kLimit));
  };
  // Right after the start-up's commit; then a whole new table, whose events
  // and the repair's come together; then right after that repair, so that
  // any loss it caused has been read by the time this one is repaired.
  ASSERT_NO_FATAL_FAILURE(repaired_after(
      fmt::format("insert rule inet brimvale input tcp dport {} accept", kPort)));
  ASSERT_NO_FATAL_FAILURE(repaired_after("flush ruleset"));
  ASSERT_NO_FATAL_FAILURE(repaired_after(
      fmt::format("insert rule inet brimvale input tcp dport {} accept", kPort)));

  const auto& records = daemon().records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const Record& r) {
                            return r.message == "Ruleset events lost, restoring protection";
                          }),
            0)
      << "the daemon's own commits were taken for lost events";
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const Record& r) { return r.message == restored; }),
            3)
      << "a change was repaired more than once";
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
}

}  // namespace large_commit_test
}  // namespace
}  // namespace brimvale::e2e
