// The table's names: what the layout builds is what the planner reads
// back, and what an earlier layout named is still the daemon's own.
#include "firewall/names.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "firewall/commands.h"
#include "firewall/layout.h"

namespace brimvale::nft {
namespace {

TEST(NamesTest, TheTableIsNamedOnce) {
  EXPECT_EQ(kTable, "inet brimvale");
  EXPECT_EQ(kAddTableCommand, "add table inet brimvale");
  EXPECT_EQ(object_command("flush chain", "port_22"), "flush chain inet brimvale port_22");
  EXPECT_EQ(object_command("add set", "s", "type ipv4_addr;"),
            "add set inet brimvale s { type ipv4_addr; }");
  EXPECT_EQ(add_rule_command("input", "drop"), "add rule inet brimvale input drop");
}

// Each kind of per-port name is built for the ports 0, 1, 22 and 65535 and must parse back to that
// same port. It must also count as a per-port name only under its own kind, so a chain's name is
// never taken for a set's, nor a set's for a chain's.
TEST(NamesTest, EveryPortNameReadsBackItsPort) {
  for (const PortName& name : kPortNames) {
    for (std::uint16_t port : {0, 1, 22, 65535}) {
      const std::string text = name_for(name, port);
      EXPECT_EQ(port_of(text, name), port) << text;
      EXPECT_TRUE(per_port_name(text, name.kind)) << text;
      EXPECT_FALSE(per_port_name(text, name.kind == ObjectKind::Chain ? ObjectKind::Set
                                                                       : ObjectKind::Chain))
          << text;
    }
  }
  // Fixed examples of each builder. A profile's suffix is pasted after its chain prefix as given.
  // The set builders take the address family, 4 or 6, and take a port only for the per-port forms.
  EXPECT_EQ(port_chain_name(22), "port_22");
  EXPECT_EQ(guess_chain_name("10_0_drop_2701"), "guess_10_0_drop_2701");
  EXPECT_EQ(untracked_chain_name("10_0_drop_2701"), "untracked_10_0_drop_2701");
  EXPECT_EQ(limited_chain_name("10_120_reject_2701_22"), "limited_10_120_reject_2701_22");
  // The earlier layout's per-port value sets still have builders, so their names can still be made
  // and recognised.
  EXPECT_EQ(name_for(kEarlierValidSet, 22), "valid_seq_22");
  EXPECT_EQ(name_for(kEarlierInvalidatedSet, 22), "invalidated_seq_22");
  EXPECT_EQ(exempt_set_name(22, 4), "exempt4_22");
  EXPECT_EQ(exempt_set_name(22, 6), "exempt6_22");
  EXPECT_EQ(exempt_set_name(6), "exempt6");
  EXPECT_EQ(guess_set_name(4), "guess4");
  EXPECT_EQ(banned_set_name(6), "banned6");
}

// Each accepted shape is a guess_, untracked_ or limited_ prefix followed by number, number,
// action word and number. Only the limited_ example also carries a trailing port.
TEST(NamesTest, GuessChainsOfAProfileAreKnownByTheirShape) {
  for (std::string_view text : {"guess_10_0_drop_2701", "untracked_10_0_drop_2701",
                                "limited_5_120_reject_1_22", "guess_1_2_drop_3"}) {
    EXPECT_TRUE(guess_profile_chain(text)) << text;
    // No port's: the per-port names are those of the earlier layout.
    EXPECT_FALSE(per_port_name(text, ObjectKind::Chain)) << text;
  }
  // These are refused: a bare port, a missing, empty or extra field, a trailing underscore, accept
  // as the action word, a non-numeric field, another prefix, and the shared map's name.
  for (std::string_view text :
       {"guess_22", "guess_10_0_drop", "guess_10_0_accept_2701", "guess_10_0_drop_2701_",
        "guess_10__drop_2701", "guess_10_0_drop_2701_22_1", "port_10_0_drop_2701",
        "guess_ports", "limited_x_0_drop_2701"}) {
    EXPECT_FALSE(guess_profile_chain(text)) << text;
  }
}

// Only the form nft itself writes is read back: plain decimal with no leading zero, sign, space or
// trailing text, at most 65535, and with the prefix matched exactly including its underscore.
TEST(NamesTest, OnlyAPortAsNftWritesItIsRead) {
  for (std::string_view text : {"port_", "port_022", "port_65536", "port_22x", "port_-1",
                                "port_ 22", "ports", "guess_ports", "xport_22"}) {
    EXPECT_EQ(port_of(text, kPortChain), std::nullopt) << text;
  }
  // The names every port shares are no port's.
  for (std::string_view text : {"ports", "guess_ports", "guess4", "banned6", "exempt4", "input",
                                "valid_seq", "invalidated_seq"}) {
    EXPECT_FALSE(per_port_name(text, ObjectKind::Set)) << text;
    EXPECT_FALSE(per_port_name(text, ObjectKind::Chain)) << text;
  }
  // The guess limit's sets of an earlier layout, one per port.
  EXPECT_TRUE(per_port_name("banned4_22", ObjectKind::Set));
  EXPECT_TRUE(per_port_name("guess6_22", ObjectKind::Set));
}

TEST(LayoutTest, DeclarationsAreMadeFromTheirFields) {
  PortSettings settings{.port = 22, .period = 30, .tolerance = 10, .reject = false,
                        .guess_limit = 10, .guess_ban = 0, .guess_exempt = {}, .psk_count = 1};
  // The valid set is declared without dynamic, while the invalidated set has both dynamic and
  // timeout. Each size is written exactly as passed.
  EXPECT_EQ(declaration(valid_set_spec(8)), "typeof tcp sequence . tcp dport; size 8; flags timeout;");
  EXPECT_EQ(declaration(invalidated_set_spec(65536)),
            "typeof tcp sequence . tcp dport; size 65536; flags dynamic,timeout;");
  // With a period of 30 and a tolerance of 10, the used-value timeout comes to 50.
  EXPECT_EQ(used_value_timeout(settings), 50u);
  // The ports' own sets' room together, rounded up to a power of two.
  const auto size_of = [](std::vector<PortSettings> ports) {
    Protection want;
    for (const PortSettings& s : ports) want.ports.push_back({.settings = s, .valid = {}, .used = {}, .counts_afresh = false});
    return value_set_size(want);
  };
  PortSettings many_keys = settings;
  many_keys.psk_count = 8192;  // 8 a key
  PortSettings wide = settings;
  wide.psk_count = 6000;
  wide.tolerance = 90;  // three periods: 8 + 3 a key
  // With no ports, or one small port, the size stays at 65536, the floor. 8192 keys at 8 each fill
  // 65536 exactly, so it is not raised. Adding a second port goes past 65536, so the size doubles
  // to 131072. 6000 keys at 11 each make 66000, which also rounds up to 131072.
  EXPECT_EQ(size_of({}), 65536u);
  EXPECT_EQ(size_of({settings}), 65536u);
  EXPECT_EQ(size_of({many_keys}), 65536u);
  EXPECT_EQ(size_of({many_keys, settings}), 131072u);
  EXPECT_EQ(size_of({wide}), 131072u);
  // Even with no ports, the table declares both maps and every shared set. The whole list is
  // compared in order, so reordering the sets in table_spec or changing a size or flag fails here.
  std::vector<std::string> declared;
  for (const SetSpec& set : table_spec(Protection{}).sets) {
    declared.push_back(fmt::format("{} {} {{ {} }}", kind_word(set), set.name, declaration(set)));
  }
  EXPECT_EQ(declared,
            (std::vector<std::string>{
                "map ports { type inet_service : verdict; }",
                "map guess_ports { type inet_service : verdict; }",
                "set guess4 { type inet_service . ipv4_addr; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set banned4 { type inet_service . ipv4_addr; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set exempt4 { type ipv4_addr; flags interval; }",
                "set guess6 { type inet_service . ipv6_addr; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set banned6 { type inet_service . ipv6_addr; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set exempt6 { type ipv6_addr; flags interval; }",
                "set limited_attempts { type inet_service; size 65536; flags dynamic; }",
                "set banned_attempts { type inet_service; size 65536; flags dynamic; }",
                "set untracked_limits { type inet_service; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set guess_records { type inet_service; size 65536; flags dynamic,timeout; "
                "timeout 60s; }",
                "set valid_seq { typeof tcp sequence . tcp dport; size 65536; flags timeout; }",
                "set invalidated_seq { typeof tcp sequence . tcp dport; size 65536; "
                "flags dynamic,timeout; }",
            }));
  // A chain spec with no rules has nothing to declare, so its declaration is the empty string.
  EXPECT_EQ(declaration(ChainSpec{"port_22", {}, {}}), "");
}

// Rules from the current layout and from earlier ones must all count as the daemon's own. These
// include the shared guess chains' counting rules, the jump to a port chain, and the per-port
// value and ban sets.
TEST(LayoutTest, RulesOfThisLayoutAndEarlierOnesAreTheDaemons) {
  for (std::string_view rule :
       {"ct state established accept", "drop", "counter reject", "tcp dport vmap @ports",
        "limit rate 30/second burst 60 packets return",
        // The shared guess chains' rules, which keep per port what they count.
        "update @untracked_limits { tcp dport limit rate 30/second burst 60 packets } return",
        "add @limited_attempts { tcp dport counter } drop",
        "tcp dport . ip saddr @banned4 add @banned_attempts { tcp dport counter } reject",
        "update @guess_records { tcp dport limit rate 10/second burst 20 packets } log prefix "
        "\"brimvale limited\" group 2701",
        // The jump rule of the layout before the map.
        "tcp dport 22 jump port_22",
        "tcp sequence @valid_seq_7 log prefix \"brimvale knock 7\" group 9",
        "fib daddr type != local tcp sequence . ct original proto-dst @invalidated_seq counter "
        "drop",
        "limit rate 10/second burst 20 packets log prefix \"brimvale refused 7\" group 9",
        "ip saddr @banned4_22 counter drop"}) {
    EXPECT_TRUE(written_by_daemon(rule)) << rule;
  }
  // Plain accepts, saddr returns and jumps to a chain named in another form are not the daemon's.
  // Note that a bare drop counts as the daemon's, but a bare accept does not.
  for (std::string_view rule : {"tcp dport 2222 accept", "ip saddr 192.0.2.9 return",
                                "tcp dport 22 jump port_022", "tcp dport 22 jump evil", "accept"}) {
    EXPECT_FALSE(written_by_daemon(rule)) << rule;
  }
}

}  // namespace
}  // namespace brimvale::nft
