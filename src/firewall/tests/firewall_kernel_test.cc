// The firewall's transactions against the real kernel, each test in a fresh
// network namespace of its own (nothing here touches the host's ruleset).
//
//   host namespace            private namespace (one per test)
//   +-------------+  unshare  +--------------------------------------+
//   | test binary | --------> | lo up, table inet brimvale, SYNs to  |
//   +-------------+  <------  | 127.0.0.1 only                       |
//                    setns    +--------------------------------------+
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "firewall/layout.h"
#include "firewall/nft_context.h"
#include "support/firewall_kernel.h"
#include "support/nft.h"
#include "support/sockets.h"
#include "support/test_server.h"
#include "sys/nflog_reader.h"
#include "sys/nft_set_elements.h"

namespace brimvale::nft {
namespace {

using namespace std::chrono_literals;

using testing::FirewallKernelTest;
using testing::only;
using testing::port22;

TEST_F(FirewallKernelTest, ARefusedTransactionLeavesTheRulesetByteForByte) {
  ASSERT_TRUE(firewall_->apply(only({port22(10, {{1111, 40}})})));
  const std::string before = ruleset();

  // The valid set, which grows for port 443 (and is replaced for it), has
  // room for the two ports' values: one more makes the kernel refuse the
  // transaction. Port 22 changes too (a new timeout rewrites its chain):
  // none of it may happen.
  const std::uint64_t room = value_set_size(only({port22(20, {}), port22(10, {}, 443)}));
  std::vector<TimedValue> too_many;
  for (std::uint32_t v = 1; v <= room; ++v) too_many.push_back({v, 40});
  auto applied = firewall_->apply(only({port22(20, {{1111, 60}}), port22(10, too_many, 443)}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), Error::Kind::Nftables);
  EXPECT_EQ(ruleset(), before);
}

TEST_F(FirewallKernelTest, ReplacedSetsKeepTheUsedValuesAndRefuseThem) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(firewall_->apply(only({port22(10, {{1111, 40}, {2222, 40}})})));

  // A knock with 1111 opens and is recorded as used by the kernel.
  auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 2s);
  ASSERT_TRUE(knock) << knock.error();
  EXPECT_EQ(elements("invalidated_seq"), std::vector<std::string>{"1111 . 22"});

  // A second PSK makes room for more values, which replaces both sets in
  // one change; a longer timeout rewrites the chain that adds used values.
  PortProtection more = port22(20, {{1111, 60}, {3333, 60}});
  more.settings.psk_count = 2;
  ASSERT_TRUE(firewall_->apply(only({more})));
  EXPECT_NE(ruleset().find(fmt::format("size {}", value_set_size(only({more})))),
            std::string::npos);
  EXPECT_EQ(elements("invalidated_seq"), std::vector<std::string>{"1111 . 22"});
  auto valid = elements("valid_seq");
  std::sort(valid.begin(), valid.end());
  EXPECT_EQ(valid, (std::vector<std::string>{"1111 . 22", "3333 . 22"}));
  EXPECT_NE(ruleset().find("timeout 1m10s"), std::string::npos);

  // The used value stays refused; the fresh one opens.
  EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 800ms));
  EXPECT_TRUE(brimvale::testing::connect_with_sequence(AF_INET, 22, 3333, 2s));
}

TEST_F(FirewallKernelTest, AnUnchangedTableNeedsNoRepair) {
  // Exempt lists too, whose intervals the kernel keeps as their bounds: the
  // table as read must compare equal to what was written.
  Protection exempt = only({port22(10, {{1111, 40}}), port22(10, {{1111, 40}}, 2222)});
  exempt.global_exempt = {*AddressPrefix::parse("192.0.2.0/24"),
                          *AddressPrefix::parse("198.51.100.7"),
                          *AddressPrefix::parse("2001:db8::/32")};
  exempt.ports[0].settings.guess_exempt = exempt.global_exempt;
  exempt.ports[1].settings.guess_exempt = {*AddressPrefix::parse("203.0.113.0/25"),
                                           *AddressPrefix::parse("2001:db8:1::/48")};
  for (const Protection& given : {exempt, only({port22(10, {{1111, 40}})})}) {
    ASSERT_TRUE(firewall_->apply(given));
    auto unchanged = firewall_->repair(given);
    ASSERT_TRUE(unchanged) << unchanged.error().debug();
    EXPECT_FALSE(*unchanged) << ruleset();
  }

  const Protection want = only({port22(10, {{1111, 40}})});
  auto repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_FALSE(*repaired);

  ASSERT_TRUE(brimvale::testing::nft("flush chain inet brimvale input"));
  repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_TRUE(*repaired);
  EXPECT_NE(ruleset().find("tcp dport vmap @ports"), std::string::npos);
}

/// The commands another process fills set with with count day-long values
/// of port 22 that the daemon never published, a few thousand a command.
std::string fill_command(std::string_view set, std::uint64_t count) {
  constexpr std::uint64_t kPerCommand = 4096;
  std::string text;
  for (std::uint64_t first = 0; first < count; first += kPerCommand) {
    std::string items;
    for (std::uint64_t v = first; v < std::min(count, first + kPerCommand); ++v) {
      items += fmt::format("{}{} . 22 timeout 1d", items.empty() ? "" : ", ", 1'000'000 + v);
    }
    text += fmt::format("add element inet brimvale {} {{ {} }}\n", set, items);
  }
  return text;
}

// What another process does to a valid set (a value of its own, a
// published value held for a day, a flush, the set filled to the brim) is
// undone by the next repair: the set holds exactly the values the daemon
// published, each with its time. The sets are read by listing each (the
// library's way) or straight from the kernel (the daemon's).
class ValidSetRepairTest : public FirewallKernelTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(ValidSetRepairTest, AValidSetHoldsExactlyThePublishedValues) {
  if (GetParam()) {
    context_->read_sequence_sets_with([](std::span<const std::string> names) {
      return read_sequence_sets("brimvale", names);
    });
  }
  // Values that outlive the test: one that expired while the set is filled
  // (seconds on a loaded machine) would leave room that the full set is
  // meant not to have.
  const Protection want = only({port22(10, {{1111, 400}, {2222, 100}})});
  ASSERT_TRUE(firewall_->apply(want));
  const auto valid = [] {
    auto held = elements("valid_seq");
    std::sort(held.begin(), held.end());
    return held;
  };
  const std::vector<std::string> published = {"1111 . 22", "2222 . 22"};
  // The published two and day-long values of another process's fill the
  // set to the brim.
  const std::string kFill = fill_command("valid_seq", value_set_size(want) - 2);
  ASSERT_EQ(valid(), published);

  struct Sabotage {
    std::string what;
    std::string commands;
  };
  for (const Sabotage& s : {
           Sabotage{"a value of another process",
                    "add element inet brimvale valid_seq { 777777 . 22 timeout 1d }"},
           Sabotage{"a value of a port not protected",
                    "add element inet brimvale valid_seq { 1111 . 23 timeout 1d }"},
           Sabotage{"a published value held for a day",
                    "add element inet brimvale valid_seq { 1111 . 22 timeout 1d }"},
           Sabotage{"a published value cut short",
                    "add element inet brimvale valid_seq { 1111 . 22 timeout 3s }"},
           Sabotage{"a flush", "flush set inet brimvale valid_seq"},
           Sabotage{"a published value deleted",
                    "delete element inet brimvale valid_seq { 2222 . 22 }"},
           Sabotage{"the set filled with day-long values", kFill},
       }) {
    SCOPED_TRACE(s.what);
    auto done = brimvale::testing::nft(s.commands);
    ASSERT_TRUE(done) << done.error();
    auto repaired = firewall_->repair(want);
    ASSERT_TRUE(repaired) << repaired.error().debug();
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(valid(), published);
    EXPECT_EQ(ruleset().find(" 1d"), std::string::npos) << ruleset();
    auto again = firewall_->repair(want);
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_FALSE(*again) << "a second repair found more to do";
  }

  // A set full of another process's values refuses the next publication;
  // the repair that follows makes room.
  ASSERT_TRUE(brimvale::testing::nft(kFill));
  const std::vector<Allowance> next = {{.seq = 3333, .port = 22, .timeout = 40}};
  ASSERT_FALSE(firewall_->publish(next));
  auto repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_TRUE(*repaired);
  EXPECT_TRUE(firewall_->publish(next));
}

INSTANTIATE_TEST_SUITE_P(Readers, ValidSetRepairTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "Listed"; });

// Whatever another program did to the table, one repair makes it exactly
// what the daemon plans (a second repair finds nothing to do), keeps the
// used values, and an unknocked attempt is refused again.
TEST_F(FirewallKernelTest, ARepairMakesTheTableExactlyAsPlanned) {
  struct Case {
    const char* what;
    std::string change;
  };
  // The chains of port 22's guess profile (limit 10, no ban, drop, group
  // 2701) taken out, once nothing leads to them.
  const std::string kProfileGone =
       "flush chain inet brimvale guess_10_0_drop_2701\n"
       "flush chain inet brimvale untracked_10_0_drop_2701\n"
       "flush chain inet brimvale limited_10_0_drop_2701\n"
       "delete chain inet brimvale guess_10_0_drop_2701\n"
       "delete chain inet brimvale untracked_10_0_drop_2701\n"
       "delete chain inet brimvale limited_10_0_drop_2701\n";
  // The port's own value sets of the layout before all ports shared them,
  // the used value in its used set.
  const std::string kEarlierValueSets =
      "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
      "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
      "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s }\n";
  const std::vector<Case> cases = {
      {"an accept rule first in input", "insert rule inet brimvale input tcp dport 22 accept"},
      {"the value sets of the layout before they were shared",
       "flush chain inet brimvale port_22\n" + kEarlierValueSets +
       "add rule inet brimvale port_22 ct state established accept\n"
       "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
       "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"brimvale knock 22\" group 2701 counter accept\n"
       "add rule inet brimvale port_22 limit rate 10/second burst 20 packets log prefix \"brimvale refused 22\" group 2701\n"
       "add rule inet brimvale port_22 counter drop\n"
       "delete set inet brimvale valid_seq\n"
       "delete set inet brimvale invalidated_seq"},
      {"a rule in the port's chain", "insert rule inet brimvale port_22 ip saddr 127.0.0.1 accept"},
      {"an element of the map",
       "delete element inet brimvale ports { 22 }\nadd element inet brimvale ports { 22 : accept }"},
      {"a chain and a set of another program",
       "add set inet brimvale foo { type ipv4_addr; }\n"
       "add chain inet brimvale evil\n"
       "add rule inet brimvale evil ip saddr @foo accept\n"
       "add element inet brimvale ports { 2222 : jump evil }"},
      {"input declared anew with another priority",
       "delete chain inet brimvale input\n"
       "add chain inet brimvale input { type filter hook input priority 0; policy accept; }\n"
       "add rule inet brimvale input tcp dport 22 accept"},
      {"the layout of an earlier version",
       "delete table inet brimvale\n"
       "add table inet brimvale\n"
       "add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }\n"
       "add chain inet brimvale port_22\n"
       "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
       "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
       "add set inet brimvale banned4_22 { type ipv4_addr; size 65536; flags dynamic,timeout; timeout 60s; }\n"
       "add rule inet brimvale port_22 ct state established accept\n"
       "add rule inet brimvale port_22 ip saddr @banned4_22 counter drop\n"
       "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
       "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
       "add rule inet brimvale port_22 counter drop\n"
       "add rule inet brimvale input tcp dport 22 jump port_22\n"
       "add element inet brimvale invalidated_seq_22 { 3333 timeout 45s }"},
      {"the knock record in a rule of its own, as an earlier version wrote it",
       "flush chain inet brimvale port_22\n" + kEarlierValueSets +
       "add rule inet brimvale port_22 ct state established accept\n"
       "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
       "add rule inet brimvale port_22 tcp sequence @valid_seq_22 log prefix \"brimvale knock 22\" group 2701\n"
       "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
       "add rule inet brimvale port_22 counter drop"},
      // Port 22's guess profile: limit 10, no ban, drop, group 2701.
      {"the port's guess chain deleted",
       "delete element inet brimvale guess_ports { 22 }\n"
       "flush chain inet brimvale guess_10_0_drop_2701\n"
       "delete chain inet brimvale guess_10_0_drop_2701"},
      {"a count kept per port deleted",
       "flush chain inet brimvale untracked_10_0_drop_2701\n"
       "flush chain inet brimvale limited_10_0_drop_2701\n"
       "delete set inet brimvale limited_attempts"},
      {"the layout with three guess chains a port",
       "delete element inet brimvale guess_ports { 22 }\n" + kProfileGone +
       "add chain inet brimvale guess_22\n"
       "add chain inet brimvale untracked_22\n"
       "add chain inet brimvale limited_22\n"
       "add rule inet brimvale guess_22 ip saddr != @exempt4 update @guess4 { tcp dport . ip saddr limit rate over 10/second burst 20 packets } counter jump limited_22\n"
       "add rule inet brimvale guess_22 ip6 saddr != @exempt6 update @guess6 { tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 10/second burst 20 packets } counter jump limited_22\n"
       "add rule inet brimvale guess_22 ip saddr != @exempt4 tcp dport . ip saddr != @guess4 jump untracked_22\n"
       "add rule inet brimvale guess_22 ip6 saddr != @exempt6 tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: != @guess6 jump untracked_22\n"
       "add rule inet brimvale untracked_22 limit rate 100/second burst 200 packets return\n"
       "add rule inet brimvale untracked_22 limit rate 10/second burst 20 packets log prefix \"brimvale limited 22\" group 2701\n"
       "add rule inet brimvale untracked_22 counter drop\n"
       "add rule inet brimvale limited_22 limit rate 10/second burst 20 packets log prefix \"brimvale limited 22\" group 2701\n"
       "add rule inet brimvale limited_22 drop\n"
       "add element inet brimvale guess_ports { 22 : jump guess_22 }"},
      {"the prerouting chain flushed", "flush chain inet brimvale prerouting"},
      {"a port's guess chain left out of the guess map",
       "delete element inet brimvale guess_ports { 22 }"},
      {"the layout with the guess limit in the port's chain",
       "flush chain inet brimvale port_22\n"
       "delete element inet brimvale guess_ports { 22 }\n"
       "delete chain inet brimvale prerouting\n" + kProfileGone +
       "delete map inet brimvale guess_ports\n" + kEarlierValueSets +
       "add chain inet brimvale limited_22\n"
       "add rule inet brimvale limited_22 limit rate 10/second burst 20 packets log prefix \"brimvale limited 22\" group 2701\n"
       "add rule inet brimvale limited_22 drop\n"
       "add rule inet brimvale port_22 ct state established accept\n"
       "add rule inet brimvale port_22 ip saddr != @exempt4 update @guess4 { tcp dport . ip saddr limit rate over 10/second burst 20 packets } counter jump limited_22\n"
       "add rule inet brimvale port_22 ip6 saddr != @exempt6 update @guess6 { tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 10/second burst 20 packets } counter jump limited_22\n"
       "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
       "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
       "add rule inet brimvale port_22 counter drop"},
  };
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  const Protection want = only({port22(10, {{1111, 40}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(brimvale::testing::nft("flush ruleset"));
    ASSERT_TRUE(firewall_->apply(want));
    ASSERT_TRUE(
        brimvale::testing::nft("add element inet brimvale invalidated_seq { 3333 . 22 timeout 45s }"));
    auto changed = brimvale::testing::nft(c.change);
    ASSERT_TRUE(changed) << changed.error();

    auto repaired = firewall_->repair(want);
    ASSERT_TRUE(repaired) << repaired.error().debug();
    EXPECT_TRUE(*repaired);
    repaired = firewall_->repair(want);
    ASSERT_TRUE(repaired) << repaired.error().debug();
    EXPECT_FALSE(*repaired) << ruleset();
    // The used value stays used, wherever it was held (the earlier
    // layout's own used set is carried into the shared one).
    EXPECT_EQ(elements("invalidated_seq"), std::vector<std::string>{"3333 . 22"});
    EXPECT_EQ(ruleset().find("foo"), std::string::npos);
    EXPECT_EQ(ruleset().find("banned4_22"), std::string::npos);
    EXPECT_EQ(ruleset().find("_seq_22"), std::string::npos);
    EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 4444, 800ms));
  }
}

/// Reads the reader's records until done(records so far) holds or 30 s
/// have passed; the records.
std::vector<PacketRecord> records_until(NflogReader& reader,
                                        const std::function<bool(const std::vector<PacketRecord>&)>& done) {
  std::vector<PacketRecord> records;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done(records) && std::chrono::steady_clock::now() < until) {
    pollfd fd{.fd = reader.fd(), .events = POLLIN, .revents = 0};
    poll(&fd, 1, 200);
    auto read = reader.read_pending();
    EXPECT_TRUE(read) << read.error().debug();
    if (!read) break;
    for (PacketRecord& record : read->records) records.push_back(std::move(record));
  }
  return records;
}

std::size_t count_prefix(const std::vector<PacketRecord>& records, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      records.begin(), records.end(), [&](const PacketRecord& r) { return r.prefix == prefix; }));
}

// The rules send a knock and the attempts over the guess limit to the
// group, with the source and the sequence number; a flood's records stay
// within the record limit.
TEST_F(FirewallKernelTest, KnocksAndAttemptsOverTheLimitAreRecorded) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  PortProtection port = port22(10, {{1111, 40}});
  port.settings.log_group = 77;
  auto reader = NflogReader::open(77);
  ASSERT_TRUE(reader) << reader.error().debug();
  ASSERT_TRUE(firewall_->apply(only({port})));

  auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 2s);
  ASSERT_TRUE(knock) << knock.error();
  auto records = records_until(*reader, [](const auto& r) { return !r.empty(); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].prefix, "brimvale knock 22");
  EXPECT_EQ(address_text(records[0].headers), "127.0.0.1");
  EXPECT_EQ(records[0].headers.sequence, 1111u);

  constexpr std::size_t kSyns = 2000;
  auto sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 22, kSyns);
  ASSERT_TRUE(sent) << sent.error();
  records = records_until(*reader, [](const auto& r) {
    return count_prefix(r, "brimvale limited") >= 3;
  });
  EXPECT_GE(count_prefix(records, "brimvale limited"), 3u);
  // Those within the guess limit reach the port chain's refusal.
  EXPECT_EQ(count_prefix(records, "brimvale limited") +
                count_prefix(records, "brimvale refused 22"),
            records.size());
  // The guess limit's chains serve every port alike: the packet tells
  // whose attempt it was.
  for (const PacketRecord& r : records) EXPECT_EQ(r.headers.destination_port, 22) << r.prefix;
  // Far fewer records than attempts over the limit (the flood stays within
  // the guess limit's burst only for its first 20).
  pollfd fd{.fd = reader->fd(), .events = POLLIN, .revents = 0};
  poll(&fd, 1, 1000);
  auto more = reader->read_pending();
  ASSERT_TRUE(more);
  EXPECT_LT(records.size() + more->records.size(), kSyns / 4);
  for (const PacketRecord& r : records) EXPECT_EQ(address_text(r.headers), "127.0.0.1");
}

// What the port chain refuses at its end is recorded, within the record
// limit, and refused all the same: a wrong value, and a flood with no guess
// limit in the way; a knock still opens, with a knock record only.
TEST_F(FirewallKernelTest, RefusedAttemptsAreRecordedWithinTheLimitAndStayRefused) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  PortProtection port = port22(10, {{1111, 40}});
  port.settings.guess_limit = 0;
  port.settings.log_group = 77;
  auto reader = NflogReader::open(77);
  ASSERT_TRUE(reader) << reader.error().debug();
  const Protection want = only({port});
  ASSERT_TRUE(firewall_->apply(want));

  EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET6, 22, 9999, 300ms));
  auto records = records_until(*reader, [](const auto& r) { return !r.empty(); });
  ASSERT_GE(records.size(), 1u);
  EXPECT_EQ(records[0].prefix, "brimvale refused 22");
  EXPECT_EQ(address_text(records[0].headers), "::1");
  EXPECT_EQ(records[0].headers.sequence, 9999u);
  auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 2s);
  ASSERT_TRUE(knock) << knock.error();
  records = records_until(*reader, [](const auto& r) {
    return count_prefix(r, "brimvale knock 22") == 1;
  });
  EXPECT_EQ(count_prefix(records, "brimvale knock 22"), 1u);
  for (const PacketRecord& r : records) {
    if (r.prefix == "brimvale refused 22") {
      EXPECT_EQ(r.headers.sequence, 9999u);
    }
  }

  auto before = firewall_->counters(want);
  ASSERT_TRUE(before) << before.error().debug();
  constexpr std::size_t kSyns = 2000;
  auto sent = brimvale::testing::send_random_syns("127.0.0.1", "127.0.0.1", 22, kSyns);
  ASSERT_TRUE(sent) << sent.error();
  auto after = firewall_->counters(want);
  ASSERT_TRUE(after) << after.error().debug();
  // Every one is refused by the rule after the record, recorded or not.
  EXPECT_EQ((*after)[0].unknocked_refused - (*before)[0].unknocked_refused, kSyns);
  EXPECT_EQ((*after)[0].knocks_accepted, 1u);
  records = records_until(*reader, [](const auto& r) { return r.size() >= 3; });
  pollfd fd{.fd = reader->fd(), .events = POLLIN, .revents = 0};
  poll(&fd, 1, 1000);
  auto more = reader->read_pending();
  ASSERT_TRUE(more);
  EXPECT_GE(records.size(), 3u);
  EXPECT_LT(records.size() + more->records.size(), kSyns / 4);
  EXPECT_EQ(count_prefix(records, "brimvale refused 22"), records.size());
}

// Only the first use of a published value reaches the knock's record, and
// every first use does: a burst of knocks far past the guess-limit records'
// limit is recorded whole, its replays not at all.
TEST_F(FirewallKernelTest, EveryFirstUseOfAValueIsRecordedAndNoReplay) {
  auto server = brimvale::testing::TestServer::start_loopback(
      22, brimvale::testing::TestServer::Mode::kEcho);
  ASSERT_TRUE(server) << server.error();
  constexpr std::uint32_t kKnocks = 60;
  std::vector<TimedValue> valid;
  for (std::uint32_t i = 0; i < kKnocks; ++i) valid.push_back({5000 + i, 40});
  PortProtection port = port22(10, valid);
  port.settings.psk_count = 10;  // room in the set for the values
  port.settings.guess_limit = 0;
  port.settings.log_group = 77;
  auto reader = NflogReader::open(77);
  ASSERT_TRUE(reader) << reader.error().debug();
  ASSERT_TRUE(firewall_->apply(only({port})));

  for (std::uint32_t i = 0; i < kKnocks; ++i) {
    auto knock = brimvale::testing::connect_with_sequence(AF_INET, 22, 5000 + i, 2s);
    ASSERT_TRUE(knock) << i << ": " << knock.error();
  }
  for (std::uint32_t i : {0u, kKnocks - 1}) {
    EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 5000 + i, 300ms));
  }
  // Every record is queued by now: the replays' would come in the same read.
  auto records = records_until(*reader, [](const auto& r) { return r.size() >= kKnocks; });
  std::vector<std::uint32_t> values;
  for (const PacketRecord& r : records) {
    EXPECT_EQ(r.prefix, "brimvale knock 22");
    values.push_back(r.headers.sequence);
  }
  std::sort(values.begin(), values.end());
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 0; i < kKnocks; ++i) want.push_back(5000 + i);
  EXPECT_EQ(values, want);
}

}  // namespace
}  // namespace brimvale::nft
