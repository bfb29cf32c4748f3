// The nft command texts of the daemon's table `inet brimvale`.
//
// Pure functions: everything the firewall sends to libnftables is built here,
// so that the exact bytes can be checked without a kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/ruleset.h"

namespace brimvale::nft {

inline constexpr std::string_view kAddTableCommand = "add table inet brimvale";
inline constexpr std::string_view kDeleteTableCommand = "delete table inet brimvale";
inline constexpr std::string_view kListTableCommand = "list table inet brimvale";
inline constexpr std::string_view kAddBaseChainCommand =
    "add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }";

/// add chain inet brimvale port_{port}
std::string add_port_chain_command(std::uint16_t port);
/// flush chain inet brimvale port_{port}
std::string flush_port_chain_command(std::uint16_t port);
/// delete chain inet brimvale port_{port}
std::string delete_port_chain_command(std::uint16_t port);
/// add rule inet brimvale input tcp dport {port} jump port_{port}
std::string add_jump_rule_command(std::uint16_t port);
/// delete rule inet brimvale input handle {handle}
std::string delete_jump_rule_command(std::uint64_t handle);

/// flush set inet brimvale {name}
std::string flush_set_command(std::string_view name);
/// delete set inet brimvale {name}
std::string delete_set_command(std::string_view name);

/// add set inet brimvale {name} { typeof tcp sequence; size {size}; timeout {timeout}s; gc-interval {gc}s; }
std::string add_sequence_set_command(std::string_view name, std::uint64_t size,
                                     std::uint64_t timeout, std::uint64_t gc_interval);

/// The address sets of the guess limit: type ipv4_addr or ipv6_addr,
/// updated from the packet path.
std::string add_address_set_command(std::string_view name, int ip_version, std::uint64_t size,
                                    std::uint64_t timeout);

/// add element inet brimvale {set} { {key} timeout {t}s, ... }; keys whose
/// time is up are left out; empty when none is left.
std::string add_elements_command(std::string_view set,
                                 std::span<const std::pair<std::string, std::uint64_t>> elements);

/// add element inet brimvale valid_seq_{port} { {seq} timeout {timeout}s }
std::string add_element_command(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout);

/// One add element line per allowance with a non-zero timeout, separated by
/// line feeds; empty when there is none.
std::string add_elements_command(std::span<const Allowance> allowances);

/// The rules of a protected port's chain, each as "add rule ..." text, in
/// chain order: established connections, banned sources (with a guess
/// limit), used values, valid values, the guess limit's ban, the rest.
std::vector<std::string> port_rule_commands(std::uint16_t port, Action action,
                                            const GuessLimit& guess);

/// add rule inet brimvale port_{port} {action}: the single rule of a closed
/// port, which refuses established connections too.
std::string closing_rule_command(std::uint16_t port, Action action);

}  // namespace brimvale::nft
