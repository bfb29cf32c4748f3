// The nft command texts of the daemon's table `inet brimvale`.
//
// Pure functions: everything the firewall sends to libnftables is built here,
// so that the exact bytes can be checked without a kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::nft {

/// One knock value to publish.
struct Allowance {
  std::uint32_t seq = 0;
  std::uint16_t port = 0;
  std::uint64_t timeout = 0;
};

inline constexpr std::string_view kAddTableCommand = "add table inet brimvale";
inline constexpr std::string_view kDeleteTableCommand = "delete table inet brimvale";
inline constexpr std::string_view kAddBaseChainCommand =
    "add chain inet brimvale input { type filter hook input priority filter + 20; policy accept; }";
inline constexpr std::string_view kListInputChainCommand = "list chain inet brimvale input";

/// "reject" or "drop".
std::string_view action_word(bool reject);

/// valid_seq_{port}
std::string valid_set_name(std::uint16_t port);
/// invalidated_seq_{port}
std::string invalidated_set_name(std::uint16_t port);

/// add chain inet brimvale port_{port}
std::string add_port_chain_command(std::uint16_t port);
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
/// list set inet brimvale {name}
std::string list_set_command(std::string_view name);

/// The set declaration, preceded either by a blank alone (the set is
/// missing) or, when replace is set, by "delete set inet brimvale {name};"
/// so that deletion and addition go in one text.
std::string create_set_command(std::string_view name, std::uint64_t size, std::uint64_t timeout,
                               std::uint64_t gc_interval, bool replace);

/// add element inet brimvale valid_seq_{port} { {seq} timeout {timeout}s }
std::string add_element_command(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout);

/// One add element line per allowance with a non-zero timeout, separated by
/// line feeds; empty when there is none.
std::string add_elements_command(std::span<const Allowance> allowances);

/// Leaves the port chain with the single refusing rule, so that it no longer
/// refers to the sets. Begins with a line feed, ends in 8 blanks.
std::string closing_batch(std::uint16_t port, bool reject);

/// Rebuilds the port chain with its four rules. Begins with a line feed,
/// ends in 4 blanks.
std::string rule_batch(std::uint16_t port, bool reject);

}  // namespace brimvale::nft
