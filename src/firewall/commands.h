// The nft command texts of the daemon's table (kTable) that stand on
// their own: the table, element additions and the names of the objects.
// The layout of the table (its sets, chains and rules) is data, in layout.h.
//
// Pure functions: everything the firewall sends to libnftables is built from
// here and from layout.h, so that the exact bytes can be checked without a
// kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/names.h"
#include "firewall/ruleset.h"

namespace brimvale::nft {

namespace detail {
inline constexpr std::string_view kAddTable = "add table ";
inline constexpr std::string_view kDeleteTable = "delete table ";
inline constexpr std::string_view kListTable = "list table ";
}  // namespace detail

inline constexpr std::string_view kAddTableCommand =
    detail::Joined<detail::kAddTable, kTable>::value;
inline constexpr std::string_view kDeleteTableCommand =
    detail::Joined<detail::kDeleteTable, kTable>::value;
inline constexpr std::string_view kListTableCommand =
    detail::Joined<detail::kListTable, kTable>::value;
/// The structure of every table without any set's elements: what a repair
/// reads, whatever a flood has put into the guess limit's sets.
inline constexpr std::string_view kListStructureCommand = "list ruleset";

/// "{command} {table} {name}", with " { {body} }" when there is a
/// body: every command on one object of the table ("flush chain", "add set"
/// with its declaration, "delete element" with its keys).
std::string object_command(std::string_view command, std::string_view name,
                           std::string_view body = {});

/// add rule {table} {chain} {rule}
std::string add_rule_command(std::string_view chain, std::string_view rule);

/// list set {table} {name} (a map lists with "list map").
std::string list_set_command(std::string_view name, bool map = false);

/// add element {table} {set} { {key} timeout {t}s, ... }; keys whose
/// time is up are left out; empty when none is left.
std::string add_elements_command(std::string_view set,
                                 std::span<const std::pair<std::string, std::uint64_t>> elements);

/// delete element {table} {set} { {key}, ... }, each key in nft's words
/// ("22 . 192.0.2.7"); empty when there is none.
std::string delete_elements_command(std::string_view set, std::span<const std::string> keys);

/// A knock value's key in the shared valid and used sets, in nft's words:
/// "{value} . {port}".
std::string value_key(std::uint32_t value, std::uint16_t port);
/// The value and port of a key value_key wrote; nullopt for any other text.
struct KeyedValue {
  std::uint32_t value = 0;
  std::uint16_t port = 0;
  friend bool operator==(const KeyedValue&, const KeyedValue&) = default;
};
std::optional<KeyedValue> parse_value_key(std::string_view key);

/// add element {table} valid_seq { {seq} . {port} timeout {t}s, ... }: every
/// allowance with a non-zero timeout, of every port, in one command; empty
/// when there is none.
std::string add_elements_command(std::span<const Allowance> allowances);

}  // namespace brimvale::nft
