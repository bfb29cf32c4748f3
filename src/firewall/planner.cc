#include "firewall/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "firewall/commands.h"

namespace brimvale::nft {
namespace {

enum class SetKind { Sequence, Address };

/// A set as the plan wants it declared.
struct WantedSet {
  std::string name;
  SetKind kind = SetKind::Sequence;
  int ip_version = 0;
  std::uint64_t size = 0;
  std::uint64_t timeout = 0;
  /// Carry the elements over when the set is replaced.
  bool carry = false;
};

enum class SetState { Missing, Matches, Differs };

SetState state_of(const std::optional<LiveTable>& live, const WantedSet& want) {
  if (!live) return SetState::Missing;
  const auto found = live->sets.find(want.name);
  if (found == live->sets.end()) return SetState::Missing;
  const LiveSet& set = found->second;
  const bool flags_ok = std::all_of(set.flags.begin(), set.flags.end(), [](const std::string& f) {
    // The kernel marks a set that rules update from the packet path as
    // dynamic: that is no difference.
    return f == "timeout" || f == "dynamic";
  });
  bool matches = flags_ok && set.size == want.size && set.timeout == want.timeout;
  if (want.kind == SetKind::Sequence) {
    // A typeof tcp sequence set lists as an integer set.
    matches = matches && set.type == "integer" && set.gc_interval == 2 * want.timeout;
  } else {
    matches = matches && set.type == (want.ip_version == 4 ? "ipv4_addr" : "ipv6_addr");
  }
  return matches ? SetState::Matches : SetState::Differs;
}

std::string add_set_command(const WantedSet& set) {
  return set.kind == SetKind::Sequence
             ? add_sequence_set_command(set.name, set.size, set.timeout, 2 * set.timeout)
             : add_address_set_command(set.name, set.ip_version, set.size, set.timeout);
}

std::vector<WantedSet> wanted_sets(const PortProtection& port) {
  std::vector<WantedSet> sets{
      {valid_set_name(port.port), SetKind::Sequence, 0, port.set_size, port.set_timeout, false},
      {invalidated_set_name(port.port), SetKind::Sequence, 0, port.set_size, port.set_timeout,
       true},
  };
  if (port.guess.per_second > 0) {
    for (int version : {4, 6}) {
      sets.push_back({banned_set_name(port.port, version), SetKind::Address, version,
                      kAddressSetSize, port.guess.ban_seconds, true});
      sets.push_back({guess_set_name(port.port, version), SetKind::Address, version,
                      kAddressSetSize, kGuessRateMemory, false});
    }
  }
  return sets;
}

/// Every set a port may own, wanted now or not.
std::vector<std::string> all_port_sets(std::uint16_t port) {
  return {valid_set_name(port),     invalidated_set_name(port), banned_set_name(port, 4),
          banned_set_name(port, 6), guess_set_name(port, 4),    guess_set_name(port, 6)};
}

bool has_set(const std::optional<LiveTable>& live, const std::string& name) {
  return live && live->sets.contains(name);
}

const LiveChain* chain_of(const std::optional<LiveTable>& live, const std::string& name) {
  if (!live) return nullptr;
  const auto found = live->chains.find(name);
  return found == live->chains.end() ? nullptr : &found->second;
}

std::vector<std::string> signatures(const LiveChain& chain) {
  std::vector<std::string> out;
  out.reserve(chain.rules.size());
  for (const LiveRule& rule : chain.rules) out.push_back(rule.signature);
  return out;
}

/// Elements to add to a set: the longest remaining time wins for a key that
/// comes twice, times are capped at the set's timeout, and no more than the
/// set can hold are kept (those with the most time left).
std::vector<std::pair<std::string, std::uint64_t>> fit_elements(
    std::map<std::string, std::uint64_t> by_key, std::uint64_t cap, std::uint64_t size) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [key, timeout] : by_key) {
    if (timeout == 0) continue;
    out.emplace_back(key, std::min(timeout, cap));
  }
  if (out.size() > size) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out.resize(size);
  }
  return out;
}

void merge(std::map<std::string, std::uint64_t>& into, std::string key, std::uint64_t timeout) {
  auto [it, inserted] = into.try_emplace(std::move(key), timeout);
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
  /// (adding what exists, setting the valid values it already holds).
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

void retire(const std::optional<LiveTable>& live, const RetiredPort& port,
            const std::map<std::uint16_t, std::vector<std::uint64_t>>& jumps, Writer& out) {
  const std::string chain_name = port_chain_name(port.port);
  const LiveChain* chain = chain_of(live, chain_name);
  const auto port_jumps = jumps.find(port.port);
  const bool has_jump = port_jumps != jumps.end() && !port_jumps->second.empty();
  if (port.how == Retirement::LeaveClosed) {
    const bool closed = chain != nullptr &&
                        signatures(*chain) == std::vector{closing_rule_signature(port.action)};
    if (!closed) {
      out.line(add_port_chain_command(port.port));
      if (chain != nullptr) out.line(flush_port_chain_command(port.port));
      out.line(closing_rule_command(port.port, port.action));
    }
    for (const std::string& set : all_port_sets(port.port)) {
      if (has_set(live, set)) out.line(delete_set_command(set));
    }
    if (!has_jump) out.line(add_jump_rule_command(port.port));
    return;
  }
  if (has_jump) {
    for (std::uint64_t handle : port_jumps->second) out.line(delete_jump_rule_command(handle));
  }
  if (chain != nullptr) out.line(delete_port_chain_command(port.port));
  for (const std::string& set : all_port_sets(port.port)) {
    if (has_set(live, set)) out.line(delete_set_command(set));
  }
}

void protect(const std::optional<LiveTable>& live, const PortProtection& port,
             const std::map<std::uint16_t, std::vector<std::uint64_t>>& jumps, Writer& out) {
  const std::string chain_name = port_chain_name(port.port);
  const LiveChain* chain = chain_of(live, chain_name);
  const std::vector<WantedSet> sets = wanted_sets(port);

  std::vector<SetState> states;
  bool any_differs = false;
  for (const WantedSet& set : sets) {
    states.push_back(state_of(live, set));
    any_differs = any_differs || states.back() == SetState::Differs;
  }
  const bool rules_ok =
      chain != nullptr && !any_differs &&
      signatures(*chain) == port_rule_signatures(port.port, port.action, port.guess);

  if (chain != nullptr) {
    out.idempotent(add_port_chain_command(port.port));
  } else {
    out.line(add_port_chain_command(port.port));
  }
  // The chain must stop referring to a set before the set can be replaced;
  // within the transaction nothing sees the chain empty.
  if (!rules_ok && chain != nullptr) out.line(flush_port_chain_command(port.port));

  for (const std::string& name : all_port_sets(port.port)) {
    const bool wanted = std::any_of(sets.begin(), sets.end(),
                                    [&](const WantedSet& s) { return s.name == name; });
    if (!wanted && has_set(live, name)) out.line(delete_set_command(name));
  }

  for (std::size_t i = 0; i < sets.size(); ++i) {
    const WantedSet& set = sets[i];
    std::map<std::string, std::uint64_t> elements;
    if (states[i] == SetState::Differs) {
      out.line(delete_set_command(set.name));
      if (set.carry) {
        for (const LiveElement& element : live->sets.at(set.name).elements) {
          // An element listed with 0 s left is still held for a fraction of
          // a second; holding it a second longer is the safe side.
          if (element.expires) merge(elements, element.key, std::max<std::uint64_t>(*element.expires, 1));
        }
      }
    }
    if (states[i] != SetState::Matches) out.line(add_set_command(set));

    if (set.name == valid_set_name(port.port)) {
      // Set anew in any case, so that every value has its exact remaining
      // time; that alone is no change when the set holds them all already.
      const bool holds_all =
          states[i] == SetState::Matches &&
          std::all_of(port.valid.begin(), port.valid.end(), [&](const TimedValue& v) {
            const auto& elements = live->sets.at(set.name).elements;
            return v.timeout == 0 ||
                   std::any_of(elements.begin(), elements.end(), [&](const LiveElement& e) {
                     return e.key == std::to_string(v.value);
                   });
          });
      const auto emit = [&](std::string text) {
        if (holds_all) {
          out.idempotent(std::move(text));
        } else {
          out.line(std::move(text));
        }
      };
      if (states[i] == SetState::Matches) emit(flush_set_command(set.name));
      // One line per value, as the main loop publishes them.
      for (const TimedValue& v : port.valid) {
        if (v.timeout > 0) emit(add_element_command(v.value, port.port, v.timeout));
      }
    } else if (set.name == invalidated_set_name(port.port)) {
      for (const TimedValue& v : port.used) merge(elements, std::to_string(v.value), v.timeout);
    }
    const auto fitted = fit_elements(std::move(elements), set.timeout, set.size);
    out.line(add_elements_command(set.name, fitted));
  }

  if (!rules_ok) {
    for (std::string& rule : port_rule_commands(port.port, port.action, port.guess)) {
      out.line(std::move(rule));
    }
  }
  const auto port_jumps = jumps.find(port.port);
  if (port_jumps == jumps.end() || port_jumps->second.empty()) {
    out.line(add_jump_rule_command(port.port));
  }
}

}  // namespace

Plan plan_protection(const std::optional<LiveTable>& live, const Protection& want) {
  Plan plan;
  // Jump rules of the base chain by port, in listing order.
  std::map<std::uint16_t, std::vector<std::uint64_t>> jumps;
  if (const LiveChain* input = chain_of(live, "input")) {
    for (const LiveRule& rule : input->rules) {
      const std::string_view sig = rule.signature;
      unsigned port = 0;
      if (sig.starts_with("jump ") && !sig.ends_with(" counted")) {
        const auto [ptr, ec] = std::from_chars(sig.data() + 5, sig.data() + sig.size(), port);
        if (ec == std::errc() && ptr == sig.data() + sig.size()) {
          jumps[static_cast<std::uint16_t>(port)].push_back(rule.handle);
          continue;
        }
      }
      plan.foreign_rules.push_back(
          std::string(sig.starts_with("other: ") ? sig.substr(7) : sig));
    }
  }

  Writer out;
  if (live) {
    out.idempotent(std::string(kAddTableCommand));
  } else {
    out.line(std::string(kAddTableCommand));
  }
  if (chain_of(live, "input") != nullptr) {
    out.idempotent(std::string(kAddBaseChainCommand));
  } else {
    out.line(std::string(kAddBaseChainCommand));
  }
  for (const RetiredPort& port : want.retired) retire(live, port, jumps, out);
  for (const PortProtection& port : want.ports) protect(live, port, jumps, out);
  plan.changes = out.changes();
  plan.commands = out.take();
  return plan;
}

std::vector<HeldValue> held_values(const LiveTable& live,
                                   const std::vector<std::uint16_t>& ports) {
  std::vector<HeldValue> held;
  for (std::uint16_t port : ports) {
    const auto found = live.sets.find(invalidated_set_name(port));
    if (found == live.sets.end()) continue;
    for (const LiveElement& element : found->second.elements) {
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
