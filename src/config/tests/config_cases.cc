/*
 * Test helpers for the configuration cases: printers for PskPortConfig, PortConfig and Config that
 * show keys and absent values, plus builders of expected records and matching YAML texts with many
 * ports or keys. load_text writes YAML into a temporary directory and loads it through
 * load_config.
 */
#include "config_cases.h"
#include "config/load.h"

#include <fmt/format.h>

#include <utility>

#include "support/config_text.h"

namespace brimvale {

// Readable failure output for the records.
void PrintTo(const PskPortConfig& psk, std::ostream* out) {
  // A single key prints quoted; a list prints each key quoted and followed by a comma, the last
  // included.
  if (const auto* single = std::get_if<Secret>(&psk.value)) {
    *out << '"' << single->view() << '"';
  } else {
    *out << '[';
    for (const auto& each : std::get<std::vector<Secret>>(psk.value)) *out << '"' << each.view() << "\",";
    *out << ']';
  }
  // Names are shown only when the record has any, through key_names.
  if (!psk.names.empty()) {
    *out << " named [" << fmt::format("{}", fmt::join(psk.key_names(), ",")) << ']';
  }
}

void PrintTo(const PortConfig& port, std::ostream* out) {
  *out << "{psk: ";
  // '-' marks an absent optional here and in every field below.
  if (port.psk) PrintTo(*port.psk, out); else *out << '-';
  *out << ", period: " << (port.period ? std::to_string(*port.period) : "-");
  *out << ", tolerance: " << (port.tolerance ? std::to_string(*port.tolerance) : "-");
  *out << ", reject: " << (port.reject ? (*port.reject ? "true" : "false") : "-");
  *out << ", guess_limit: " << (port.guess_limit ? std::to_string(*port.guess_limit) : "-");
  *out << ", guess_ban: " << (port.guess_ban ? std::to_string(*port.guess_ban) : "-");
  *out << ", guess_exempt: ";
  if (port.guess_exempt) {
    *out << '[';
    for (const AddressPrefix& prefix : *port.guess_exempt) *out << prefix.text() << ',';
    *out << ']';
  } else {
    *out << '-';
  }
  *out << '}';
}

void PrintTo(const Config& config, std::ostream* out) {
  *out << "{ports: {";
  // Ports print in the iteration order of config.ports.
  for (const auto& [number, port] : config.ports) {
    *out << number << ": ";
    PrintTo(port, out);
    *out << ", ";
  }
  *out << "}, global: ";
  if (config.global) PrintTo(*config.global, out); else *out << '-';
  *out << ", leave_policy: "
       << (config.leave_policy ? (*config.leave_policy ? "true" : "false") : "-")
       << ", status_group: " << config.status_group.value_or("-")
       << ", log_group: " << (config.log_group ? std::to_string(*config.log_group) : "-") << '}';
}

namespace config_tests {

PskPortConfig one(std::string psk) { return PskPortConfig{std::move(psk)}; }
PskPortConfig list(std::vector<std::string> psks) { return PskPortConfig{std::move(psks)}; }
/// A psk value with names, by position (nullopt: a key without a name).
PskPortConfig named(PskPortConfig psk, std::vector<std::optional<std::string>> names) {
  // The given names replace any the record held, position by position.
  psk.names = std::move(names);
  return psk;
}

/// An exempt list as the reader stores it: in the written order, host bits
/// cleared.
std::vector<AddressPrefix> exempt(std::initializer_list<std::string_view> texts) {
  std::vector<AddressPrefix> out;
  // value() throws when a text does not parse, so a mistyped prefix fails the test at once.
  for (std::string_view text : texts) out.push_back(AddressPrefix::parse(text).value());
  return out;
}

/// count ports, 1 to count, each taking everything from `global`.
std::string many_ports_yaml(std::size_t count) {
  std::string yaml = "global: {psk: SECRET}\nports:\n";
  // A count of 2 gives "global: {psk: SECRET}\nports:\n  1: {}\n  2: {}\n".
  for (std::size_t port = 1; port <= count; ++port) yaml += fmt::format("  {}: {{}}\n", port);
  return yaml;
}

/// One port with count PSKs k0, k1, ...
std::string many_psks_yaml(std::size_t count) {
  std::string yaml = "ports:\n  22:\n    psk: [";
  // A count of 3 gives "psk: [k0,k1,k2]"; the comma is left out only before the first key.
  for (std::size_t i = 0; i < count; ++i) yaml += fmt::format("{}k{}", i == 0 ? "" : ",", i);
  return yaml + "]\n";
}

/// Ports 1 to count taking everything from `global`, whose psk is the list
/// "{prefix}-0", "{prefix}-1", ... of psks keys (testing::ports_config_with_keys).
Config global_keys_config(std::size_t count, std::size_t psks, std::string_view prefix) {
  std::vector<std::string> keys;
  // A prefix "t" with psks 2 gives the keys "t-0" and "t-1".
  for (std::size_t i = 0; i < psks; ++i) keys.push_back(fmt::format("{}-{}", prefix, i));
  Config config{.global = PortConfig{.psk = PskPortConfig(keys)}};
  for (std::size_t port = 1; port <= count; ++port) {
    // An empty PortConfig leaves every setting to `global`.
    config.ports.emplace(static_cast<std::uint16_t>(port), PortConfig{});
  }
  return config;
}

/// What testing::shared_team_config(1, ports, keys) loads to.
Config shared_team(std::size_t ports, std::size_t keys) {
  std::vector<std::string> psks;
  std::vector<std::optional<std::string>> names;
  for (std::size_t i = 0; i < keys; ++i) {
    // Key i is 64 copies of the letter 'a' + i % 26, so keys 0 and 26 have the same text; names
    // run "key-0", "key-1", and so on.
    psks.push_back(std::string(64, static_cast<char>('a' + i % 26)));
    names.push_back(fmt::format("key-{}", i));
  }
  Config config;
  for (std::size_t port = 1; port <= ports; ++port) {
    config.ports.emplace(static_cast<std::uint16_t>(port),
                         PortConfig{.psk = named(PskPortConfig(psks), names), .guess_ban = 600});
  }
  return config;
}

Config many_ports_config(std::size_t count) {
  // The record many_ports_yaml(count) is expected to load to.
  Config config{.global = PortConfig{.psk = one("SECRET")}};
  for (std::size_t port = 1; port <= count; ++port) {
    config.ports.emplace(static_cast<std::uint16_t>(port), PortConfig{});
  }
  return config;
}


std::expected<Config, Error> load_text(const TempDir& dir, std::string_view yaml) {
  // The text is written as config.yaml inside dir, and that file's path is loaded.
  return load_config(dir.write("config.yaml", yaml));
}

}  // namespace config_tests
}  // namespace brimvale
