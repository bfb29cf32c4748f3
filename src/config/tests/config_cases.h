// What the configuration's tests share: readable failure output for the
// records, small builders of configurations and of their YAML, and the
// table of load cases, whose parts are in the load_cases_*.cc files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/load.h"
#include "support/temp_dir.h"

namespace brimvale {

// Readable failure output for the records.
void PrintTo(const PskPortConfig& psk, std::ostream* out);
void PrintTo(const PortConfig& port, std::ostream* out);
void PrintTo(const Config& config, std::ostream* out);

namespace config_tests {

using testing::TempDir;

PskPortConfig one(std::string psk);
PskPortConfig list(std::vector<std::string> psks);
/// A psk value with names, by position (nullopt: a key without a name).
PskPortConfig named(PskPortConfig psk, std::vector<std::optional<std::string>> names);
/// An exempt list as the reader stores it: in the written order, host bits
/// cleared.
std::vector<AddressPrefix> exempt(std::initializer_list<std::string_view> texts);
/// count ports, 1 to count, each taking everything from `global`.
std::string many_ports_yaml(std::size_t count);
/// One port with count PSKs k0, k1, ...
std::string many_psks_yaml(std::size_t count);
/// Ports 1 to count taking everything from `global`, whose psk is the list
/// "{prefix}-0", "{prefix}-1", ... of psks keys (testing::ports_config_with_keys).
Config global_keys_config(std::size_t count, std::size_t psks, std::string_view prefix);
/// What testing::shared_team_config(1, ports, keys) loads to.
Config shared_team(std::size_t ports, std::size_t keys);
Config many_ports_config(std::size_t count);
/// A settle of loading that a test waits out quickly.
inline const SettleTiming kShortSettle{.pause = std::chrono::milliseconds(30),
                                       .limit = std::chrono::milliseconds(1000)};

/// Writes yaml as config.yaml in dir and loads it.
std::expected<Config, Error> load_text(const TempDir& dir, std::string_view yaml);

enum class Outcome { Loads, ParseError, ValidationError };

struct LoadCase {
  const char* name;
  std::string yaml;
  Outcome outcome;
  std::string message;  // the error's source text, when it fails
  Config expected{};    // the loaded configuration, when it loads
};

inline void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

// Every PSK in these files is or contains SECRET: no error text may show it.
/// The root, `ports`, `global` and the settings read like `period`.
const std::vector<LoadCase>& record_load_cases();
/// `psk`, its names and the shipped placeholders.
const std::vector<LoadCase>& psk_load_cases();
/// `guess_exempt`, documents and text.
const std::vector<LoadCase>& value_load_cases();
/// Validation and what a document may expand to.
const std::vector<LoadCase>& validation_load_cases();

}  // namespace config_tests
}  // namespace brimvale
