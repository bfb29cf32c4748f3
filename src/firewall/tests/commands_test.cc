#include "firewall/commands.h"

#include <gtest/gtest.h>

#include <vector>


namespace brimvale::nft {
namespace {

struct TextCase {
  const char* what;
  std::string actual;
  std::string expected;
};

TEST(CommandsTest, SingleLineTexts) {
  const std::vector<TextCase> cases = {
      {"add table", std::string(kAddTableCommand), "add table inet brimvale"},
      {"delete table", std::string(kDeleteTableCommand), "delete table inet brimvale"},
      {"add base chain", std::string(kAddBaseChainCommand),
       "add chain inet brimvale input { type filter hook input priority filter + 20; policy "
       "accept; }"},
      {"list table", std::string(kListTableCommand), "list table inet brimvale"},
      {"add port chain", add_port_chain_command(22), "add chain inet brimvale port_22"},
      {"delete port chain", delete_port_chain_command(65535),
       "delete chain inet brimvale port_65535"},
      {"add jump rule", add_jump_rule_command(8080),
       "add rule inet brimvale input tcp dport 8080 jump port_8080"},
      {"delete jump rule", delete_jump_rule_command(18446744073709551615ull),
       "delete rule inet brimvale input handle 18446744073709551615"},
      {"flush valid set", flush_set_command(valid_set_name(22)),
       "flush set inet brimvale valid_seq_22"},
      {"flush invalidated set", flush_set_command(invalidated_set_name(22)),
       "flush set inet brimvale invalidated_seq_22"},
      {"delete valid set", delete_set_command(valid_set_name(0)),
       "delete set inet brimvale valid_seq_0"},
      {"delete invalidated set", delete_set_command(invalidated_set_name(443)),
       "delete set inet brimvale invalidated_seq_443"},
      {"flush port chain", flush_port_chain_command(22), "flush chain inet brimvale port_22"},
      {"add element", add_element_command(42, 22, 50),
       "add element inet brimvale valid_seq_22 { 42 timeout 50s }"},
      {"add element, extremes", add_element_command(4294967295u, 65535, 18446744073709551615ull),
       "add element inet brimvale valid_seq_65535 { 4294967295 timeout 18446744073709551615s }"},
      {"add sequence set", add_sequence_set_command("valid_seq_22", 16, 50, 100),
       "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 16; timeout 50s; "
       "gc-interval 100s; }"},
      {"add ipv4 address set", add_address_set_command("banned4_22", 4, 65536, 60),
       "add set inet brimvale banned4_22 { type ipv4_addr; size 65536; flags dynamic,timeout; "
       "timeout 60s; }"},
      {"add ipv6 address set", add_address_set_command("guess6_22", 6, 10, 1),
       "add set inet brimvale guess6_22 { type ipv6_addr; size 10; flags dynamic,timeout; "
       "timeout 1s; }"},
      {"closing rule, drop", closing_rule_command(22, Action::Drop), "add rule inet brimvale port_22 drop"},
      {"closing rule, reject", closing_rule_command(8080, Action::Reject),
       "add rule inet brimvale port_8080 reject"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(CommandsTest, PortRulesInChainOrder) {
  EXPECT_EQ(port_rule_commands(443, Action::Reject, GuessLimit{}),
            (std::vector<std::string>{
                "add rule inet brimvale port_443 ct state established accept",
                "add rule inet brimvale port_443 tcp sequence @invalidated_seq_443 counter reject",
                "add rule inet brimvale port_443 tcp sequence @valid_seq_443 add "
                "@invalidated_seq_443 { tcp sequence } counter accept",
                "add rule inet brimvale port_443 counter reject",
            }));
  EXPECT_EQ(port_rule_commands(22, Action::Drop, GuessLimit{5, 60}),
            (std::vector<std::string>{
                "add rule inet brimvale port_22 ct state established accept",
                "add rule inet brimvale port_22 ip saddr @banned4_22 counter drop",
                "add rule inet brimvale port_22 ip6 saddr & ffff:ffff:ffff:ffff:: @banned6_22 counter drop",
                "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop",
                "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add "
                "@invalidated_seq_22 { tcp sequence } counter accept",
                "add rule inet brimvale port_22 update @guess4_22 { ip saddr limit rate over "
                "5/second burst 10 packets } add @banned4_22 { ip saddr }",
                "add rule inet brimvale port_22 update @guess6_22 { ip6 saddr & "
                "ffff:ffff:ffff:ffff:: limit rate over 5/second burst 10 packets } add "
                "@banned6_22 { ip6 saddr & ffff:ffff:ffff:ffff:: }",
                "add rule inet brimvale port_22 counter drop",
            }));
}

TEST(CommandsTest, SetElementsSkipExpiredOnes) {
  const std::vector<std::pair<std::string, std::uint64_t>> elements = {
      {"42", 50}, {"7", 0}, {"10.0.0.1", 1}};
  EXPECT_EQ(add_elements_command("invalidated_seq_22", elements),
            "add element inet brimvale invalidated_seq_22 { 42 timeout 50s, 10.0.0.1 timeout 1s }");
  const std::vector<std::pair<std::string, std::uint64_t>> expired = {{"7", 0}};
  EXPECT_EQ(add_elements_command("invalidated_seq_22", expired), "");
}

TEST(CommandsTest, ElementLinesSkipZeroTimeoutsAndJoinWithLineFeeds) {
  const std::vector<Allowance> allowances = {
      {.seq = 42, .port = 22, .timeout = 50},
      {.seq = 7, .port = 22, .timeout = 0},
      {.seq = 4294967295u, .port = 443, .timeout = 1},
  };
  EXPECT_EQ(add_elements_command(allowances),
            "add element inet brimvale valid_seq_22 { 42 timeout 50s }\n"
            "add element inet brimvale valid_seq_443 { 4294967295 timeout 1s }");
  const std::vector<Allowance> expired = {{.seq = 1, .port = 22, .timeout = 0}};
  EXPECT_EQ(add_elements_command(expired), "");
  EXPECT_EQ(add_elements_command({}), "");
}

}  // namespace
}  // namespace brimvale::nft
