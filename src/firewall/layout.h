// The daemon's table as data: every set, map, chain and rule it holds, each
// declared once. The planner writes its commands from these rows and
// recognises the listing by them; `status` finds its counters by their
// names. A new rule is one row here.
//
// The table (kTable, names.h):
//   map ports        port -> jump port_{port}: the one lookup that sends a
//                    packet to its port's chain
//   chain input      hook input:   tcp dport vmap @ports
//   chain forward    hook forward: ct status dnat meta l4proto tcp
//                                  ct original proto-dst vmap @ports
//                    (a port the host publishes by DNAT is checked under the
//                    port the client connected to)
//   map guess_ports  port -> jump guess_{profile}, for ports with a guess
//                    limit (a profile: the guess settings, names.h)
//   chain prerouting hook prerouting, priority dstnat - 10: after conntrack,
//                    before any DNAT, so that `tcp dport` is the port the
//                    client connected to, published or not; only packets to
//                    this host's own addresses (routed traffic is left alone):
//                    ct state != established fib daddr type local
//                    tcp dport vmap @guess_ports
//   sets guess4/6, banned4/6   the guess limit, keyed by that port and source
//   sets exempt4/6             sources never limited (exempt4_{port} for a
//                              port with a list of its own)
//   sets limited_attempts, banned_attempts
//                         one element a port, whose counter counts the
//                         port's attempts refused over the guess limit or
//                         banned
//   sets untracked_limits, guess_records
//                         one element a port: the rate of its untracked
//                         sources and of its guess limit's records
//   chain guess_{profile}  refuses banned sources, counts each attempt
//                         against its source's limit
//   chain untracked_{profile} limits, all together, each port's sources
//                         the guess set cannot hold (full)
//   chain limited_{profile} bans (with a ban), records and refuses the
//                         attempts over the limit
//                         (the three shared by every port of the profile:
//                         what is kept per port is keyed by `tcp dport`, the
//                         port the client connected to, before any DNAT)
//   sets valid_seq, invalidated_seq
//                         the knock values valid now and those used, of
//                         every port, keyed by value . port, each element
//                         with its port's timeout
//   chain port_{port}     the value check, in the input and forward hooks
//                         (the key's port: `tcp dport` on the way to the
//                         host, `ct original proto-dst` on the way through
//                         it, by DNAT); what it refuses at its end is
//                         recorded first
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/names.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

/// The names `status` reads a port's counters by.
namespace counters {
inline constexpr std::string_view kAccepted = "knocks_accepted";
inline constexpr std::string_view kReplays = "replays_refused";
inline constexpr std::string_view kUnknocked = "unknocked_refused";
/// Counted per port by the elements of the sets of these names.
inline constexpr std::string_view kBanned = kBannedCountSet;
inline constexpr std::string_view kLimited = kLimitedCountSet;
}  // namespace counters

/// One rule as the daemon writes it, and as the listing reads back: the text
/// after "add rule {table} {chain} ", in nft's own words, with a bare
/// "counter" where the rule counts.
struct RuleRow {
  std::string text;
  /// The counter's name (counters::), empty for a rule without one.
  std::string_view counter;
  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

/// A set or map: its declaration and what its listing must show, one field
/// each.
struct SetSpec {
  std::string name;
  bool map = false;
  /// The key as declared by an expression ("tcp sequence"), empty for a key
  /// declared by its type.
  std::string typeof_key;
  /// The listing's key type ("integer" for typeof tcp sequence; a
  /// concatenation as "inet_service . ipv4_addr") and a map's data type.
  std::string type;
  std::string map_type;
  std::optional<std::uint64_t> size;
  /// The declared flags; the listing shows "timeout" and "dynamic" on
  /// every set the kernel gives them to, declared or not.
  std::vector<std::string> flags;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> gc_interval;
  /// Whether the elements move into a replacement (used values, bans).
  bool carry = false;
  /// Elements the set must hold exactly (exempt sources), none for a set
  /// filled from the packet path or by publication.
  std::optional<std::vector<std::string>> elements;
};

/// What goes between the braces of "add set"/"add map": "typeof tcp
/// sequence; size 8; timeout 50s; gc-interval 100s;".
std::string declaration(const SetSpec& set);
/// "set" or "map".
std::string_view kind_word(const SetSpec& set);

struct ChainSpec {
  std::string name;
  /// The base chain's hook ("input", "forward", "prerouting"); empty for a
  /// regular chain.
  std::string hook;
  std::vector<RuleRow> rules;
};

/// What the table holds when the change commits.
struct TableSpec {
  std::vector<SetSpec> sets;
  std::vector<ChainSpec> chains;
  /// The elements of the map ports: port -> the chain it jumps to.
  std::map<std::uint16_t, std::string> dispatch;
  /// The elements of the map guess_ports.
  std::map<std::uint16_t, std::string> guess_dispatch;
};

/// A map that sends each port to its chain.
struct DispatchMap {
  std::string_view map;
  const std::map<std::uint16_t, std::string>* chains;
  /// Whether a chain is one the daemon sends the port to, in this layout
  /// or an earlier one.
  bool (*own)(std::string_view chain, std::uint16_t port);
};

/// "jump {chain}", a map element's data as the listing shows it.
std::string jump_to(std::string_view chain);

/// The maps ports and guess_ports of spec, with their elements.
std::vector<DispatchMap> dispatch_maps(const TableSpec& spec);

/// The input and forward chains' priority: after the host's own filter
/// chains.
inline constexpr std::int64_t kBasePriority = 20;
/// The prerouting chain's: after conntrack (-200), before DNAT (-100).
inline constexpr std::int64_t kGuessPriority = -110;
/// The priority of the base chain of a hook.
std::int64_t base_priority(std::string_view hook);
/// "type filter hook {hook} priority filter + 20; policy accept;" (for
/// prerouting "priority dstnat - 10").
std::string base_chain_declaration(std::string_view hook);
/// What goes between the braces of "add chain": a base chain's
/// declaration, empty for a regular chain.
std::string declaration(const ChainSpec& chain);

/// The base chains, which every table holds, with their one rule each.
std::vector<ChainSpec> base_chains();

/// Whether a rule is one the daemon writes, with some settings, in this
/// layout or an earlier one: such a rule is rewritten without a warning.
bool written_by_daemon(std::string_view rule);

/// How large the guess limit's sets may grow. A full set refuses no knock:
/// the update that would add a source stops matching, and a source it does
/// not hold goes to the port's untracked chain, which limits all such
/// sources together.
inline constexpr std::uint64_t kGuessSetSize = 65536;
/// The untracked chain's limit, in multiples of the port's guess limit: a
/// second's rate and its burst.
inline constexpr std::uint64_t kUntrackedRateFactor = 10;
inline constexpr std::uint64_t kUntrackedBurstFactor = 20;
/// How long a source's attempt rate is remembered after its last attempt.
inline constexpr std::uint64_t kGuessRateMemory = 60;

/// How many records a second, with this burst, each rule that records
/// attempts over the guess limit or refused attempts sends to the nflog
/// group: a flood must not become a flood of records. The limit stands in a rule of its own, with
/// no verdict, so that it never changes what is accepted or refused. The
/// knock record has no limit: it is a statement of the rule that accepts,
/// which only a first use of a published value gets to (a replay is
/// refused by the rule before it), so its records are as many as the
/// values the daemon publishes, and each one is a used value the daemon
/// keeps a copy of.
inline constexpr std::uint64_t kRecordRate = 10;
inline constexpr std::uint64_t kRecordBurst = 20;

/// The rules of a protected port's chain, in chain order: established
/// connections pass; used values are refused; a valid value opens once and
/// is recorded by the same rule; the rest is recorded (within the record
/// limit) and refused. An attempt over the guess limit never gets here.
std::vector<RuleRow> port_rules(const PortSettings& settings);

/// The guess settings of a port, which its guess chains carry: ports with
/// the same profile share them. exempt4 and exempt6 are the port's exempt
/// sets (a profile of their own where the port has its own).
struct GuessProfile {
  const PortSettings* settings = nullptr;
  std::string exempt4;
  std::string exempt6;
  /// "{limit}_{ban}_{action}_{log group}[_{port}]" (names.h).
  std::string name;
};

/// The port's profile; its exempt sets are exempt4 and exempt6.
GuessProfile guess_profile(const PortSettings& settings, std::string exempt4,
                           std::string exempt6);

/// The rules of a profile's guess chain, in chain order: banned sources
/// are refused (with a ban); every attempt of a source not exempt counts
/// against its limit, and what goes over goes to the limited chain; a
/// source the guess set does not hold (it is full) goes to the untracked
/// chain.
std::vector<RuleRow> guess_rules(const GuessProfile& profile);

/// The rules of a profile's untracked chain: within ten times the guess
/// limit (burst twenty times) each port's attempts go back to the value
/// check; the rest are recorded and refused, and no source is banned for
/// them, since the rate is shared with whoever fills the set.
std::vector<RuleRow> untracked_rules(const GuessProfile& profile);

/// The rules of a profile's limited chain: the ban (with a ban; an add to a
/// full ban set fails on its own, the refusal stands), the record (within
/// the record limit), then the counted refusal.
std::vector<RuleRow> limited_rules(const GuessProfile& profile);

/// The single rule of a closed port, which refuses established connections
/// too.
RuleRow closing_rule(Action action);

/// The table that protects want: its ports protected, its retired ports
/// that stay closed, closed.
TableSpec table_spec(const Protection& want);

/// How many elements the valid and the used set may each hold, for all
/// ports together: at least kLeastValueSetSize, and at least the room the
/// ports' own sets had before they were shared (Schedule::set_size of each
/// port: its values at once, and room for those whose time is up until the
/// kernel collects them), rounded up to a power of two. A change of it
/// replaces both sets (carrying the used values) and rewrites every port's
/// chain, which starts its counters afresh: the least size keeps it from
/// changing for any configuration but one of thousands of PSKs. The kernel
/// allocates by the elements held, not by the size. A full set refuses
/// what would go over: a publication, a used value (and the knock with it).
std::uint64_t value_set_size(const Protection& want);
/// Room for 8192 ports of one PSK each, more than a configuration may
/// list (kMaxPorts).
inline constexpr std::uint64_t kLeastValueSetSize = 65536;

/// How long a port's used value is held: its period and twice its
/// tolerance, the longest a valid value is held and a little more.
std::uint64_t used_value_timeout(const PortSettings& settings);

/// The valid and the used set, which all ports share, of that size.
SetSpec valid_set_spec(std::uint64_t size);
SetSpec invalidated_set_spec(std::uint64_t size);

}  // namespace brimvale::nft
