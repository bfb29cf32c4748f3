// Configuration files generated for the tests: many ports at once, and the
// files whose point is their exact text (aliases, sizes, comments).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/config_builder.h"

namespace brimvale::testing {

/// A configuration of count ports from first on, each taking everything
/// from `global`, whose only setting is psk.
inline std::string ports_config(std::uint16_t first, std::size_t count, std::string_view psk) {
  YamlConfig config;
  config.global(YamlPort().psk(psk));
  for (std::size_t i = 0; i < count; ++i) config.port(static_cast<std::uint16_t>(first + i));
  return config.text();
}

/// count ports from first on, each taking everything from `global`, whose
/// psk is a list of psks keys "{prefix}-0", "{prefix}-1", ...
inline std::string ports_config_with_keys(std::uint16_t first, std::size_t count,
                                          std::size_t psks, std::string_view prefix) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < psks; ++i) keys.push_back(fmt::format("{}-{}", prefix, i));
  YamlConfig config;
  config.global(YamlPort().psks(keys));
  for (std::size_t i = 0; i < count; ++i) config.port(static_cast<std::uint16_t>(first + i));
  return config.text();
}

/// An alias-amplified file: a string of string_bytes 'x's, a list that names
/// it list_length times, and ports 1 to ports whose psk is that list. A few
/// hundred kilobytes on disk that a reader copying every alias's value would
/// make into gigabytes.
inline std::string alias_bomb_config(std::size_t string_bytes, std::size_t list_length,
                                     std::size_t ports) {
  std::string yaml = fmt::format("b: &b \"{}\"\nl: &l [", std::string(string_bytes, 'x'));
  for (std::size_t i = 0; i < list_length; ++i) yaml += i == 0 ? "*b" : ",*b";
  yaml += "]\nports:\n";
  for (std::size_t port = 1; port <= ports; ++port) {
    yaml += fmt::format("  {}: {{psk: *l}}\n", port);
  }
  return yaml;
}

/// Nested aliases: a list of ten scalars, then levels lists of ten aliases
/// of the list before: 10^(levels + 1) scalars expanded, from a file of a
/// few hundred bytes.
inline std::string nested_alias_config(std::size_t levels) {
  std::string yaml = "ports: {}\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (std::size_t level = 1; level <= levels; ++level) {
    yaml += fmt::format("a{}: &a{} [", level, level);
    for (int i = 0; i < 10; ++i) yaml += fmt::format("{}*a{}", i == 0 ? "" : ", ", level - 1);
    yaml += "]\n";
  }
  return yaml;
}

/// A file with no ports that expands through aliases to exactly nodes nodes
/// (at least 2008): a list of 999 scalars, a list of aliases of it and a
/// list of the scalars left over, last in the file.
inline std::string expanded_nodes_config(std::uint64_t nodes) {
  // ports {} (3 nodes), a and its list (1 + 1000), b and its list (2), c
  // and its list (2) before the aliases and the scalars left over.
  const std::uint64_t aliases = (nodes - 1008) / 1000;
  const std::uint64_t rest = nodes - 1008 - aliases * 1000;
  std::string yaml = "ports: {}\na: &a [0";
  for (int i = 1; i < 999; ++i) yaml += ",0";
  yaml += "]\nb: [";
  for (std::uint64_t i = 0; i < aliases; ++i) yaml += i == 0 ? "*a" : ",*a";
  yaml += "]\nc: [";
  for (std::uint64_t i = 0; i < rest; ++i) yaml += i == 0 ? "0" : ",0";
  return yaml + "]\n";
}

/// A file with no ports whose keys and strings expand through aliases to
/// exactly bytes bytes (at least 16,711,688): a string of 64 KiB, a list of
/// 254 aliases of it and a last string of what is left.
inline std::string expanded_bytes_config(std::uint64_t bytes) {
  constexpr std::uint64_t kString = 65536;
  constexpr std::uint64_t kAliases = 254;
  // The keys ports, s, t and u: 8 bytes.
  const std::uint64_t rest = bytes - 8 - (kAliases + 1) * kString;
  std::string yaml = fmt::format("ports: {{}}\ns: &s \"{}\"\nt: [", std::string(kString, 's'));
  for (std::uint64_t i = 0; i < kAliases; ++i) yaml += i == 0 ? "*s" : ",*s";
  return yaml + fmt::format("]\nu: \"{}\"\n", std::string(rest, 'u'));
}

/// A file with no ports and no aliases that holds a flow mapping of entries
/// keys "a" without values: two nodes for every two bytes, the most nodes
/// YAML writes in a given length.
inline std::string empty_values_config(std::size_t entries) {
  std::string yaml = "x: {";
  for (std::size_t i = 0; i < entries; ++i) yaml += i == 0 ? "a" : ",a";
  return yaml + "}\nports: {}\n";
}

/// The largest configuration a site might really write: ports ports from
/// first on, each with a comment and the same team of keys named key-0,
/// key-1, ..., each key 64 characters long, through an alias.
inline std::string shared_team_config(std::uint16_t first, std::size_t ports, std::size_t keys) {
  std::string yaml = "# The team's keys, shared by every port.\nteam: &team\n";
  for (std::size_t i = 0; i < keys; ++i) {
    yaml += fmt::format("  - {{name: key-{}, key: \"{}\"}}\n", i,
                        std::string(64, static_cast<char>('a' + i % 26)));
  }
  yaml += "ports:\n";
  for (std::size_t i = 0; i < ports; ++i) {
    yaml += fmt::format("  # service {}\n  {}: {{psk: *team, guess_ban: 600}}\n", i, first + i);
  }
  return yaml;
}

}  // namespace brimvale::testing
