// `brimvale-nftables status`: what the kernel holds and counted per port.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "fixture.h"
#include "support/child_process.h"

namespace brimvale::e2e {
namespace {

constexpr std::uint16_t kPort = 2222;

using StatusTest = DaemonTest;

TEST_F(StatusTest, CountsKnocksReplaysAndUnknockedAttemptsAndSeesADriftedPort) {
  ASSERT_NO_FATAL_FAILURE(serve(kPort));
  ASSERT_NO_FATAL_FAILURE(start_daemon(fmt::format(
      "ports:\n  {}:\n    psk: \"e2e-status-psk-sixteen-bytes\"\n    period: 30\n", kPort)));
  Publication pub = next_publication(kPort);
  ASSERT_FALSE(HasFailure());
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kConnected));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, pub.seq, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET, kPort, std::nullopt, Outcome::kTimedOut));
  EXPECT_NO_FATAL_FAILURE(expect_attempt(AF_INET6, kPort, std::nullopt, Outcome::kTimedOut));

  const auto report = status(true);
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_NE(report.out.find(fmt::format("{{\"port\": {}, \"state\": \"protected\"", kPort)),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\"knocks_accepted\": 1, \"replays_refused\": 1, "
                            "\"unknocked_refused\": 2"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\"values_used\": 1"), std::string::npos) << report.out;
  EXPECT_TRUE(report.out.ends_with("\"all_protected\": true}\n")) << report.out;

  // With the daemon held still, so that it cannot repair: a deleted jump
  // rule leaves the port not protected, and status says so with status 3.
  daemon().signal(SIGSTOP);
  ASSERT_TRUE(nft("flush chain inet brimvale input"));
  const auto drifted = status(false);
  daemon().signal(SIGCONT);
  EXPECT_EQ(drifted.status, 3) << drifted.out << drifted.err;
  EXPECT_TRUE(drifted.out.starts_with(fmt::format("port {}: drifted;", kPort))) << drifted.out;
  EXPECT_TRUE(daemon().wait_for_message("INFO", "Protection restored for 1 port"));
}

}  // namespace
}  // namespace brimvale::e2e
