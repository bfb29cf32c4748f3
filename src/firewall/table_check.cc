/*
 * Compares the objects of the live nftables table with the table that a Protection is planned
 * into, leaving set elements aside except for the dispatch maps' entries. declared_as and rules_as
 * compare one set or chain. port_as_planned builds the table spec afresh and checks one port.
 * ports_as_planned works from a WantedTable built earlier: it checks the shared objects once per
 * call, then each port's own chains, exempt sets and dispatch entries by name. Chains that several
 * ports share through one guess profile are compared once per call.
 */
#include "firewall/table_check.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "firewall/names.h"

namespace brimvale::nft {
namespace {

// The flags arrive by value so they can be filtered and sorted in place. Sorting makes the order
// irrelevant, so live {"timeout", "interval"} and a spec of {"interval"} compare equal.
std::vector<std::string> without_kernel_flags(std::vector<std::string> flags) {
  std::erase_if(flags, [](const std::string& f) { return f == "timeout" || f == "dynamic"; });
  std::sort(flags.begin(), flags.end());
  return flags;
}

}  // namespace

bool declared_as(const LiveSet& live, const SetSpec& spec) {
  return live.map == spec.map && live.type == spec.type && live.map_type == spec.map_type &&
         live.size == spec.size && live.timeout == spec.timeout &&
         live.gc_interval == spec.gc_interval &&
         without_kernel_flags(live.flags) == without_kernel_flags(spec.flags);
}

bool declared_as(const LiveChain& live, const ChainSpec& spec) {
  // An empty hook means a regular chain, and then only the live chain's being no base chain is
  // checked. A base chain must have type filter, the same hook, the priority base_priority gives
  // for that hook, and policy accept.
  if (spec.hook.empty()) return !live.base();
  return live.type == "filter" && live.hook == spec.hook &&
         live.priority == base_priority(spec.hook) &&
         live.policy == "accept";
}

bool rules_as(const LiveChain& live, const ChainSpec& spec) {
  // The four-iterator std::equal returns false when the lengths differ. Only the rule texts are
  // compared, so the live rules' counters never affect the result.
  return std::equal(live.rules.begin(), live.rules.end(), spec.rules.begin(), spec.rules.end(),
                    [](const LiveRule& l, const RuleRow& r) { return l.text == r.text; });
}


namespace {

/// The chains a port's packets go through besides the base chains: its own
/// and those of its guess profile.
std::vector<std::string> chains_of(const TableSpec& spec, std::uint16_t port) {
  std::vector<std::string> names{port_chain_name(port)};
  const auto guess = spec.guess_dispatch.find(port);
  if (guess == spec.guess_dispatch.end()) return names;
  // The profile is the dispatch target's chain name with the length of the first stem cut from its
  // front. The port's three profile chains are named from it.
  const std::string_view profile =
      std::string_view(guess->second).substr(kGuessChainStems[0].size());
  names.push_back(guess_chain_name(profile));
  names.push_back(untracked_chain_name(profile));
  names.push_back(limited_chain_name(profile));
  return names;
}

/// Whether a map holds the port's element as spec's chains want it (a map
/// not listed is taken as it should be).
bool dispatched_as(const std::optional<std::map<std::string_view, std::string_view>>& elements,
                   const std::map<std::uint16_t, std::string>& chains, std::uint16_t port) {
  const auto chain = chains.find(port);
  // A port with no entry in this dispatch, such as one without a guess profile, needs nothing
  // here. A map not listed with its elements cannot be checked and passes.
  if (chain == chains.end() || !elements) return true;
  // Map keys are the port in decimal, and the data must be exactly the jump to the port's chain.
  const auto element = elements->find(std::to_string(port));
  return element != elements->end() && element->second == jump_to(chain->second);
}

}  // namespace

// The whole table spec is built on every call, so checking many ports this way repeats that work
// for each one; ports_as_planned exists to avoid this.
bool port_as_planned(const LiveTable& live, const Protection& want, std::uint16_t port) {
  const TableSpec spec = table_spec(want);
  const std::vector<std::string> own = chains_of(spec, port);
  for (const ChainSpec& chain : spec.chains) {
    const bool shared = !chain.hook.empty();
    // Base chains (those with a hook) are checked for every port. Other chains are checked only
    // when they are this port's own or belong to its profile.
    if (!shared && std::find(own.begin(), own.end(), chain.name) == own.end()) continue;
    const auto found = live.chains.find(chain.name);
    if (found == live.chains.end() || !declared_as(found->second, chain) ||
        !rules_as(found->second, chain)) {
      return false;
    }
  }
  for (const SetSpec& set : spec.sets) {
    // The port's own sets, and those every port shares (no port in the name).
    const bool own = set.name == exempt_set_name(port, 4) || set.name == exempt_set_name(port, 6);
    if (!own && per_port_name(set.name, ObjectKind::Set)) continue;
    const auto found = live.sets.find(set.name);
    if (found == live.sets.end() || !declared_as(found->second, set)) return false;
  }
  // A port that the spec does not dispatch is never as planned, whatever the live table holds.
  if (!spec.dispatch.contains(port)) return false;
  for (const DispatchMap& dispatch : dispatch_maps(spec)) {
    const auto map = live.sets.find(std::string(dispatch.map));
    const auto chain = dispatch.chains->find(port);
    // A map that is missing or listed without elements is skipped here rather than failing the
    // port.
    if (chain == dispatch.chains->end() || map == live.sets.end() || !map->second.elements) {
      continue;
    }
    const bool present = std::any_of(
        map->second.elements->begin(), map->second.elements->end(), [&](const LiveElement& e) {
          return e.key == std::to_string(port) && e.data == jump_to(chain->second);
        });
    if (!present) return false;
  }
  return true;
}

WantedTable::WantedTable(Protection protection)
    : want(std::move(protection)), spec(table_spec(want)) {
  // The map keys view the names inside spec and the values point into spec's vectors. This is why
  // the struct must stay where it was built.
  for (const ChainSpec& chain : spec.chains) chains.emplace(chain.name, &chain);
  for (const SetSpec& set : spec.sets) sets.emplace(set.name, &set);
}

std::vector<bool> ports_as_planned(const LiveTable& live, const Protection& want) {
  // Builds a throwaway WantedTable for this one call.
  return ports_as_planned(live, WantedTable(want));
}

std::vector<bool> ports_as_planned(const LiveTable& live, const WantedTable& wanted) {
  return ports_as_planned(live, wanted, 0, wanted.want.ports.size());
}

std::vector<bool> ports_as_planned(const LiveTable& live, const WantedTable& wanted,
                                   std::size_t first, std::size_t count) {
  const TableSpec& spec = wanted.spec;
  const auto chain_as = [&](const ChainSpec& chain) {
    const auto found = live.chains.find(chain.name);
    return found != live.chains.end() && declared_as(found->second, chain) &&
           rules_as(found->second, chain);
  };
  const auto set_as = [&](const SetSpec& set) {
    const auto found = live.sets.find(set.name);
    return found != live.sets.end() && declared_as(found->second, set);
  };
  // What every port shares is looked at once; each port's own objects by
  // name, so that the cost grows with the ports, not with their square.
  bool shared = true;
  for (const ChainSpec& chain : spec.chains) {
    if (!chain.hook.empty()) shared = shared && chain_as(chain);
  }
  for (const SetSpec& set : spec.sets) {
    if (!per_port_name(set.name, ObjectKind::Set)) shared = shared && set_as(set);
  }
  const std::map<std::string_view, const ChainSpec*>& chains = wanted.chains;
  const std::map<std::string_view, const SetSpec*>& sets = wanted.sets;
  // Each map's elements by key, where listed.
  const auto elements_of = [&](std::string_view name) {
    std::optional<std::map<std::string_view, std::string_view>> out;
    const auto map = live.sets.find(std::string(name));
    if (map == live.sets.end() || !map->second.elements) return out;
    out.emplace();
    for (const LiveElement& e : *map->second.elements) out->emplace(e.key, e.data);
    return out;
  };
  // nullopt when the map is absent or listed without elements, which dispatched_as then accepts.
  const auto dispatched = elements_of(kPortsMap);
  const auto guess_dispatched = elements_of(kGuessPortsMap);
  // A profile's chains serve many ports: each is compared once.
  std::map<std::string_view, bool> compared;

  const std::vector<PortProtection>& ports = wanted.want.ports;
  // Taking the smaller of count and the size first keeps first + count from overflowing. With
  // first 3, size 10 and count SIZE_MAX, end is min(10, 13) = 10, giving 7 results. When first is
  // at or past the size, end <= first, the loop does not run, and the result is empty.
  const std::size_t end = std::min(ports.size(), first + std::min(count, ports.size()));
  std::vector<bool> out;
  out.reserve(end > first ? end - first : 0);
  for (std::size_t i = first; i < end; ++i) {
    const std::uint16_t port = ports[i].settings.port;
    // A failure in the shared chains or sets marks every port in the range as not planned.
    bool as_planned = shared && dispatched_as(guess_dispatched, spec.guess_dispatch, port);
    for (const std::string& name : chains_of(spec, port)) {
      const auto chain = chains.find(name);
      if (chain == chains.end()) continue;
      // The key views the name held in wanted.chains, so it stays valid for the whole call. A
      // profile chain is compared for the first port that uses it; later ports reuse that result.
      auto [at, fresh] = compared.emplace(chain->first, false);
      if (fresh) at->second = chain_as(*chain->second);
      as_planned = as_planned && at->second;
    }
    // Exempt sets are checked only when the wanted table declares them for this port.
    for (const std::string& name : {exempt_set_name(port, 4), exempt_set_name(port, 6)}) {
      const auto set = sets.find(name);
      if (set != sets.end()) as_planned = as_planned && set_as(*set->second);
    }
    as_planned = as_planned && spec.dispatch.contains(port) &&
                 dispatched_as(dispatched, spec.dispatch, port);
    out.push_back(as_planned);
  }
  return out;
}

}  // namespace brimvale::nft
