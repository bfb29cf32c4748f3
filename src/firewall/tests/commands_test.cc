/*
 * Checks, as exact strings, the nft command texts and rule rows that the daemon builds. These
 * include listings, element adds and deletes, and base chain declarations. They also cover each
 * port's rule order, the guess profile's naming and its chains' rules, reading back log prefixes,
 * and how element commands treat zero timeouts. Each row is compared with its counter name, so a
 * rule that credits the wrong counter fails like a wrong text.
 */
#include "firewall/commands.h"
#include "firewall/layout.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace brimvale::nft {
namespace {

// actual is computed when the table is built, so any failing call shows up under its case name.
struct TextCase {
  const char* what;
  std::string actual;
  std::string expected;
};

TEST(CommandsTest, SingleLineTexts) {
  // Extremes show the largest sequence, port and timeout printed in full. An empty delete gives ""
  // rather than a command with an empty element list. Passing true to list_set_command lists a map
  // instead of a set.
  const std::vector<TextCase> cases = {
      {"add table", std::string(kAddTableCommand), "add table inet brimvale"},
      {"delete table", std::string(kDeleteTableCommand), "delete table inet brimvale"},
      {"list table", std::string(kListTableCommand), "list table inet brimvale"},
      {"list set", list_set_command(kInvalidatedSet), "list set inet brimvale invalidated_seq"},
      {"list map", list_set_command(kPortsMap, true), "list map inet brimvale ports"},
      {"add element", add_elements_command(std::vector<Allowance>{{42, 22, 50}}),
       "add element inet brimvale valid_seq { 42 . 22 timeout 50s }"},
      {"add element, extremes",
       add_elements_command(std::vector<Allowance>{{4294967295u, 65535, 18446744073709551615ull}}),
       "add element inet brimvale valid_seq { 4294967295 . 65535 timeout 18446744073709551615s }"},
      {"delete elements, one", delete_elements_command(banned_set_name(4), std::vector<std::string>{"22 . 192.0.2.7"}),
       "delete element inet brimvale banned4 { 22 . 192.0.2.7 }"},
      {"delete elements, several",
       delete_elements_command(guess_set_name(6),
                               std::vector<std::string>{"22 . 2001:db8:1:2::", "2222 . 2001:db8:1:2::"}),
       "delete element inet brimvale guess6 { 22 . 2001:db8:1:2::, 2222 . 2001:db8:1:2:: }"},
      {"delete elements, none", delete_elements_command(banned_set_name(4), std::vector<std::string>{}), ""},
      {"base chain", base_chain_declaration("forward"),
       "type filter hook forward priority filter + 20; policy accept;"},
      {"prerouting chain", base_chain_declaration("prerouting"),
       "type filter hook prerouting priority dstnat - 10; policy accept;"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(LayoutTest, PortRulesInChainOrder) {
  // Empty brackets mean the row credits no counter.
  const auto texts = [](const std::vector<RuleRow>& rows) {
    std::vector<std::string> out;
    for (const RuleRow& row : rows) out.push_back(fmt::format("{} [{}]", row.text, row.counter));
    return out;
  };
  // guess_limit 0 gives this port no guess profile, so port_rules shows the port chain alone.
  const PortSettings no_limit{.port = 443, .period = 30, .tolerance = 10, .reject = true,
                              .guess_limit = 0, .guess_ban = 0, .guess_exempt = {},
                              .psk_count = 1, .log_group = 7};
  // Replays are refused before the knock rules run. A sequence already in invalidated_seq is
  // therefore caught before valid_seq could accept it, and each accepted knock adds its sequence
  // there. Each check appears twice: once for traffic to the host by tcp dport, once for forwarded
  // traffic by the DNAT'd original port. With reject set, the chain ends in reject.
  EXPECT_EQ(texts(port_rules(no_limit)),
            (std::vector<std::string>{
                "ct state established accept []",
                // The shared sets, keyed by the port on each path: to the
                // host, and through it by DNAT.
                "fib daddr type local tcp sequence . tcp dport @invalidated_seq counter reject "
                "[replays_refused]",
                "fib daddr type != local tcp sequence . ct original proto-dst @invalidated_seq "
                "counter reject [replays_refused]",
                "fib daddr type local tcp sequence . tcp dport @valid_seq add @invalidated_seq { "
                "tcp sequence . tcp dport timeout 50s } log prefix \"brimvale knock 443\" group 7 "
                "counter accept [knocks_accepted]",
                "fib daddr type != local tcp sequence . ct original proto-dst @valid_seq add "
                "@invalidated_seq { tcp sequence . ct original proto-dst timeout 50s } log prefix "
                "\"brimvale knock 443\" group 7 counter accept [knocks_accepted]",
                "limit rate 10/second burst 20 packets log prefix \"brimvale refused 443\" "
                "group 7 []",
                "counter reject [unknocked_refused]",
            }));
  // reject false makes the profile's action drop, and guess_ban 60 makes over-limit sources banned
  // for 60s.
  PortSettings banning = no_limit;
  banning.port = 22;
  banning.reject = false;
  banning.guess_limit = 5;
  banning.guess_ban = 60;
  // A port with an exempt list of its own has a profile of its own.
  const GuessProfile own = guess_profile(banning, "exempt4_22", "exempt6_22");
  // The profile name carries the limit, ban, action and log group. The port is appended only when
  // the exempt sets are the port's own, so ports with the shared exempt sets share one profile.
  EXPECT_EQ(own.name, "5_60_drop_7_22");
  EXPECT_EQ(guess_profile(banning, "exempt4", "exempt6").name, "5_60_drop_7");
  // Banned sources are dropped first. Sources over the limit jump to the limited chain. Sources
  // that the guess set cannot hold, being absent from it after the update, jump to the untracked
  // chain. IPv6 sources are keyed by their /64.
  EXPECT_EQ(texts(guess_rules(own)),
            (std::vector<std::string>{
                "tcp dport . ip saddr @banned4 add @banned_attempts { tcp dport counter } drop []",
                "tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: @banned6 add @banned_attempts { "
                "tcp dport counter } drop []",
                "ip saddr != @exempt4_22 update @guess4 { tcp dport . ip saddr limit rate over "
                "5/second burst 10 packets } jump limited_5_60_drop_7_22 []",
                "ip6 saddr != @exempt6_22 update @guess6 { tcp dport . ip6 saddr & "
                "ffff:ffff:ffff:ffff:: limit rate over 5/second burst 10 packets } jump "
                "limited_5_60_drop_7_22 []",
                "ip saddr != @exempt4_22 tcp dport . ip saddr != @guess4 jump "
                "untracked_5_60_drop_7_22 []",
                "ip6 saddr != @exempt6_22 tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: != "
                "@guess6 jump untracked_5_60_drop_7_22 []",
            }));
  // All the sources of a port that the set cannot hold share ten times the
  // limit, twenty times its burst; none is banned for it.
  EXPECT_EQ(texts(untracked_rules(own)),
            (std::vector<std::string>{
                "update @untracked_limits { tcp dport limit rate 50/second burst 100 packets } "
                "return []",
                "update @guess_records { tcp dport limit rate 10/second burst 20 packets } log "
                "prefix \"brimvale limited\" group 7 []",
                "add @limited_attempts { tcp dport counter } drop []",
            }));
  // With a ban time, the limited chain first adds the source to the ban sets with that timeout,
  // then logs as banned and counts and drops the attempt.
  EXPECT_EQ(texts(limited_rules(own)),
            (std::vector<std::string>{
                "add @banned4 { tcp dport . ip saddr timeout 60s } []",
                "add @banned6 { tcp dport . ip6 saddr & ffff:ffff:ffff:ffff:: timeout 60s } []",
                "update @guess_records { tcp dport limit rate 10/second burst 20 packets } log "
                "prefix \"brimvale banned\" group 7 []",
                "add @limited_attempts { tcp dport counter } drop []",
            }));
  PortSettings limiting = banning;
  limiting.guess_ban = 0;
  limiting.reject = true;
  // With guess_ban 0 there are no ban-set adds and the log says limited. reject true makes the
  // final action reject.
  EXPECT_EQ(texts(limited_rules(guess_profile(limiting, "exempt4", "exempt6"))),
            (std::vector<std::string>{
                "update @guess_records { tcp dport limit rate 10/second burst 20 packets } log "
                "prefix \"brimvale limited\" group 7 []",
                "add @limited_attempts { tcp dport counter } reject []",
            }));
  EXPECT_EQ(closing_rule(Action::Reject).text, "reject");
}

struct PrefixCase {
  std::string text;
  std::optional<RecordOrigin> origin;
};

// A port must be 1 to 65535, with no leading zero and nothing after it. Knock and refused prefixes
// need a port, while limited and banned may stand without one, though not with a trailing space.
TEST(RecordPrefixTest, ReadsWhatTheRulesWrite) {
  const PrefixCase cases[] = {
      {"brimvale knock 22", RecordOrigin{RecordKind::Knock, 22}},
      {"brimvale limited 65535", RecordOrigin{RecordKind::Limited, 65535}},
      {"brimvale banned 1", RecordOrigin{RecordKind::Banned, 1}},
      {"brimvale refused 443", RecordOrigin{RecordKind::Refused, 443}},
      {"brimvale knock 0", std::nullopt},
      {"brimvale knock 65536", std::nullopt},
      {"brimvale knock 022", std::nullopt},
      {"brimvale knock 22 ", std::nullopt},
      {"brimvale knock", std::nullopt},
      {"brimvale refused", std::nullopt},
      {"brimvale limited", RecordOrigin{RecordKind::Limited, std::nullopt}},
      {"brimvale banned", RecordOrigin{RecordKind::Banned, std::nullopt}},
      {"brimvale limited ", std::nullopt},
      {"brimvale other 22", std::nullopt},
      {"someone knock 22", std::nullopt},
      {"", std::nullopt},
  };
  for (const PrefixCase& c : cases) EXPECT_EQ(parse_record_prefix(c.text), c.origin) << c.text;
  // Whatever record_prefix writes must parse back to the same kind and port.
  for (RecordKind kind :
       {RecordKind::Knock, RecordKind::Limited, RecordKind::Banned, RecordKind::Refused}) {
    EXPECT_EQ(parse_record_prefix(record_prefix(kind, 2222)), (RecordOrigin{kind, 2222}));
  }
  for (RecordKind kind : {RecordKind::Limited, RecordKind::Banned}) {
    EXPECT_EQ(parse_record_prefix(record_prefix(kind)), (RecordOrigin{kind, std::nullopt}));
  }
}

// Elements with a zero timeout are left out, and when none remain the command is "" instead of an
// empty element list.
TEST(CommandsTest, SetElementsSkipExpiredOnes) {
  const std::vector<std::pair<std::string, std::uint64_t>> elements = {
      {"42", 50}, {"7", 0}, {"10.0.0.1", 1}};
  EXPECT_EQ(add_elements_command("invalidated_seq_22", elements),
            "add element inet brimvale invalidated_seq_22 { 42 timeout 50s, 10.0.0.1 timeout 1s }");
  const std::vector<std::pair<std::string, std::uint64_t>> expired = {{"7", 0}};
  EXPECT_EQ(add_elements_command("invalidated_seq_22", expired), "");
}

// Allowances for different ports share one command on the valid set, keyed by sequence and port.
// Zero timeouts are dropped here as well, and an empty list gives "".
TEST(CommandsTest, ElementsOfEveryPortGoInOneCommandWithoutZeroTimeouts) {
  const std::vector<Allowance> allowances = {
      {.seq = 42, .port = 22, .timeout = 50},
      {.seq = 7, .port = 22, .timeout = 0},
      {.seq = 4294967295u, .port = 443, .timeout = 1},
  };
  EXPECT_EQ(add_elements_command(allowances),
            "add element inet brimvale valid_seq { 42 . 22 timeout 50s, 4294967295 . 443 timeout "
            "1s }");
  const std::vector<Allowance> expired = {{.seq = 1, .port = 22, .timeout = 0}};
  EXPECT_EQ(add_elements_command(expired), "");
  EXPECT_EQ(add_elements_command({}), "");
}

}  // namespace
}  // namespace brimvale::nft
