// The guess limit against the real kernel, each test in a fresh network
// namespace of its own (nothing here touches the host's ruleset): full
// guess sets, each attempt counted once, and the ports of one guess profile, which
// share its chains, each with its own limits, bans and counts.
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +--------------------------------------+
//   | test binary | --------> | lo up, table inet brimvale, SYNs to  |
//   +-------------+  <------  | 127.0.0.1 and ::1 only               |
//                    setns    +--------------------------------------+
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "firewall/layout.h"
#include "firewall/status.h"
#include "support/firewall_kernel.h"
#include "support/nft.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace brimvale::nft {
namespace {

using namespace std::chrono_literals;

using testing::FirewallKernelTest;
using testing::only;
using testing::port22;

// A flood fills the guess limit's shared sets; a knock from a source they
// do not hold still opens.
TEST_F(FirewallKernelTest, FullGuessSetsStopNoKnock) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  PortProtection port = port22(10, {{1111, 40}});
  port.settings.guess_ban = 60;
  ASSERT_TRUE(firewall_->apply(only({port})));
  for (const char* set : {"guess4", "banned4"}) {
    for (std::uint32_t block = 0; block < kGuessSetSize; block += 4096) {
      std::string text;
      for (std::uint32_t i = block; i < block + 4096; ++i) {
        text += fmt::format("{}22 . 10.{}.{}.{} timeout 600s", text.empty() ? "" : ", ",
                            (i >> 16) & 255, (i >> 8) & 255, i & 255);
      }
      auto added = brimvale::testing::nft(
          fmt::format("add element inet brimvale {} {{ {} }}", set, text));
      ASSERT_TRUE(added) << added.error().substr(0, 300);
    }
    // Full: one more is refused.
    EXPECT_FALSE(brimvale::testing::nft(fmt::format(
        "add element inet brimvale {} {{ 22 . 10.255.255.255 timeout 600s }}", set)));
  }
  auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 2s);
  EXPECT_TRUE(knock) << knock.error();
  EXPECT_EQ(elements("invalidated_seq"), std::vector<std::string>{"1111 . 22"});
}

// A flood that fills the guess set leaves a new source untracked; all such
// sources of a port share ten times its guess limit (burst twenty times),
// and an exempt source is never limited.
struct UntrackedCase {
  std::string name;
  std::string source;       // the new source, local to the namespace
  std::string destination;
  std::string guess_set;
  std::string key;          // the new source's key in the guess set
  std::string (*filler)(std::uint32_t);  // the flood's i-th key
  std::optional<std::string> exempt;
};

class UntrackedSourceTest : public FirewallKernelTest,
                            public ::testing::WithParamInterface<UntrackedCase> {};

TEST_P(UntrackedSourceTest, ABurstFromANewSourceIsHeldToTheSharedLimit) {
  const UntrackedCase& c = GetParam();
  constexpr std::uint64_t kLimit = 10;
  constexpr std::size_t kSyns = 3000;
  PortProtection port = port22(10, {{1111, 40}});
  port.settings.guess_limit = kLimit;
  Protection want = only({port});
  if (c.exempt) {
    want.global_exempt = {*AddressPrefix::parse(*c.exempt)};
    want.ports[0].settings.guess_exempt = want.global_exempt;
  }
  ASSERT_TRUE(firewall_->apply(want));

  std::vector<std::string> flood;
  flood.reserve(kGuessSetSize);
  for (std::uint32_t i = 0; i < kGuessSetSize; ++i) {
    flood.push_back(fmt::format("{} timeout 600s", c.filler(i)));
  }
  auto filled = brimvale::testing::add_elements(c.guess_set, flood, 4096);
  ASSERT_TRUE(filled) << filled.error().substr(0, 300);
  ASSERT_FALSE(brimvale::testing::nft(
      fmt::format("add element inet brimvale {} {{ {} }}", c.guess_set, c.key)))
      << "the guess set is not full";

  const auto start = std::chrono::steady_clock::now();
  auto sent = brimvale::testing::send_random_syns(c.source, c.destination, 22, kSyns);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(*sent, kSyns);

  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  ASSERT_EQ(counted->size(), 1u);
  const PortStatus& status = (*counted)[0];
  EXPECT_EQ(status.state, PortState::Protected);
  // Each SYN is counted once: refused over the limit, or refused by the
  // value check it went on to.
  EXPECT_EQ(status.limited_attempts + status.unknocked_refused, kSyns);
  if (c.exempt) {
    EXPECT_EQ(status.limited_attempts, 0u);
  } else {
    // The burst, and the rate for every second the SYNs took (rounded up,
    // however slow the machine).
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 1;
    const std::uint64_t allowed = kUntrackedBurstFactor * kLimit +
                                  kUntrackedRateFactor * kLimit * static_cast<std::uint64_t>(seconds);
    EXPECT_LE(status.unknocked_refused, allowed);
    EXPECT_GT(status.limited_attempts, 0u);
  }
}

std::string flood_source4(std::uint32_t i) {
  return fmt::format("22 . 10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

std::string flood_source6(std::uint32_t i) { return fmt::format("22 . 2001:db8:ffff:{:x}::", i); }

INSTANTIATE_TEST_SUITE_P(
    Sources, UntrackedSourceTest,
    ::testing::Values(
        UntrackedCase{"IPv4", "127.0.0.1", "127.0.0.1", "guess4", "22 . 127.0.0.1",
                      flood_source4, std::nullopt},
        UntrackedCase{"IPv6", "::1", "::1", "guess6", "22 . ::", flood_source6, std::nullopt},
        UntrackedCase{"ExemptIPv4", "127.0.0.1", "127.0.0.1", "guess4", "22 . 127.0.0.1",
                      flood_source4, "127.0.0.0/8"},
        UntrackedCase{"ExemptIPv6", "::1", "::1", "guess6", "22 . ::", flood_source6, "::1"}),
    [](const auto& info) { return info.param.name; });

// Each attempt counts once against the guess limit, however many rules
// look at it: a burst's worth of attempts (twice the limit) goes through to
// the value lookup without one over the limit, and the next ones go over.
TEST_F(FirewallKernelTest, AnAttemptCountsOnceAgainstTheGuessLimit) {
  const Protection want = only({port22(10, {{1111, 40}})});
  ASSERT_TRUE(firewall_->apply(want));
  auto sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 22, 20);
  ASSERT_TRUE(sent) << sent.error();
  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  ASSERT_EQ(counted->size(), 1u);
  EXPECT_EQ((*counted)[0].state, PortState::Protected);
  EXPECT_EQ((*counted)[0].limited_attempts, 0u);
  EXPECT_EQ((*counted)[0].unknocked_refused, 20u);

  sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 22, 200);
  ASSERT_TRUE(sent) << sent.error();
  counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  EXPECT_GT((*counted)[0].limited_attempts, 0u);
  EXPECT_EQ((*counted)[0].limited_attempts + (*counted)[0].unknocked_refused, 220u);
}

// Ports with the same guess settings share the guess limit's chains, and
// still each keeps its own: a flood that gets its source banned from one
// port counts there only, and the same source's attempts on the other port
// stay within that port's own limit.
TEST_F(FirewallKernelTest, PortsOfOneGuessProfileKeepTheirOwnLimitsBansAndCounts) {
  Protection want = only({port22(10, {{1111, 40}}), port22(10, {{1111, 40}}, 2222)});
  for (PortProtection& port : want.ports) port.settings.guess_ban = 60;
  ASSERT_TRUE(firewall_->apply(want));
  ASSERT_EQ(ruleset().find("chain guess_22"), std::string::npos);

  auto sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 22, 200);
  ASSERT_TRUE(sent) << sent.error();
  sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 2222, 20);
  ASSERT_TRUE(sent) << sent.error();
  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  ASSERT_EQ(counted->size(), 2u);
  const PortStatus& flooded = (*counted)[0];
  const PortStatus& other = (*counted)[1];
  EXPECT_EQ(flooded.state, PortState::Protected);
  EXPECT_EQ(other.state, PortState::Protected);
  // The burst reaches the value check, the first one over bans the source,
  // and the rest are refused as banned.
  EXPECT_EQ(flooded.unknocked_refused, 20u);
  EXPECT_GE(flooded.limited_attempts, 1u);
  EXPECT_GT(flooded.banned_attempts, 0u);
  EXPECT_EQ(flooded.unknocked_refused + flooded.limited_attempts + flooded.banned_attempts, 200u);
  EXPECT_EQ(other.unknocked_refused, 20u);
  EXPECT_EQ(other.limited_attempts, 0u);
  EXPECT_EQ(other.banned_attempts, 0u);

  auto report = firewall_->report(want, ReportScope{.values = false, .bans = true});
  ASSERT_TRUE(report) << report.error().debug();
  ASSERT_TRUE(report->banned);
  ASSERT_EQ(report->banned->size(), 1u);
  EXPECT_EQ(report->banned->at(0).port, 22);
  EXPECT_EQ(report->ports[0].banned_sources, 1u);
  EXPECT_EQ(report->ports[1].banned_sources, 0u);
}

// A port whose guess settings change, or that leaves and comes back (the
// daemon marks both to count afresh), counts afresh, as its chain's
// counters do; the port that stays as it was keeps its counts.
TEST_F(FirewallKernelTest, APortCountsAfreshWhenItsGuessSettingsChangeOrItComesBack) {
  Protection want = only({port22(10, {{1111, 40}}), port22(10, {{1111, 40}}, 2222)});
  for (PortProtection& port : want.ports) port.settings.guess_ban = 60;
  ASSERT_TRUE(firewall_->apply(want));
  const auto flood = [] {
    for (std::uint16_t port : {22, 2222}) {
      auto sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", port, 200);
      ASSERT_TRUE(sent) << sent.error();
    }
  };
  const auto refused = [](const PortStatus& s) { return s.limited_attempts + s.banned_attempts; };
  flood();

  // As the daemon marks them: port 22 changed, 2222 stays as it was.
  want.ports[0].settings.guess_limit = 20;
  want.ports[0].counts_afresh = true;
  ASSERT_TRUE(firewall_->apply(want));
  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  EXPECT_EQ(refused((*counted)[0]), 0u);
  EXPECT_EQ((*counted)[1].unknocked_refused + refused((*counted)[1]), 200u);

  flood();
  const PortProtection gone = want.ports[0];
  want.ports.erase(want.ports.begin());
  want.ports[0].counts_afresh = false;
  ASSERT_TRUE(firewall_->apply(want));
  want.ports.insert(want.ports.begin(), gone);
  ASSERT_TRUE(firewall_->apply(want));
  counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  EXPECT_EQ(refused((*counted)[0]), 0u);
  EXPECT_EQ((*counted)[1].unknocked_refused + refused((*counted)[1]), 400u);
}

}  // namespace
}  // namespace brimvale::nft
