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
#include <regex>
#include <string>
#include <vector>

#include "firewall/layout.h"
#include "firewall/nft_context.h"
#include "support/netns_test.h"
#include "support/nft.h"
#include "support/sockets.h"
#include "support/test_server.h"
#include "sys/nflog_reader.h"
#include "sys/nft_set_elements.h"

namespace brimvale::nft {
namespace {

using namespace std::chrono_literals;

/// Port 22 with one PSK, period 30 and the given tolerance (the value
/// sets' timeout is 30 + 2 * tolerance).
PortProtection port22(std::uint64_t tolerance, std::vector<TimedValue> valid,
                      std::uint16_t port = 22) {
  return {.settings = PortSettings{.port = port, .period = 30, .tolerance = tolerance,
                                   .reject = false, .guess_limit = 10, .guess_ban = 0,
                                   .guess_exempt = {}, .psk_count = 1},
          .valid = std::move(valid),
          .used = {}};
}

Protection only(std::vector<PortProtection> ports) {
  return Protection{.ports = std::move(ports), .retired = {}, .global_exempt = {},
                    .keep_closed = false};
}

class FirewallKernelTest : public brimvale::testing::PrivateNetnsTest {
 protected:
  void SetUp() override {
    PrivateNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto context = NftContext::create();
    ASSERT_TRUE(context) << context.error().debug();
    context_ = std::move(*context);
    firewall_ = std::make_unique<NftFirewall>(*context_);
  }

  /// The whole ruleset as nft lists it, less the time each element has
  /// left, which moves on by itself.
  static std::string ruleset() {
    auto listing = brimvale::testing::nft("list ruleset");
    EXPECT_TRUE(listing) << listing.error();
    static const std::regex expires(R"( expires [0-9hms]+)");
    return std::regex_replace(listing.value_or(""), expires, "");
  }

  static std::vector<std::string> elements(const std::string& set) {
    auto listing = brimvale::testing::nft("list set inet brimvale " + set);
    EXPECT_TRUE(listing) << listing.error();
    return listing ? brimvale::testing::set_elements(*listing) : std::vector<std::string>{};
  }

  std::unique_ptr<NftContext> context_;
  std::unique_ptr<NftFirewall> firewall_;
};

TEST_F(FirewallKernelTest, ARefusedTransactionLeavesTheRulesetByteForByte) {
  ASSERT_TRUE(firewall_->apply(only({port22(10, {{1111, 40}})})));
  const std::string before = ruleset();

  // Port 443's valid set holds 8 values: the ninth makes the kernel refuse
  // the transaction. Port 22 changes too (a new timeout replaces its sets):
  // none of it may happen.
  std::vector<TimedValue> nine;
  for (std::uint32_t v = 1; v <= 9; ++v) nine.push_back({v, 40});
  auto applied = firewall_->apply(only({port22(20, {{1111, 60}}), port22(10, nine, 443)}));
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
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});

  // A longer timeout replaces both sets in one change.
  ASSERT_TRUE(firewall_->apply(only({port22(20, {{1111, 60}, {3333, 60}})})));
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});
  auto valid = elements("valid_seq_22");
  std::sort(valid.begin(), valid.end());
  EXPECT_EQ(valid, (std::vector<std::string>{"1111", "3333"}));
  EXPECT_NE(ruleset().find("timeout 1m10s"), std::string::npos);

  // The used value stays refused; the fresh one opens.
  EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 1111, 800ms));
  EXPECT_TRUE(brimvale::testing::connect_with_sequence(AF_INET, 22, 3333, 2s));
}

TEST_F(FirewallKernelTest, AnUnchangedTableNeedsNoRepair) {
  const Protection want = only({port22(10, {{1111, 40}})});
  ASSERT_TRUE(firewall_->apply(want));
  auto repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_FALSE(*repaired);

  ASSERT_TRUE(brimvale::testing::nft("flush chain inet brimvale input"));
  repaired = firewall_->repair(want);
  ASSERT_TRUE(repaired) << repaired.error().debug();
  EXPECT_TRUE(*repaired);
  EXPECT_NE(ruleset().find("tcp dport vmap @ports"), std::string::npos);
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
  const Protection want = only({port22(10, {{1111, 40}, {2222, 10}})});
  ASSERT_TRUE(firewall_->apply(want));
  const auto valid = [] {
    auto held = elements("valid_seq_22");
    std::sort(held.begin(), held.end());
    return held;
  };
  const std::vector<std::string> published = {"1111", "2222"};
  ASSERT_EQ(valid(), published);

  struct Sabotage {
    std::string what;
    std::string commands;
  };
  for (const Sabotage& s : {
           Sabotage{"a value of another process",
                    "add element inet brimvale valid_seq_22 { 777777 timeout 1d }"},
           Sabotage{"a published value held for a day",
                    "add element inet brimvale valid_seq_22 { 1111 timeout 1d }"},
           Sabotage{"a published value cut short",
                    "add element inet brimvale valid_seq_22 { 1111 timeout 3s }"},
           Sabotage{"a flush", "flush set inet brimvale valid_seq_22"},
           Sabotage{"a published value deleted",
                    "delete element inet brimvale valid_seq_22 { 2222 }"},
           Sabotage{"the set filled with day-long values",
                    "add element inet brimvale valid_seq_22 { 1 timeout 1d, 2 timeout 1d, 3 "
                    "timeout 1d, 4 timeout 1d, 5 timeout 1d, 6 timeout 1d }"},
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
  ASSERT_TRUE(brimvale::testing::nft(
      "add element inet brimvale valid_seq_22 { 1 timeout 1d, 2 timeout 1d, 3 timeout 1d, 4 "
      "timeout 1d, 5 timeout 1d, 6 timeout 1d }"));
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
    const char* change;
  };
  const std::vector<Case> cases = {
      {"an accept rule first in input", "insert rule inet brimvale input tcp dport 22 accept"},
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
       "flush chain inet brimvale port_22\n"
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
       "delete element inet brimvale guess_ports { 22 }\n"
       "flush chain inet brimvale guess_10_0_drop_2701\n"
       "flush chain inet brimvale untracked_10_0_drop_2701\n"
       "flush chain inet brimvale limited_10_0_drop_2701\n"
       "delete chain inet brimvale guess_10_0_drop_2701\n"
       "delete chain inet brimvale untracked_10_0_drop_2701\n"
       "delete chain inet brimvale limited_10_0_drop_2701\n"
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
       "delete chain inet brimvale prerouting\n"
       "flush chain inet brimvale guess_10_0_drop_2701\n"
       "flush chain inet brimvale untracked_10_0_drop_2701\n"
       "flush chain inet brimvale limited_10_0_drop_2701\n"
       "delete chain inet brimvale guess_10_0_drop_2701\n"
       "delete chain inet brimvale untracked_10_0_drop_2701\n"
       "delete chain inet brimvale limited_10_0_drop_2701\n"
       "delete map inet brimvale guess_ports\n"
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
    ASSERT_TRUE(brimvale::testing::nft("add element inet brimvale invalidated_seq_22 { 3333 timeout 45s }"));
    auto changed = brimvale::testing::nft(c.change);
    ASSERT_TRUE(changed) << changed.error();

    auto repaired = firewall_->repair(want);
    ASSERT_TRUE(repaired) << repaired.error().debug();
    EXPECT_TRUE(*repaired);
    repaired = firewall_->repair(want);
    ASSERT_TRUE(repaired) << repaired.error().debug();
    EXPECT_FALSE(*repaired) << ruleset();
    EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"3333"});
    EXPECT_EQ(ruleset().find("foo"), std::string::npos);
    EXPECT_EQ(ruleset().find("banned4_22"), std::string::npos);
    EXPECT_FALSE(brimvale::testing::connect_with_sequence(AF_INET, 22, 4444, 800ms));
  }
}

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
  EXPECT_EQ(elements("invalidated_seq_22"), std::vector<std::string>{"1111"});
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

}  // namespace
}  // namespace brimvale::nft
