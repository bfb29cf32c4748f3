// The valid and the used set, which every port shares, against the real
// kernel, each test in a fresh network namespace of its own: the key holds
// the port, so a value opens only its own port and is used only there, and
// a table of the layout with a valid and a used set a port is carried over
// without losing a used value.
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +--------------------------------------+
//   | test binary | --------> | lo up, table inet brimvale, SYNs to  |
//   +-------------+  <------  | 127.0.0.1 only                       |
//                    setns    +--------------------------------------+
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/firewall_kernel.h"
#include "support/nft.h"
#include "support/sockets.h"
#include "support/test_server.h"

namespace brimvale::nft {
namespace {

using namespace std::chrono_literals;

using brimvale::testing::connect_with_sequence;
using testing::FirewallKernelTest;
using testing::only;
using testing::port22;

TEST_F(FirewallKernelTest, AValueOpensOnlyItsOwnPortAndIsUsedOnlyThere) {
  auto server22 = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server22) << server22.error();
  auto server23 = brimvale::testing::TestServer::start_loopback(
      23, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server23) << server23.error();
  // 1111 is valid for both ports, 2222 for port 22 alone, 3333 for 23 alone.
  const Protection want = only({port22(10, {{1111, 40}, {2222, 40}}),
                                port22(10, {{1111, 40}, {3333, 40}}, 23)});
  ASSERT_TRUE(firewall_->apply(want));

  EXPECT_FALSE(connect_with_sequence(AF_INET, 23, 2222, 800ms)) << "22's value opened 23";
  EXPECT_FALSE(connect_with_sequence(AF_INET6, 22, 3333, 800ms)) << "23's value opened 22";
  EXPECT_TRUE(connect_with_sequence(AF_INET, 22, 2222, 2s));
  EXPECT_TRUE(connect_with_sequence(AF_INET6, 23, 3333, 2s));

  // A value both ports hold, used on one, is still good on the other once.
  // Each SYN the kernel sends again while a replay waits is a replay too.
  std::map<std::uint16_t, std::uint64_t> replays;
  EXPECT_TRUE(connect_with_sequence(AF_INET, 22, 1111, 2s));
  std::uint64_t before = brimvale::testing::syn_retransmissions_so_far();
  EXPECT_FALSE(connect_with_sequence(AF_INET, 22, 1111, 800ms)) << "a replay on 22 opened";
  replays[22] = 1 + brimvale::testing::syn_retransmissions_so_far() - before;
  EXPECT_TRUE(connect_with_sequence(AF_INET, 23, 1111, 2s)) << "a use on 22 closed 23";
  before = brimvale::testing::syn_retransmissions_so_far();
  EXPECT_FALSE(connect_with_sequence(AF_INET6, 23, 1111, 800ms)) << "a replay on 23 opened";
  replays[23] = 1 + brimvale::testing::syn_retransmissions_so_far() - before;

  std::vector<std::string> used = elements("invalidated_seq");
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, (std::vector<std::string>{"1111 . 22", "1111 . 23", "2222 . 22", "3333 . 23"}));
  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  // In the order of the ports asked about.
  ASSERT_EQ(counted->size(), 2u);
  for (const auto& [port, status] :
       {std::pair{22, counted->at(0)}, std::pair{23, counted->at(1)}}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(status.knocks_accepted, 2u);
    EXPECT_EQ(status.replays_refused, replays[static_cast<std::uint16_t>(port)]);
    EXPECT_EQ(status.used_values, 0u);  // counters read no elements
  }
}

// A running table of the layout with a valid and a used set a port, a value
// used through its rules: the start-up carries it over in one transaction,
// and the value stays refused as a replay.
TEST_F(FirewallKernelTest, AUsedValueOfAPortsOwnSetIsRefusedAfterTheCarryOver) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  const Protection want = only({port22(10, {{1111, 40}, {2222, 40}})});
  ASSERT_TRUE(firewall_->apply(want));
  // The port's chain and sets as the earlier layout had them.
  auto earlier = brimvale::testing::nft(
      "flush chain inet brimvale port_22\n"
      "delete set inet brimvale valid_seq\n"
      "delete set inet brimvale invalidated_seq\n"
      "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
      "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
      "add rule inet brimvale port_22 ct state established accept\n"
      "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
      "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"brimvale knock 22\" group 2701 counter accept\n"
      "add rule inet brimvale port_22 limit rate 10/second burst 20 packets log prefix \"brimvale refused 22\" group 2701\n"
      "add rule inet brimvale port_22 counter drop\n"
      "add element inet brimvale valid_seq_22 { 1111 timeout 40s, 2222 timeout 40s }");
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_TRUE(connect_with_sequence(AF_INET, 22, 1111, 2s)) << "the earlier layout's knock";
  ASSERT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});

  // The daemon starts: 1111 is still valid by its clock.
  ASSERT_TRUE(firewall_->apply(want));
  EXPECT_EQ(ruleset().find("_seq_22"), std::string::npos) << ruleset();
  EXPECT_EQ(elements("invalidated_seq"), std::vector<std::string>{"1111 . 22"});
  EXPECT_FALSE(connect_with_sequence(AF_INET, 22, 1111, 800ms)) << "the used value opened";
  EXPECT_TRUE(connect_with_sequence(AF_INET, 22, 2222, 2s));
  auto counted = firewall_->counters(want);
  ASSERT_TRUE(counted) << counted.error().debug();
  EXPECT_EQ((*counted)[0].replays_refused, 1u);
  EXPECT_EQ((*counted)[0].state, PortState::Protected);
  auto unchanged = firewall_->repair(want);
  ASSERT_TRUE(unchanged) << unchanged.error().debug();
  EXPECT_FALSE(*unchanged);
}

}  // namespace
}  // namespace brimvale::nft
