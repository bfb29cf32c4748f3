#include "firewall/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "firewall/commands.h"
#include "firewall/layout.h"

namespace brimvale::nft {
namespace {

/// The port number at the end of "{prefix}{port}", written as nft writes it.
std::optional<std::uint16_t> port_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535 ||
      (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

/// A set this daemon names per port, in this layout or an earlier one.
bool per_port_set(std::string_view name) {
  for (std::string_view prefix : {"valid_seq_", "invalidated_seq_", "exempt4_", "exempt6_",
                                  "banned4_", "banned6_", "guess4_", "guess6_"}) {
    if (port_after(name, prefix)) return true;
  }
  return false;
}

/// Whether a rule is one this daemon writes, with some settings, in this
/// layout or an earlier one: such a rule is rewritten without a warning.
bool rule_of_ours(std::string_view text) {
  for (std::string_view plain : {"ct state established accept", "drop", "reject", "counter drop",
                                 "counter reject", "tcp dport vmap @ports"}) {
    if (text == plain) return true;
  }
  if (text == "ct status dnat meta l4proto tcp ct original proto-dst vmap @ports") return true;
  if (text == fmt::format("ct state != established fib daddr type local tcp dport vmap @{}",
                          kGuessPortsMap)) {
    return true;
  }
  // The untracked chain's limit, with any guess limit.
  if (text.starts_with("limit rate ") && text.ends_with(" packets return")) return true;
  // An earlier layout's jump rule: tcp dport {port} jump port_{port}.
  if (text.starts_with("tcp dport ")) {
    const auto jump = text.find(" jump port_");
    if (jump != std::string_view::npos && port_after(text.substr(10, jump - 10), "") &&
        port_after(text.substr(jump + 6), "port_")) {
      return true;
    }
  }
  // A record rule, in any group.
  if (text.find(" log prefix \"brimvale ") != std::string_view::npos) return true;
  for (std::string_view set : {"@valid_seq_", "@invalidated_seq_", "@guess", "@banned"}) {
    if (text.find(set) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> without_kernel_flags(std::vector<std::string> flags) {
  std::erase_if(flags, [](const std::string& f) { return f == "timeout" || f == "dynamic"; });
  std::sort(flags.begin(), flags.end());
  return flags;
}

bool declared_as(const LiveSet& live, const SetSpec& spec) {
  std::vector<std::string> flags = spec.flags;
  std::sort(flags.begin(), flags.end());
  return live.map == spec.map && live.type == spec.type && live.map_type == spec.map_type &&
         live.size == spec.size && live.timeout == spec.timeout &&
         live.gc_interval == spec.gc_interval && without_kernel_flags(live.flags) == flags;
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

/// Whether a rule text refers to set `name` ("@name" as a whole word).
bool refers_to(std::string_view text, std::string_view name) {
  const std::string ref = fmt::format("@{}", name);
  for (std::size_t at = text.find(ref); at != std::string_view::npos;
       at = text.find(ref, at + 1)) {
    const std::size_t end = at + ref.size();
    if (end == text.size() || text[end] == ' ') return true;
  }
  return false;
}

std::string describe(const LiveChain& chain, std::string_view name) {
  if (!chain.base()) return fmt::format("chain {}", name);
  return fmt::format("chain {} {{ type {} hook {} priority {}; policy {}; }}", name, chain.type,
                     chain.hook, chain.priority.value_or(0), chain.policy);
}

/// Elements to add to a set: the longest remaining time wins for a key that
/// comes twice, times are capped at cap, and no more than size are kept
/// (those with the most time left).
std::vector<std::pair<std::string, std::uint64_t>> fit_elements(
    const std::map<std::string, std::uint64_t>& by_key, std::uint64_t cap,
    std::optional<std::uint64_t> size) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [key, timeout] : by_key) {
    if (timeout == 0) continue;
    out.emplace_back(key, std::min(timeout, cap));
  }
  if (size && out.size() > *size) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out.resize(*size);
  }
  return out;
}

/// Whether a valid set's elements are the wanted values, each with about
/// its wanted time left: a value another process added or removed, or one
/// whose timeout it changed, makes them differ. Two seconds less is the
/// clocks' rounding. Up to `longer` seconds more is the time the daemon's
/// own change took between reading the clock and committing (seconds for
/// thousands of ports); a value held that much longer than its period
/// allows is still refused as used when it comes again, since its used
/// copy is held for the tolerance beyond that. An element about to go is
/// the value of a period that has just ended, and a wanted value about to
/// go may have gone.
bool holds_exactly(const std::vector<LiveElement>& live, const std::vector<TimedValue>& wanted,
                   std::uint64_t longer) {
  std::map<std::string, std::uint64_t> want;
  for (const TimedValue& v : wanted) {
    if (v.timeout == 0) continue;
    std::uint64_t& timeout = want[std::to_string(v.value)];
    timeout = std::max(timeout, v.timeout);
  }
  std::set<std::string> seen;
  for (const LiveElement& element : live) {
    const auto it = want.find(element.key);
    if (it == want.end()) {
      if (element.expires && *element.expires <= 1) continue;
      return false;
    }
    if (!element.expires) return false;  // it would never expire
    if (*element.expires > it->second + longer || *element.expires + 2 < it->second) return false;
    seen.insert(element.key);
  }
  for (const auto& [key, timeout] : want) {
    if (timeout > 1 && !seen.contains(key)) return false;
  }
  return true;
}

void merge(std::map<std::string, std::uint64_t>& into, const std::string& key,
           std::uint64_t timeout) {
  auto [it, inserted] = into.try_emplace(key, timeout);
  if (!inserted) it->second = std::max(it->second, timeout);
}

class Writer {
 public:
  /// A command that changes the ruleset.
  void line(std::string text) {
    if (text.empty()) return;
    changes_ = true;
    append(text);
  }
  /// A command that changes nothing where the ruleset is already as wanted
  /// (setting the valid values it already holds).
  void idempotent(std::string text) { append(text); }

  bool changes() const { return changes_; }
  std::string take() { return std::move(out_); }

 private:
  void append(const std::string& text) {
    if (text.empty()) return;
    if (!out_.empty()) out_ += '\n';
    out_ += text;
  }

  std::string out_;
  bool changes_ = false;
};

std::string join_elements(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

/// A map that sends each port to a chain of its own, and the prefix of
/// those chains' names.
struct DispatchMap {
  std::string_view map;
  const std::map<std::uint16_t, std::string>* chains;
  std::string_view prefix;
};

std::vector<DispatchMap> dispatch_maps(const TableSpec& spec) {
  return {{kPortsMap, &spec.dispatch, "port_"}, {kGuessPortsMap, &spec.guess_dispatch, "guess_"}};
}

/// A chain this daemon writes for one port, in this layout or an earlier
/// one.
bool per_port_chain(std::string_view name) {
  for (std::string_view prefix : {"port_", "guess_", "untracked_", "limited_"}) {
    if (port_after(name, prefix)) return true;
  }
  return false;
}

/// What a comparison of the live table with the declared one found.
struct Survey {
  std::vector<std::string> removed;
  bool rebuild = false;
  std::vector<std::string> stale_chains;
  std::vector<std::string> stale_sets;
  std::set<std::string> replaced_sets;
  /// Keys to delete, by map.
  std::map<std::string_view, std::vector<std::string>> stale_dispatch;
};

Survey survey(const LiveTable& live, const TableSpec& spec) {
  Survey s;
  std::map<std::string_view, const ChainSpec*> chains;
  for (const ChainSpec& c : spec.chains) chains[c.name] = &c;
  std::map<std::string_view, const SetSpec*> sets;
  for (const SetSpec& set : spec.sets) sets[set.name] = &set;

  for (const auto& [name, chain] : live.chains) {
    const auto wanted = chains.find(name);
    if (wanted != chains.end()) {
      if (!declared_as(chain, *wanted->second)) {
        s.removed.push_back(describe(chain, name));
        s.rebuild = true;
        continue;
      }
      if (!rules_as(chain, *wanted->second)) {
        for (const LiveRule& rule : chain.rules) {
          if (!rule_of_ours(rule.text)) {
            s.removed.push_back(fmt::format("rule \"{}\" in chain {}", rule.text, name));
          }
        }
      }
    } else if (!chain.base() && per_port_chain(name)) {
      s.stale_chains.push_back(name);
    } else {
      s.removed.push_back(describe(chain, name));
      s.rebuild = true;
    }
  }
  for (const auto& [name, set] : live.sets) {
    const auto wanted = sets.find(name);
    if (wanted != sets.end()) {
      if (!declared_as(set, *wanted->second)) s.replaced_sets.insert(name);
    } else if (!set.map && per_port_set(name)) {
      s.stale_sets.push_back(name);
    } else {
      s.removed.push_back(fmt::format("{} {}", set.map ? "map" : "set", name));
      s.rebuild = true;
    }
  }
  for (const LiveObject& object : live.objects) {
    s.removed.push_back(fmt::format("{} {}", object.kind, object.name));
    s.rebuild = true;
  }
  for (const DispatchMap& dispatch : dispatch_maps(spec)) {
    const auto map = live.sets.find(std::string(dispatch.map));
    if (map == live.sets.end() || s.replaced_sets.contains(map->first) || !map->second.elements) {
      continue;
    }
    for (const LiveElement& element : *map->second.elements) {
      const auto port = port_after(element.key, "");
      if (!port) {
        s.removed.push_back(
            fmt::format("element {} : {} of map {}", element.key, element.data, dispatch.map));
        s.rebuild = true;
        continue;
      }
      const auto wanted = dispatch.chains->find(*port);
      if (wanted != dispatch.chains->end() && element.data == "jump " + wanted->second) continue;
      s.stale_dispatch[dispatch.map].push_back(element.key);
      const bool stale_port = element.data == fmt::format("jump {}{}", dispatch.prefix, *port);
      if (!stale_port) {
        s.removed.push_back(
            fmt::format("element {} : {} of map {}", element.key, element.data, dispatch.map));
      }
    }
  }
  return s;
}

/// Writes the commands that make `live` (null: an empty table) into spec,
/// carrying elements of replaced sets from carry_from.
void write(const LiveTable* live, const LiveTable* carry_from, const Survey& survey,
           const TableSpec& spec, const Protection& want, Writer& out) {
  const auto live_chain = [&](const std::string& name) -> const LiveChain* {
    if (live == nullptr) return nullptr;
    const auto found = live->chains.find(name);
    return found == live->chains.end() ? nullptr : &found->second;
  };
  const auto live_set = [&](const std::string& name) -> const LiveSet* {
    if (live == nullptr) return nullptr;
    const auto found = live->sets.find(name);
    return found == live->sets.end() ? nullptr : &found->second;
  };
  // The sets that are added by this plan (new or replaced).
  std::set<std::string> added_sets;
  for (const SetSpec& set : spec.sets) {
    if (live_set(set.name) == nullptr || survey.replaced_sets.contains(set.name)) {
      added_sets.insert(set.name);
    }
  }

  // Chains to write: new ones, those whose rules differ, and those that
  // refer to a set about to be replaced (a rule names the set it was made
  // with; within the transaction nothing sees the chain empty).
  std::set<std::string> written;
  for (const ChainSpec& chain : spec.chains) {
    const LiveChain* found = live_chain(chain.name);
    bool write_it = found == nullptr || !rules_as(*found, chain);
    for (const std::string& replaced : survey.replaced_sets) {
      for (const RuleRow& rule : chain.rules) write_it = write_it || refers_to(rule.text, replaced);
    }
    if (write_it) written.insert(chain.name);
  }

  out.line(live == nullptr ? std::string(kAddTableCommand) : std::string());
  for (const ChainSpec& chain : spec.chains) {
    if (live_chain(chain.name) != nullptr && written.contains(chain.name)) {
      out.line(fmt::format("flush chain inet brimvale {}", chain.name));
    }
  }
  for (const std::string& chain : survey.stale_chains) {
    out.line(fmt::format("flush chain inet brimvale {}", chain));
  }
  // Nothing refers to what goes now: the map's elements before the chains
  // they lead to, the rules (flushed above) before the sets they name.
  for (const auto& [map, keys] : survey.stale_dispatch) {
    if (survey.replaced_sets.contains(std::string(map))) continue;
    for (const std::string& key : keys) {
      out.line(fmt::format("delete element inet brimvale {} {{ {} }}", map, key));
    }
  }
  for (const SetSpec& set : spec.sets) {
    if (!survey.replaced_sets.contains(set.name)) continue;
    out.line(fmt::format("delete {} inet brimvale {}", live_set(set.name)->map ? "map" : "set",
                         set.name));
  }
  for (const std::string& chain : survey.stale_chains) {
    out.line(fmt::format("delete chain inet brimvale {}", chain));
  }
  for (const std::string& set : survey.stale_sets) {
    out.line(fmt::format("delete set inet brimvale {}", set));
  }

  for (const SetSpec& set : spec.sets) {
    if (!added_sets.contains(set.name)) continue;
    out.line(fmt::format("add {} inet brimvale {} {{ {} }}", set.map ? "map" : "set", set.name,
                         set.declaration));
  }
  for (const ChainSpec& chain : spec.chains) {
    if (live_chain(chain.name) != nullptr) continue;
    out.line(chain.hook.empty()
                 ? fmt::format("add chain inet brimvale {}", chain.name)
                 : fmt::format("add chain inet brimvale {} {{ {} }}", chain.name,
                               base_chain_declaration(chain.hook)));
  }
  for (const ChainSpec& chain : spec.chains) {
    if (!written.contains(chain.name)) continue;
    for (const RuleRow& rule : chain.rules) {
      out.line(fmt::format("add rule inet brimvale {} {}", chain.name, rule.text));
    }
  }

  // The maps lead each port to its chains, which now exist.
  for (const DispatchMap& dispatch : dispatch_maps(spec)) {
    const LiveSet* map = live_set(std::string(dispatch.map));
    const bool fresh = added_sets.contains(std::string(dispatch.map));
    std::vector<std::string> missing;
    for (const auto& [port, chain] : *dispatch.chains) {
      bool present = false;
      if (!fresh && map != nullptr && map->elements) {
        present = std::any_of(map->elements->begin(), map->elements->end(),
                              [&](const LiveElement& e) {
                                return e.key == std::to_string(port) && e.data == "jump " + chain;
                              });
      }
      if (!present) missing.push_back(fmt::format("{} : jump {}", port, chain));
    }
    if (!missing.empty()) {
      out.line(fmt::format("add element inet brimvale {} {{ {} }}", dispatch.map,
                           join_elements(missing)));
    }
  }

  std::map<std::uint16_t, const PortProtection*> ports;
  for (const PortProtection& port : want.ports) ports[port.settings.port] = &port;

  for (const SetSpec& set : spec.sets) {
    const bool fresh = added_sets.contains(set.name);
    const LiveSet* found = live_set(set.name);
    if (set.elements) {
      // Exempt sources: exactly the wanted ones.
      std::vector<std::string> have;
      if (!fresh && found->elements) {
        for (const LiveElement& e : *found->elements) have.push_back(e.key);
      }
      std::vector<std::string> wanted = *set.elements;
      std::sort(have.begin(), have.end());
      std::sort(wanted.begin(), wanted.end());
      if (!fresh && have != wanted && !have.empty()) {
        out.line(fmt::format("flush set inet brimvale {}", set.name));
      }
      if ((fresh || have != wanted) && !set.elements->empty()) {
        out.line(fmt::format("add element inet brimvale {} {{ {} }}", set.name,
                             join_elements(*set.elements)));
      }
      continue;
    }

    std::map<std::string, std::uint64_t> carried;
    if (set.carry && (live == nullptr || survey.replaced_sets.contains(set.name))) {
      const LiveSet* source = nullptr;
      if (carry_from != nullptr) {
        const auto it = carry_from->sets.find(set.name);
        if (it != carry_from->sets.end()) source = &it->second;
      }
      if (source != nullptr && source->elements) {
        for (const LiveElement& element : *source->elements) {
          // An element listed with 0 s left is still held for a fraction of
          // a second; holding it a second longer is the safe side.
          if (element.expires) {
            merge(carried, element.key, std::max<std::uint64_t>(*element.expires, 1));
          }
        }
      }
    }
    // Used values are capped at the new set's timeout; a ban keeps its own.
    const std::uint64_t cap =
        set.type == "integer" ? *set.timeout : std::numeric_limits<std::uint64_t>::max();

    if (const auto port = port_after(set.name, "valid_seq_")) {
      const PortProtection& protection = *ports.at(*port);
      // Set anew in any case, so that every value has its exact remaining
      // time; that alone is no change. A set that holds anything else than
      // the values the daemon published (another process's, or none after a
      // flush) is a change. Unlisted, it is taken as it should be.
      const bool exact =
          !fresh && found != nullptr &&
          (!found->elements ||
           holds_exactly(*found->elements, protection.valid,
                         std::max<std::uint64_t>(1, protection.settings.tolerance)));
      const auto write_line = [&](std::string text) {
        if (exact) {
          out.idempotent(std::move(text));
        } else {
          out.line(std::move(text));
        }
      };
      if (!fresh) write_line(fmt::format("flush set inet brimvale {}", set.name));
      // One line per value, as the main loop publishes them.
      for (const TimedValue& v : protection.valid) {
        if (v.timeout == 0) continue;
        write_line(add_element_command(v.value, *port, v.timeout));
      }
      continue;
    }
    if (const auto port = port_after(set.name, "invalidated_seq_")) {
      // A value the kept set still holds keeps the kernel's own time: only
      // those it lost (a flush by hand, say) are added back.
      std::set<std::string> held;
      if (!fresh && found != nullptr && found->elements) {
        for (const LiveElement& element : *found->elements) held.insert(element.key);
      }
      for (const TimedValue& v : ports.at(*port)->used) {
        const std::string key = std::to_string(v.value);
        if (!held.contains(key)) merge(carried, key, v.timeout);
      }
    }
    const auto fitted = fit_elements(carried, cap, set.size);
    out.line(add_elements_command(set.name, fitted));
  }
}

}  // namespace

Plan plan_protection(const std::optional<LiveTable>& live, const Protection& want) {
  Plan plan;
  TableSpec spec = table_spec(want);
  Writer out;
  if (!live) {
    write(nullptr, nullptr, Survey{}, spec, want, out);
    plan.commands = out.take();
    return plan;
  }

  if (want.keep_closed) {
    // A port left closed by an earlier run stays closed.
    for (const auto& [name, chain] : live->chains) {
      const auto port = port_after(name, "port_");
      if (!port || chain.base() || spec.dispatch.contains(*port)) continue;
      for (Action action : {Action::Drop, Action::Reject}) {
        if (chain.rules.size() == 1 && chain.rules[0].text == closing_rule(action).text) {
          spec.chains.push_back({name, {}, {closing_rule(action)}});
          spec.dispatch[*port] = name;
        }
      }
    }
  }

  Survey found = survey(*live, spec);
  plan.removed = found.removed;
  std::set<std::string> used_given;
  for (const PortProtection& port : want.ports) {
    if (!port.used.empty()) used_given.insert(invalidated_set_name(port.settings.port));
  }
  // Elements that must move into a replacement (or a new table), and those
  // of a kept set that used values may have to be added back to.
  for (const SetSpec& set : spec.sets) {
    const auto it = live->sets.find(set.name);
    if (!set.carry || it == live->sets.end() || it->second.elements) continue;
    if (found.rebuild || found.replaced_sets.contains(set.name) || used_given.contains(set.name)) {
      plan.needs_elements.push_back(set.name);
    }
  }
  // The valid sets that stay are compared with the values published.
  if (!found.rebuild) {
    for (const PortProtection& port : want.ports) {
      const std::string name = valid_set_name(port.settings.port);
      const auto it = live->sets.find(name);
      if (it == live->sets.end() || it->second.elements || found.replaced_sets.contains(name)) {
        continue;
      }
      plan.needs_elements.push_back(name);
    }
  }
  if (!plan.needs_elements.empty()) return plan;

  if (found.rebuild) {
    out.line(std::string(kDeleteTableCommand));
    write(nullptr, &*live, Survey{}, spec, want, out);
  } else {
    write(&*live, &*live, found, spec, want, out);
  }
  plan.changes = out.changes();
  plan.commands = out.take();
  return plan;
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
    if (!own && per_port_set(set.name)) continue;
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
          return e.key == std::to_string(port) && e.data == "jump " + chain->second;
        });
    if (!present) return false;
  }
  return true;
}

std::vector<bool> ports_as_planned(const LiveTable& live, const Protection& want) {
  const TableSpec spec = table_spec(want);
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
  std::map<std::string_view, const ChainSpec*> chains;
  for (const ChainSpec& chain : spec.chains) {
    if (!chain.hook.empty()) shared = shared && chain_as(chain);
    chains.emplace(chain.name, &chain);
  }
  std::map<std::string_view, const SetSpec*> sets;
  for (const SetSpec& set : spec.sets) {
    if (!per_port_set(set.name)) shared = shared && set_as(set);
    sets.emplace(set.name, &set);
  }
  const auto map = live.sets.find(std::string(kPortsMap));
  const bool map_listed = map != live.sets.end() && map->second.elements.has_value();
  std::map<std::string_view, std::string_view> dispatched;
  if (map_listed) {
    for (const LiveElement& e : *map->second.elements) dispatched.emplace(e.key, e.data);
  }

  std::vector<bool> out;
  out.reserve(want.ports.size());
  for (const PortProtection& protection : want.ports) {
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
                   element->second == "jump " + chain->second;
    }
    out.push_back(as_planned);
  }
  return out;
}

std::vector<HeldValue> held_values(const LiveTable& live,
                                   const std::vector<std::uint16_t>& ports) {
  std::vector<HeldValue> held;
  for (std::uint16_t port : ports) {
    const auto found = live.sets.find(invalidated_set_name(port));
    if (found == live.sets.end() || !found->second.elements) continue;
    for (const LiveElement& element : *found->second.elements) {
      std::uint32_t value = 0;
      const auto [ptr, ec] = std::from_chars(element.key.data(),
                                             element.key.data() + element.key.size(), value);
      if (ec != std::errc() || ptr != element.key.data() + element.key.size()) continue;
      if (!element.expires || *element.expires == 0) continue;
      held.push_back({port, value, *element.expires});
    }
  }
  return held;
}

}  // namespace brimvale::nft
