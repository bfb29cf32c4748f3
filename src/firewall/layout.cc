#include "firewall/layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <bit>
#include <set>

#include "firewall/commands.h"
#include "protocol/schedule.h"

namespace brimvale::nft {
namespace {

constexpr std::string_view kEstablished = "ct state established accept";

// An IPv6 source counts by its /64: one host usually holds a whole /64.
constexpr std::string_view kSource4 = "ip saddr";
constexpr std::string_view kSource6 = "ip6 saddr & ffff:ffff:ffff:ffff::";

std::string_view source(int ip_version) { return ip_version == 4 ? kSource4 : kSource6; }

/// The valid or the used values of every port, keyed by value and port;
/// each element has its port's timeout.
SetSpec value_set(std::string_view name, std::uint64_t size, bool used) {
  return SetSpec{
      .name = std::string(name),
      .map = false,
      .typeof_key = "tcp sequence . tcp dport",
      .type = "integer . inet_service",
      .map_type = {},
      .size = size,
      // The used set is filled from the packet path.
      .flags = used ? std::vector<std::string>{"dynamic", "timeout"}
                    : std::vector<std::string>{"timeout"},
      .timeout = std::nullopt,
      .gc_interval = std::nullopt,
      .carry = used,
      .elements = std::nullopt,
  };
}

/// The key of a packet's value on the path it came by: a connection to
/// the host is looked up under its port, a connection the host publishes
/// by DNAT (the forward hook) under the port the client connected to, its
/// port before the DNAT. The port chain is the same on both paths; only a
/// packet to the host's own addresses reaches it through the input hook.
struct ValueKey {
  std::string_view path;
  std::string_view key;
};
constexpr std::array<ValueKey, 2> kValueKeys = {{
    {"fib daddr type local", "tcp sequence . tcp dport"},
    {"fib daddr type != local", "tcp sequence . ct original proto-dst"},
}};

/// The guess limit's sets: filled from the packet path, each element with
/// its own timeout (a port's ban time on a ban).
SetSpec source_set(std::string name, int ip_version, bool carry) {
  const std::string type =
      fmt::format("inet_service . {}", ip_version == 4 ? "ipv4_addr" : "ipv6_addr");
  return SetSpec{
      .name = std::move(name),
      .map = false,
      .typeof_key = {},
      .type = type,
      .map_type = {},
      .size = kGuessSetSize,
      .flags = {"dynamic", "timeout"},
      .timeout = kGuessRateMemory,
      .gc_interval = std::nullopt,
      .carry = carry,
      .elements = std::nullopt,
  };
}

SetSpec exempt_set(std::string name, int ip_version, const std::vector<AddressPrefix>& exempt) {
  std::vector<std::string> elements;
  for (const AddressPrefix& prefix : disjoint_prefixes(exempt)) {
    if (prefix.version == ip_version) elements.push_back(prefix.text());
  }
  const std::string type = ip_version == 4 ? "ipv4_addr" : "ipv6_addr";
  return SetSpec{
      .name = std::move(name),
      .map = false,
      .typeof_key = {},
      .type = type,
      .map_type = {},
      .size = std::nullopt,
      .flags = {"interval"},
      .timeout = std::nullopt,
      .gc_interval = std::nullopt,
      .carry = false,
      .elements = std::move(elements),
  };
}

/// "log prefix \"brimvale knock N\" group G" for a knock, whose records the
/// published values bound (only a first use of one is accepted); for
/// an attempt over the guess limit or a refused one, which a flood sends at
/// will, "limit rate 10/second burst 20 packets log prefix \"...\" group
/// G". No verdict.
std::string record(RecordKind kind, const PortSettings& settings) {
  const std::string log =
      fmt::format("log prefix \"{}\" group {}", record_prefix(kind, settings.port), settings.log_group);
  if (kind == RecordKind::Knock) return log;
  return fmt::format("limit rate {}/second burst {} packets {}", kRecordRate, kRecordBurst, log);
}

/// The record of a shared guess chain: the limit stands for each port, in
/// an element of its own, and the daemon reads the port from the packet.
std::string shared_record(RecordKind kind, const PortSettings& settings) {
  return fmt::format(
      "update @{} {{ tcp dport limit rate {}/second burst {} packets }} log prefix \"{}\" group {}",
      kRecordLimitSet, kRecordRate, kRecordBurst, record_prefix(kind), settings.log_group);
}

/// A refusal counted in the element of its port: the set holds a key for
/// each port the map sends to the chain, never more, so the add that
/// counts never fails and never stops the refusal.
std::string counted_refusal(std::string_view counts, const PortSettings& settings) {
  return fmt::format("add @{} {{ tcp dport counter }} {}", counts,
                     action_word(action_of(settings)));
}

/// A set keyed by port, filled from the packet path: a counter (counts) or
/// a limit (remembered like a source's rate) for each port.
SetSpec port_keyed_set(std::string_view name, bool counts) {
  return SetSpec{
      .name = std::string(name),
      .map = false,
      .typeof_key = {},
      .type = "inet_service",
      .map_type = {},
      .size = kGuessSetSize,
      .flags = counts ? std::vector<std::string>{"dynamic"}
                      : std::vector<std::string>{"dynamic", "timeout"},
      .timeout = counts ? std::nullopt : std::optional<std::uint64_t>(kGuessRateMemory),
      .gc_interval = std::nullopt,
      .carry = false,
      .elements = std::nullopt,
  };
}

/// A guess map's element leads to a profile's guess chain, or (an earlier
/// layout) to the port's own.
bool own_guess_chain(std::string_view chain, std::uint16_t port) {
  return guess_profile_chain(chain) || port_of(chain, kEarlierGuessChain) == port;
}

bool own_port_chain(std::string_view chain, std::uint16_t port) {
  return port_of(chain, kPortChain) == port;
}

/// A map from a port to the chain its packets jump to.
SetSpec dispatch_map(std::string_view name) {
  return SetSpec{
      .name = std::string(name),
      .map = true,
      .typeof_key = {},
      .type = "inet_service",
      .map_type = "verdict",
      .size = std::nullopt,
      .flags = {},
      .timeout = std::nullopt,
      .gc_interval = std::nullopt,
      .carry = false,
      .elements = std::nullopt,
  };
}

}  // namespace

std::string jump_to(std::string_view chain) { return fmt::format("jump {}", chain); }

std::vector<DispatchMap> dispatch_maps(const TableSpec& spec) {
  return {{kPortsMap, &spec.dispatch, own_port_chain},
          {kGuessPortsMap, &spec.guess_dispatch, own_guess_chain}};
}

std::int64_t base_priority(std::string_view hook) {
  return hook == "prerouting" ? kGuessPriority : kBasePriority;
}

std::string base_chain_declaration(std::string_view hook) {
  // nft's own names for the two, as it lists them back.
  const std::string priority = hook == "prerouting"
                                   ? fmt::format("dstnat - {}", -100 - kGuessPriority)
                                   : fmt::format("filter + {}", kBasePriority);
  return fmt::format("type filter hook {} priority {}; policy accept;", hook, priority);
}

std::string declaration(const SetSpec& set) {
  std::string out = set.typeof_key.empty() ? fmt::format("type {}", set.type)
                                           : fmt::format("typeof {}", set.typeof_key);
  if (set.map) out += fmt::format(" : {}", set.map_type);
  if (set.size) out += fmt::format("; size {}", *set.size);
  if (!set.flags.empty()) out += fmt::format("; flags {}", fmt::join(set.flags, ","));
  if (set.timeout) out += fmt::format("; timeout {}s", *set.timeout);
  if (set.gc_interval) out += fmt::format("; gc-interval {}s", *set.gc_interval);
  return out + ";";
}

std::string_view kind_word(const SetSpec& set) { return set.map ? "map" : "set"; }

std::string declaration(const ChainSpec& chain) {
  return chain.hook.empty() ? std::string() : base_chain_declaration(chain.hook);
}

std::vector<ChainSpec> base_chains() {
  return {
      {std::string(kInputChain), "input", {{fmt::format("tcp dport vmap @{}", kPortsMap), {}}}},
      // A port the host publishes by DNAT is checked under the port the
      // client connected to.
      {std::string(kForwardChain),
       "forward",
       {{fmt::format("ct status dnat meta l4proto tcp ct original proto-dst vmap @{}", kPortsMap),
         {}}}},
      {std::string(kPreroutingChain),
       "prerouting",
       {{fmt::format("ct state != established fib daddr type local tcp dport vmap @{}",
                     kGuessPortsMap),
         {}}}},
  };
}

bool written_by_daemon(std::string_view text) {
  for (const ChainSpec& chain : base_chains()) {
    if (text == chain.rules.front().text) return true;
  }
  if (text == kEstablished) return true;
  for (Action action : {Action::Drop, Action::Reject}) {
    // A closed port's rule, and the counted refusal that ends a chain.
    if (text == closing_rule(action).text ||
        text == fmt::format("counter {}", action_word(action))) {
      return true;
    }
  }
  // The untracked chain's limit, with any guess limit.
  if (text.starts_with("limit rate ") && text.ends_with(" packets return")) return true;
  // The jump rule of the layout before the map: tcp dport {port} jump port_{port}.
  constexpr std::string_view kDport = "tcp dport ";
  constexpr std::string_view kJump = " jump ";
  if (text.starts_with(kDport)) {
    const auto at = text.find(fmt::format("{}{}", kJump, kPortChain.prefix));
    if (at != std::string_view::npos &&
        parse_port(text.substr(kDport.size(), at - kDport.size())) &&
        port_of(text.substr(at + kJump.size()), kPortChain)) {
      return true;
    }
  }
  // A record rule, in any group.
  if (text.find(fmt::format(" log prefix \"{}", kRecordPrefix)) != std::string_view::npos) {
    return true;
  }
  for (std::string_view stem : kRuleSetStems) {
    if (text.find(fmt::format("@{}", stem)) != std::string_view::npos) return true;
  }
  return false;
}

std::uint64_t used_value_timeout(const PortSettings& settings) {
  return Schedule(settings.period, settings.tolerance).set_timeout();
}

std::uint64_t value_set_size(const Protection& want) {
  std::uint64_t room = 0;
  for (const PortProtection& port : want.ports) {
    const PortSettings& s = port.settings;
    room += Schedule(s.period, s.tolerance).set_size(s.psk_count);
  }
  return std::bit_ceil(std::max(room, kLeastValueSetSize));
}

SetSpec valid_set_spec(std::uint64_t size) { return value_set(kValidSet, size, false); }

SetSpec invalidated_set_spec(std::uint64_t size) {
  return value_set(kInvalidatedSet, size, true);
}

std::vector<RuleRow> port_rules(const PortSettings& settings) {
  const std::string_view act = action_word(action_of(settings));
  std::vector<RuleRow> rules;
  rules.push_back({std::string(kEstablished), {}});
  for (const ValueKey& k : kValueKeys) {
    rules.push_back({fmt::format("{} {} @{} counter {}", k.path, k.key, kInvalidatedSet, act),
                     counters::kReplays});
  }
  // One lookup of the valid set: the record is a statement of the rule
  // that accepts, after the add (an add to a full set stops the rule, and
  // the knock is refused unrecorded).
  for (const ValueKey& k : kValueKeys) {
    rules.push_back({fmt::format("{} {} @{} add @{} {{ {} timeout {}s }} {} counter accept", k.path,
                                 k.key, kValidSet, kInvalidatedSet, k.key,
                                 used_value_timeout(settings), record(RecordKind::Knock, settings)),
                     counters::kAccepted});
  }
  // What reaches the end had no valid value; the record lets the daemon
  // say whose value of which period it was, if any.
  rules.push_back({record(RecordKind::Refused, settings), {}});
  rules.push_back({fmt::format("counter {}", act), counters::kUnknocked});
  return rules;
}

GuessProfile guess_profile(const PortSettings& settings, std::string exempt4,
                           std::string exempt6) {
  std::string name = fmt::format("{}_{}_{}_{}", settings.guess_limit, settings.guess_ban,
                                 action_word(action_of(settings)), settings.log_group);
  if (exempt4 != exempt_set_name(4)) name += fmt::format("_{}", settings.port);
  return GuessProfile{&settings, std::move(exempt4), std::move(exempt6), std::move(name)};
}

std::vector<RuleRow> guess_rules(const GuessProfile& profile) {
  const PortSettings& settings = *profile.settings;
  std::vector<RuleRow> rules;
  if (settings.guess_ban > 0) {
    // A banned source is refused before its value is even looked at.
    for (int version : {4, 6}) {
      rules.push_back({fmt::format("tcp dport . {} @{} {}", source(version),
                                   banned_set_name(version),
                                   counted_refusal(kBannedCountSet, settings)),
                       {}});
    }
  }
  // Every attempt that is not part of a connection counts, a valid knock
  // too, so that forged attempts in a victim's name cost their sender as
  // much as the victim; what goes over the limit is refused.
  const std::string limit = fmt::format("limit rate over {}/second burst {} packets",
                                        settings.guess_limit, 2 * settings.guess_limit);
  for (int version : {4, 6}) {
    // The update counts the attempt: it is evaluated once a packet, and
    // what goes over is banned, recorded and refused in the limited chain.
    rules.push_back({fmt::format("{} saddr != @{} update @{} {{ tcp dport . {} {} }} jump {}",
                                 version == 4 ? "ip" : "ip6",
                                 version == 4 ? profile.exempt4 : profile.exempt6,
                                 guess_set_name(version), source(version), limit,
                                 limited_chain_name(profile.name)),
                     {}});
  }
  for (int version : {4, 6}) {
    // The update adds nothing to a full set, and matches nothing then: a
    // source the set does not hold after it is one the set cannot track.
    rules.push_back({fmt::format("{} saddr != @{} tcp dport . {} != @{} jump {}",
                                 version == 4 ? "ip" : "ip6",
                                 version == 4 ? profile.exempt4 : profile.exempt6,
                                 source(version), guess_set_name(version),
                                 untracked_chain_name(profile.name)),
                     {}});
  }
  return rules;
}

std::vector<RuleRow> untracked_rules(const GuessProfile& profile) {
  const PortSettings& settings = *profile.settings;
  // One limit a port: IPv4 and IPv6 sources share it.
  return {{fmt::format("update @{} {{ tcp dport limit rate {}/second burst {} packets }} return",
                       kUntrackedLimitSet, kUntrackedRateFactor * settings.guess_limit,
                       kUntrackedBurstFactor * settings.guess_limit),
           {}},
          {shared_record(RecordKind::Limited, settings), {}},
          {counted_refusal(kLimitedCountSet, settings), {}}};
}

std::vector<RuleRow> limited_rules(const GuessProfile& profile) {
  const PortSettings& settings = *profile.settings;
  std::vector<RuleRow> rules;
  if (settings.guess_ban > 0) {
    // Apart from the refusing rule, so that a full ban set, which stops
    // this rule, never stops the refusal.
    for (int version : {4, 6}) {
      rules.push_back({fmt::format("add @{} {{ tcp dport . {} timeout {}s }}",
                                   banned_set_name(version), source(version), settings.guess_ban),
                       {}});
    }
  }
  const RecordKind kind = settings.guess_ban > 0 ? RecordKind::Banned : RecordKind::Limited;
  rules.push_back({shared_record(kind, settings), {}});
  rules.push_back({counted_refusal(kLimitedCountSet, settings), {}});
  return rules;
}

RuleRow closing_rule(Action action) { return {std::string(action_word(action)), {}}; }

TableSpec table_spec(const Protection& want) {
  TableSpec spec;
  spec.sets.push_back(dispatch_map(kPortsMap));
  spec.sets.push_back(dispatch_map(kGuessPortsMap));
  for (int version : {4, 6}) {
    spec.sets.push_back(source_set(guess_set_name(version), version, false));
    spec.sets.push_back(source_set(banned_set_name(version), version, true));
    spec.sets.push_back(exempt_set(exempt_set_name(version), version, want.global_exempt));
  }
  for (std::string_view counts : {kLimitedCountSet, kBannedCountSet}) {
    spec.sets.push_back(port_keyed_set(counts, true));
  }
  for (std::string_view limits : {kUntrackedLimitSet, kRecordLimitSet}) {
    spec.sets.push_back(port_keyed_set(limits, false));
  }
  const std::uint64_t values = value_set_size(want);
  spec.sets.push_back(valid_set_spec(values));
  spec.sets.push_back(invalidated_set_spec(values));
  spec.chains = base_chains();
  std::set<std::string> profiles;

  const std::vector<AddressPrefix> global = disjoint_prefixes(want.global_exempt);
  for (const PortProtection& protection : want.ports) {
    const PortSettings& settings = protection.settings;
    const std::uint16_t port = settings.port;
    std::string exempt4 = exempt_set_name(4);
    std::string exempt6 = exempt_set_name(6);
    if (disjoint_prefixes(settings.guess_exempt) != global) {
      exempt4 = exempt_set_name(port, 4);
      exempt6 = exempt_set_name(port, 6);
      spec.sets.push_back(exempt_set(exempt4, 4, settings.guess_exempt));
      spec.sets.push_back(exempt_set(exempt6, 6, settings.guess_exempt));
    }
    spec.chains.push_back({port_chain_name(port), {}, port_rules(settings)});
    if (settings.guess_limit > 0) {
      const GuessProfile profile = guess_profile(settings, exempt4, exempt6);
      if (profiles.insert(profile.name).second) {
        spec.chains.push_back({guess_chain_name(profile.name), {}, guess_rules(profile)});
        spec.chains.push_back({untracked_chain_name(profile.name), {}, untracked_rules(profile)});
        spec.chains.push_back({limited_chain_name(profile.name), {}, limited_rules(profile)});
      }
      spec.guess_dispatch[port] = guess_chain_name(profile.name);
    }
    spec.dispatch[port] = port_chain_name(port);
  }
  for (const RetiredPort& retired : want.retired) {
    if (retired.how != Retirement::LeaveClosed) continue;
    spec.chains.push_back({port_chain_name(retired.port), {}, {closing_rule(retired.action)}});
    spec.dispatch[retired.port] = port_chain_name(retired.port);
  }
  return spec;
}

}  // namespace brimvale::nft
