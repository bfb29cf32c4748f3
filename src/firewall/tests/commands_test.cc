#include "firewall/commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "firewall/firewall.h"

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
      {"list base chain", std::string(kListInputChainCommand), "list chain inet brimvale input"},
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
      {"list set", list_set_command("valid_seq_22"), "list set inet brimvale valid_seq_22"},
      {"add element", add_element_command(42, 22, 50),
       "add element inet brimvale valid_seq_22 { 42 timeout 50s }"},
      {"add element, extremes", add_element_command(4294967295u, 65535, 18446744073709551615ull),
       "add element inet brimvale valid_seq_65535 { 4294967295 timeout 18446744073709551615s }"},
      {"create missing set", create_set_command("valid_seq_22", 16, 50, 100, false),
       " add set inet brimvale valid_seq_22 { typeof tcp sequence; size 16; timeout 50s; "
       "gc-interval 100s; }"},
      {"replace set", create_set_command("invalidated_seq_22", 24, 70, 140, true),
       "delete set inet brimvale invalidated_seq_22; add set inet brimvale invalidated_seq_22 { "
       "typeof tcp sequence; size 24; timeout 70s; gc-interval 140s; }"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(CommandsTest, BatchesByteForByte) {
  const std::vector<TextCase> cases = {
      {"closing batch, drop", closing_batch(22, false),
       "\n"
       "            flush chain inet brimvale port_22;\n"
       "            add rule inet brimvale port_22 drop;\n"
       "        "},
      {"closing batch, reject", closing_batch(8080, true),
       "\n"
       "            flush chain inet brimvale port_8080;\n"
       "            add rule inet brimvale port_8080 reject;\n"
       "        "},
      {"rule batch, drop", rule_batch(22, false),
       "\n"
       "        flush chain inet brimvale port_22;\n"
       "        add rule inet brimvale port_22 ct state established accept;\n"
       "        add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 drop;\n"
       "        add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 "
       "{ tcp sequence } accept;\n"
       "        add rule inet brimvale port_22 drop;\n"
       "    "},
      {"rule batch, reject", rule_batch(443, true),
       "\n"
       "        flush chain inet brimvale port_443;\n"
       "        add rule inet brimvale port_443 ct state established accept;\n"
       "        add rule inet brimvale port_443 tcp sequence @invalidated_seq_443 reject;\n"
       "        add rule inet brimvale port_443 tcp sequence @valid_seq_443 add "
       "@invalidated_seq_443 { tcp sequence } accept;\n"
       "        add rule inet brimvale port_443 reject;\n"
       "    "},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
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
