#include "firewall/table_check.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "firewall/names.h"

namespace brimvale::nft {
namespace {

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
  if (spec.hook.empty()) return !live.base();
  return live.type == "filter" && live.hook == spec.hook &&
         live.priority == base_priority(spec.hook) &&
         live.policy == "accept";
}

bool rules_as(const LiveChain& live, const ChainSpec& spec) {
  return std::equal(live.rules.begin(), live.rules.end(), spec.rules.begin(), spec.rules.end(),
                    [](const LiveRule& l, const RuleRow& r) { return l.text == r.text; });
}


bool port_as_planned(const LiveTable& live, const Protection& want, std::uint16_t port) {
  const TableSpec spec = table_spec(want);
  for (const ChainSpec& chain : spec.chains) {
    const bool shared = !chain.hook.empty();
    if (!shared && chain.name != port_chain_name(port) && chain.name != guess_chain_name(port) &&
        chain.name != untracked_chain_name(port) && chain.name != limited_chain_name(port)) {
      continue;
    }
    const auto found = live.chains.find(chain.name);
    if (found == live.chains.end() || !declared_as(found->second, chain) ||
        !rules_as(found->second, chain)) {
      return false;
    }
  }
  for (const SetSpec& set : spec.sets) {
    // The port's own sets, and those every port shares (no port in the name).
    const bool own = set.name == valid_set_name(port) || set.name == invalidated_set_name(port) ||
                     set.name == exempt_set_name(port, 4) || set.name == exempt_set_name(port, 6);
    if (!own && per_port_name(set.name, ObjectKind::Set)) continue;
    const auto found = live.sets.find(set.name);
    if (found == live.sets.end() || !declared_as(found->second, set)) return false;
  }
  if (!spec.dispatch.contains(port)) return false;
  for (const DispatchMap& dispatch : dispatch_maps(spec)) {
    const auto map = live.sets.find(std::string(dispatch.map));
    const auto chain = dispatch.chains->find(port);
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
  for (const ChainSpec& chain : spec.chains) chains.emplace(chain.name, &chain);
  for (const SetSpec& set : spec.sets) sets.emplace(set.name, &set);
}

std::vector<bool> ports_as_planned(const LiveTable& live, const Protection& want) {
  return ports_as_planned(live, WantedTable(want));
}

std::vector<bool> ports_as_planned(const LiveTable& live, const WantedTable& wanted) {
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
  const auto map = live.sets.find(std::string(kPortsMap));
  const bool map_listed = map != live.sets.end() && map->second.elements.has_value();
  std::map<std::string_view, std::string_view> dispatched;
  if (map_listed) {
    for (const LiveElement& e : *map->second.elements) dispatched.emplace(e.key, e.data);
  }

  std::vector<bool> out;
  out.reserve(wanted.want.ports.size());
  for (const PortProtection& protection : wanted.want.ports) {
    const std::uint16_t port = protection.settings.port;
    bool as_planned = shared;
    for (const std::string& name : {port_chain_name(port), limited_chain_name(port)}) {
      const auto chain = chains.find(name);
      if (chain != chains.end()) as_planned = as_planned && chain_as(*chain->second);
    }
    for (const std::string& name : {valid_set_name(port), invalidated_set_name(port),
                                     exempt_set_name(port, 4), exempt_set_name(port, 6)}) {
      const auto set = sets.find(name);
      if (set != sets.end()) as_planned = as_planned && set_as(*set->second);
    }
    const auto chain = spec.dispatch.find(port);
    if (chain == spec.dispatch.end()) {
      as_planned = false;
    } else if (map_listed) {
      const auto element = dispatched.find(std::to_string(port));
      as_planned = as_planned && element != dispatched.end() &&
                   element->second == jump_to(chain->second);
    }
    out.push_back(as_planned);
  }
  return out;
}

}  // namespace brimvale::nft
