#include "firewall/commands.h"

#include <fmt/format.h>

namespace brimvale::nft {

std::string_view action_word(Action action) {
  return action == Action::Reject ? "reject" : "drop";
}

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::string valid_set_name(std::uint16_t port) { return fmt::format("valid_seq_{}", port); }

std::string invalidated_set_name(std::uint16_t port) {
  return fmt::format("invalidated_seq_{}", port);
}

std::string banned_set_name(std::uint16_t port, int ip_version) {
  return fmt::format("banned{}_{}", ip_version, port);
}

std::string guess_set_name(std::uint16_t port, int ip_version) {
  return fmt::format("guess{}_{}", ip_version, port);
}

std::string add_port_chain_command(std::uint16_t port) {
  return fmt::format("add chain inet brimvale port_{}", port);
}

std::string flush_port_chain_command(std::uint16_t port) {
  return fmt::format("flush chain inet brimvale port_{}", port);
}

std::string delete_port_chain_command(std::uint16_t port) {
  return fmt::format("delete chain inet brimvale port_{}", port);
}

std::string add_jump_rule_command(std::uint16_t port) {
  return fmt::format("add rule inet brimvale input tcp dport {0} jump port_{0}", port);
}

std::string delete_jump_rule_command(std::uint64_t handle) {
  return fmt::format("delete rule inet brimvale input handle {}", handle);
}

std::string flush_set_command(std::string_view name) {
  return fmt::format("flush set inet brimvale {}", name);
}

std::string delete_set_command(std::string_view name) {
  return fmt::format("delete set inet brimvale {}", name);
}

std::string add_sequence_set_command(std::string_view name, std::uint64_t size,
                                     std::uint64_t timeout, std::uint64_t gc_interval) {
  return fmt::format(
      "add set inet brimvale {} {{ typeof tcp sequence; size {}; timeout {}s; gc-interval {}s; }}",
      name, size, timeout, gc_interval);
}

std::string add_address_set_command(std::string_view name, int ip_version, std::uint64_t size,
                                    std::uint64_t timeout) {
  return fmt::format(
      "add set inet brimvale {} {{ type {}; size {}; flags dynamic,timeout; timeout {}s; }}", name,
      ip_version == 4 ? "ipv4_addr" : "ipv6_addr", size, timeout);
}

std::string add_elements_command(std::string_view set,
                                 std::span<const std::pair<std::string, std::uint64_t>> elements) {
  std::string items;
  for (const auto& [key, timeout] : elements) {
    if (timeout == 0) continue;
    if (!items.empty()) items += ", ";
    items += fmt::format("{} timeout {}s", key, timeout);
  }
  if (items.empty()) return {};
  return fmt::format("add element inet brimvale {} {{ {} }}", set, items);
}

std::string add_element_command(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) {
  return fmt::format("add element inet brimvale valid_seq_{} {{ {} timeout {}s }}", port, seq,
                     timeout);
}

std::string add_elements_command(std::span<const Allowance> allowances) {
  std::string text;
  for (const Allowance& a : allowances) {
    // A value whose time is already up is not published.
    if (a.timeout == 0) continue;
    if (!text.empty()) text += '\n';
    text += add_element_command(a.seq, a.port, a.timeout);
  }
  return text;
}

namespace {

// An IPv6 source counts by its /64: one host usually holds a whole /64.
constexpr std::string_view kIpv6Prefix = "ip6 saddr & ffff:ffff:ffff:ffff::";

}  // namespace

std::vector<std::string> port_rule_commands(std::uint16_t port, Action action,
                                            const GuessLimit& guess) {
  const std::string_view act = action_word(action);
  std::vector<std::string> rules;
  rules.push_back(fmt::format("add rule inet brimvale port_{} ct state established accept", port));
  if (guess.per_second > 0) {
    // A banned source is refused before its value is even looked at.
    rules.push_back(
        fmt::format("add rule inet brimvale port_{0} ip saddr @banned4_{0} counter {1}", port, act));
    rules.push_back(fmt::format("add rule inet brimvale port_{0} {1} @banned6_{0} counter {2}", port,
                                kIpv6Prefix, act));
  }
  // The counters of these rules are what `status` reports: replays
  // refused, knocks accepted and (below) unknocked attempts refused.
  rules.push_back(fmt::format(
      "add rule inet brimvale port_{0} tcp sequence @invalidated_seq_{0} counter {1}", port, act));
  rules.push_back(fmt::format(
      "add rule inet brimvale port_{0} tcp sequence @valid_seq_{0} add @invalidated_seq_{0} "
      "{{ tcp sequence }} counter accept",
      port));
  if (guess.per_second > 0) {
    // Every attempt that gets this far is refused below; a source that
    // keeps trying faster than the limit is banned for a while.
    const std::string limit =
        fmt::format("limit rate over {}/second burst {} packets", guess.per_second,
                    2 * guess.per_second);
    rules.push_back(fmt::format(
        "add rule inet brimvale port_{0} update @guess4_{0} {{ ip saddr {1} }} "
        "add @banned4_{0} {{ ip saddr }}",
        port, limit));
    rules.push_back(fmt::format(
        "add rule inet brimvale port_{0} update @guess6_{0} {{ {1} {2} }} add @banned6_{0} {{ {1} }}",
        port, kIpv6Prefix, limit));
  }
  rules.push_back(fmt::format("add rule inet brimvale port_{} counter {}", port, act));
  return rules;
}

std::string closing_rule_command(std::uint16_t port, Action action) {
  return fmt::format("add rule inet brimvale port_{} {}", port, action_word(action));
}

}  // namespace brimvale::nft
