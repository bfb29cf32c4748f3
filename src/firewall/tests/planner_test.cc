// The planner, by table: a captured JSON listing (or no table at all) and
// the wanted protection in, the one transaction's text out. The listings in
// listings/ were captured from nft in a private namespace by capture.sh.
#include "firewall/planner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "firewall/live_table.h"

namespace brimvale::nft {
namespace {

std::optional<LiveTable> listing(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::ifstream in(std::string(BRIMVALE_LISTINGS_DIR) + "/" + name + ".json");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto table = parse_live_table(text);
  EXPECT_TRUE(table.has_value()) << name;
  return table ? std::optional<LiveTable>(std::move(*table)) : std::nullopt;
}

PortProtection port22(std::uint64_t timeout = 50, std::vector<TimedValue> valid = {{1111, 40}}) {
  return {.port = 22, .set_timeout = timeout, .set_size = 8, .action = Action::Drop,
          .guess = {}, .valid = std::move(valid), .used = {}};
}

constexpr const char* kHead =
    "add table inet brimvale\n"
    "add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }\n";

constexpr const char* kRules22 =
    "add rule inet brimvale port_22 ct state established accept\n"
    "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
    "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
    "add rule inet brimvale port_22 counter drop";

struct Case {
  std::string name;
  std::string live;  // listing file, or "" for no table
  Protection want;
  std::string commands;
  std::vector<std::string> foreign = {};
  /// Whether the table differs from the wanted one (a repair would commit).
  bool changes = true;
};

class PlannerTest : public ::testing::TestWithParam<Case> {};

TEST_P(PlannerTest, PlansOneTransaction) {
  const Case& c = GetParam();
  const Plan plan = plan_protection(listing(c.live), c.want);
  EXPECT_EQ(plan.commands, c.commands);
  EXPECT_EQ(plan.foreign_rules, c.foreign);
  EXPECT_EQ(plan.changes, c.changes);
}

std::string name_of(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannerTest,
    ::testing::Values(
        Case{"FirstStart", "", Protection{{port22(50, {{1111, 40}, {2222, 10}})}, {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }\n"
                 "add element inet brimvale valid_seq_22 { 2222 timeout 10s }\n"
                 "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }\n" +
                 kRules22 + "\nadd rule inet brimvale input tcp dport 22 jump port_22"},
        // Nothing differs: the rules, the sets and the used values stay;
        // only the valid values are set anew.
        Case{"UnchangedReload", "one_port", Protection{{port22(50, {{1111, 39}})}, {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 39s }",
             {}, false},
        // A changed tolerance changes the sets' timeout: both are replaced,
        // the chain is rewritten around them, and the used values move into
        // the new set with the time they had left.
        Case{"ChangedToleranceCarriesUsedValues", "one_port",
             Protection{{port22(70, {{1111, 60}})}, {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush chain inet brimvale port_22\n"
                 "delete set inet brimvale valid_seq_22\n"
                 "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 70s; gc-interval 140s; }\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 60s }\n"
                 "delete set inet brimvale invalidated_seq_22\n"
                 "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 70s; gc-interval 140s; }\n"
                 "add element inet brimvale invalidated_seq_22 { 3333 timeout 44s, 4444 timeout 4s }\n" +
                 kRules22},
        // A shorter timeout caps what the carried values have left.
        Case{"ShorterTimeoutCapsCarriedValues", "one_port",
             Protection{{port22(30, {{1111, 20}})}, {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush chain inet brimvale port_22\n"
                 "delete set inet brimvale valid_seq_22\n"
                 "add set inet brimvale valid_seq_22 { typeof tcp sequence; size 8; timeout 30s; gc-interval 60s; }\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 20s }\n"
                 "delete set inet brimvale invalidated_seq_22\n"
                 "add set inet brimvale invalidated_seq_22 { typeof tcp sequence; size 8; timeout 30s; gc-interval 60s; }\n"
                 "add element inet brimvale invalidated_seq_22 { 3333 timeout 30s, 4444 timeout 4s }\n" +
                 kRules22},
        // Used values from an earlier run join those the kernel holds.
        Case{"RestoredUsedValuesAreAdded", "one_port",
             Protection{{PortProtection{.port = 22, .set_timeout = 50, .set_size = 8,
                                        .action = Action::Drop, .guess = {}, .valid = {{1111, 39}},
                                        .used = {{9999, 12}, {8888, 0}}}},
                        {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 39s }\n"
                 "add element inet brimvale invalidated_seq_22 { 9999 timeout 12s }"},
        // Port 443 leaves; without the leave flag every one of its jump rules
        // goes by handle, then its chain and sets. The rule for port 80 and
        // the closed chain of port 8080 are someone else's: left alone.
        Case{"PortRemovedWithoutLeaveFlag", "mixed",
             Protection{{port22(50, {{1111, 40}})}, {{443, Retirement::Remove, Action::Reject}}},
             std::string(kHead) +
                 "delete rule inet brimvale input handle 17\n"
                 "delete rule inet brimvale input handle 18\n"
                 "delete chain inet brimvale port_443\n"
                 "delete set inet brimvale valid_seq_443\n"
                 "delete set inet brimvale invalidated_seq_443\n"
                 "add chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }",
             {R"([{"match":{"left":{"payload":{"field":"dport","protocol":"tcp"}},"op":"==","right":80}},{"accept":null}])"}},
        // With the leave flag the port stays closed: one refusing rule, no
        // sets, its jump rules kept.
        Case{"PortRemovedWithLeaveFlag", "mixed",
             Protection{{port22(50, {{1111, 40}})}, {{443, Retirement::LeaveClosed, Action::Reject}}},
             std::string(kHead) +
                 "add chain inet brimvale port_443\n"
                 "flush chain inet brimvale port_443\n"
                 "add rule inet brimvale port_443 reject\n"
                 "delete set inet brimvale valid_seq_443\n"
                 "delete set inet brimvale invalidated_seq_443\n"
                 "add chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }",
             {R"([{"match":{"left":{"payload":{"field":"dport","protocol":"tcp"}},"op":"==","right":80}},{"accept":null}])"}},
        // A port already closed by an earlier run and closed again: nothing
        // to do but make sure its jump rule is there.
        Case{"ClosingAClosedPortChangesNothing", "mixed",
             Protection{{}, {{8080, Retirement::LeaveClosed, Action::Drop}}},
             std::string(kHead).substr(0, std::string(kHead).size() - 1),
             {R"([{"match":{"left":{"payload":{"field":"dport","protocol":"tcp"}},"op":"==","right":80}},{"accept":null}])"},
             false},
        // The reject setting changes only the rules: the sets and their used
        // values stay.
        Case{"ChangedActionRewritesOnlyTheChain", "one_port",
             Protection{{PortProtection{.port = 22, .set_timeout = 50, .set_size = 8,
                                        .action = Action::Reject, .guess = {}, .valid = {{1111, 40}},
                                        .used = {}}},
                        {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }\n"
                 "add rule inet brimvale port_22 ct state established accept\n"
                 "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter reject\n"
                 "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
                 "add rule inet brimvale port_22 counter reject"},
        // The guess limit as captured: nothing differs.
        Case{"GuessLimitUnchanged", "guess_limit",
             Protection{{PortProtection{.port = 22, .set_timeout = 50, .set_size = 8,
                                        .action = Action::Drop, .guess = {10, 60},
                                        .valid = {{1111, 40}}, .used = {}}},
                        {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }"},
        // A longer ban replaces the ban sets and keeps the banned source.
        Case{"LongerBanKeepsBannedSources", "guess_limit",
             Protection{{PortProtection{.port = 22, .set_timeout = 50, .set_size = 8,
                                        .action = Action::Drop, .guess = {10, 120},
                                        .valid = {{1111, 40}}, .used = {}}},
                        {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush chain inet brimvale port_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }\n"
                 "delete set inet brimvale banned4_22\n"
                 "add set inet brimvale banned4_22 { type ipv4_addr; size 65536; flags dynamic,timeout; timeout 120s; }\n"
                 "add element inet brimvale banned4_22 { 10.0.0.7 timeout 29s }\n"
                 "delete set inet brimvale banned6_22\n"
                 "add set inet brimvale banned6_22 { type ipv6_addr; size 65536; flags dynamic,timeout; timeout 120s; }\n"
                 "add rule inet brimvale port_22 ct state established accept\n"
                 "add rule inet brimvale port_22 ip saddr @banned4_22 counter drop\n"
                 "add rule inet brimvale port_22 ip6 saddr & ffff:ffff:ffff:ffff:: @banned6_22 counter drop\n"
                 "add rule inet brimvale port_22 tcp sequence @invalidated_seq_22 counter drop\n"
                 "add rule inet brimvale port_22 tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter accept\n"
                 "add rule inet brimvale port_22 update @guess4_22 { ip saddr limit rate over 10/second burst 20 packets } add @banned4_22 { ip saddr }\n"
                 "add rule inet brimvale port_22 update @guess6_22 { ip6 saddr & ffff:ffff:ffff:ffff:: limit rate over 10/second burst 20 packets } add @banned6_22 { ip6 saddr & ffff:ffff:ffff:ffff:: }\n"
                 "add rule inet brimvale port_22 counter drop"},
        // Turning the limit off drops its rules and sets.
        Case{"GuessLimitTurnedOff", "guess_limit", Protection{{port22(50, {{1111, 40}})}, {}},
             std::string(kHead) +
                 "add chain inet brimvale port_22\n"
                 "flush chain inet brimvale port_22\n"
                 "delete set inet brimvale banned4_22\n"
                 "delete set inet brimvale banned6_22\n"
                 "delete set inet brimvale guess4_22\n"
                 "delete set inet brimvale guess6_22\n"
                 "flush set inet brimvale valid_seq_22\n"
                 "add element inet brimvale valid_seq_22 { 1111 timeout 40s }\n" +
                 kRules22}),
    name_of);

TEST(PlannerHeldValuesTest, ReadsTheUsedValuesWithTheirTimeLeft) {
  const auto live = listing("one_port");
  ASSERT_TRUE(live);
  EXPECT_EQ(held_values(*live, {22, 443}),
            (std::vector<HeldValue>{{22, 3333, 44}, {22, 4444, 4}}));
}

TEST(LiveTableTest, ReadsRulesIntoSignatures) {
  const auto live = listing("guess_limit");
  ASSERT_TRUE(live);
  std::vector<std::string> rules;
  for (const LiveRule& rule : live->chains.at("port_22").rules) rules.push_back(rule.signature);
  EXPECT_EQ(rules, port_rule_signatures(22, Action::Drop, GuessLimit{10, 60}));
  EXPECT_TRUE(live->chains.at("input").base);
  EXPECT_FALSE(live->chains.at("port_22").base);
}

TEST(LiveTableTest, RefusesWhatIsNotAListing) {
  // The last one is of a shape nft does not write: a set that is no object.
  for (const char* text : {"", "{", "[]", R"({"other": []})", R"({"nftables": [{"set": "x"}]})"}) {
    auto table = parse_live_table(text);
    ASSERT_FALSE(table.has_value()) << text;
    EXPECT_EQ(table.error().kind(), Error::Kind::Nftables);
  }
}

}  // namespace
}  // namespace brimvale::nft
