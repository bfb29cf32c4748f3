// Loading, validation, resolution and equality of the configuration file,
// driven by tables of small YAML files.
#include "config/config.h"
#include "config/load.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/warnings.h"

#include "support/config_text.h"
#include "support/temp_dir.h"

namespace brimvale {

// Readable failure output for the records.
void PrintTo(const PskPortConfig& psk, std::ostream* out) {
  // A single PSK prints as one quoted string. Any other value is taken to be the list form, and
  // each element prints quoted with a trailing comma, so an empty list prints as [] and [b, a]
  // prints as ["b","a",]. std::get throws bad_variant_access if the value holds neither
  // alternative.
  if (const auto* single = std::get_if<Secret>(&psk.value)) {
    *out << '"' << single->view() << '"';
  } else {
    *out << '[';
    for (const auto& each : std::get<std::vector<Secret>>(psk.value)) *out << '"' << each.view() << "\",";
    *out << ']';
  }
  // Names print only when the record carries some, through key_names(). A record built with
  // named() and one without names therefore look different in a failed comparison, as the
  // named-key load cases need.
  if (!psk.names.empty()) {
    *out << " named [" << fmt::format("{}", fmt::join(psk.key_names(), ",")) << ']';
  }
}

// Each optional field prints '-' when it is unset, so an absent field and a field holding a
// default value can be told apart in a failed EXPECT_EQ. The equality cases rely on that
// distinction, for example an unset period against period: 30. Booleans print as true or false,
// not as 1 or 0.
void PrintTo(const PortConfig& port, std::ostream* out) {
  *out << "{psk: ";
  // psk is optional, so it is dereferenced only after the check. An unset psk prints '-', while an
  // empty list prints [], which keeps "no psk" and "psk: []" apart.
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

// Ports print in the map's iteration order, each followed by ", ". The global entry, the leave
// policy and the two groups follow, with '-' for anything unset, so an empty Config prints {ports:
// {}, global: -, ...}.
void PrintTo(const Config& config, std::ostream* out) {
  *out << "{ports: {";
  // The structured binding takes each port number and its record from the ports map. The record
  // goes through the PortConfig overload above, so the field layout is the same for ports and for
  // global.
  for (const auto& [number, port] : config.ports) {
    *out << number << ": ";
    PrintTo(port, out);
    *out << ", ";
  }
  *out << "}, global: ";
  // global is optional and is dereferenced only when present. This matters because "global:" with
  // no value loads as unset, while "global: {}" loads as an empty record
  // (null_global_same_as_absent against empty_global_written_out).
  if (config.global) PrintTo(*config.global, out); else *out << '-';
  *out << ", leave_policy: "
       << (config.leave_policy ? (*config.leave_policy ? "true" : "false") : "-")
       << ", status_group: " << config.status_group.value_or("-")
       << ", log_group: " << (config.log_group ? std::to_string(*config.log_group) : "-") << '}';
}

namespace {

// one() builds the single-string form of a psk value and list() builds the list form. They are
// distinct values: psk: a and psk: [a] load unequal (single_psk_versus_list_of_it), so expected
// records must use the form the YAML writes.
PskPortConfig one(std::string psk) { return PskPortConfig{std::move(psk)}; }
PskPortConfig list(std::vector<std::string> psks) { return PskPortConfig{std::move(psks)}; }
/// A psk value with names, by position (nullopt: a key without a name).
PskPortConfig named(PskPortConfig psk, std::vector<std::optional<std::string>> names) {
  // The names replace any earlier ones and pair with the keys by position: names[i] belongs to key
  // i. A nullopt entry marks a key written as a bare string in a list that also holds {name, key}
  // entries, as in named_keys_mixed_in_list.
  psk.names = std::move(names);
  return psk;
}

/// An exempt list as the reader stores it: in the written order, host bits
/// cleared.
std::vector<AddressPrefix> exempt(std::initializer_list<std::string_view> texts) {
  std::vector<AddressPrefix> out;
  for (std::string_view text : texts) out.push_back(AddressPrefix::parse(text).value());
  return out;
}

/// count ports, 1 to count, each taking everything from `global`.
std::string many_ports_yaml(std::size_t count) {
  // The global PSK covers every port, so ports written as {} pass the missing-psk rule and only
  // the port-count rule can refuse the file. For count 2 the text is "global: {psk:
  // SECRET}\nports:\n  1: {}\n  2: {}\n".
  std::string yaml = "global: {psk: SECRET}\nports:\n";
  // The doubled braces are fmt's escape for a literal "{}", so each line reads "  N: {}". The same
  // text is compared against many_ports_config(count) in port_limit_reached.
  for (std::size_t port = 1; port <= count; ++port) yaml += fmt::format("  {}: {{}}\n", port);
  return yaml;
}

/// One port with count PSKs k0, k1, ...
std::string many_psks_yaml(std::size_t count) {
  // For count 3 the text is "ports:\n  22:\n    psk: [k0,k1,k2]\n". It ends with a newline after
  // the list, so a caller can append further keys of port 22 at the same four-space indent, as
  // one_port_with_a_long_tolerance does with period and tolerance.
  std::string yaml = "ports:\n  22:\n    psk: [";
  // Only the first key goes without a leading comma, so the flow list never starts or ends with an
  // empty entry. For count 0 the psk is the empty list [].
  for (std::size_t i = 0; i < count; ++i) yaml += fmt::format("{}k{}", i == 0 ? "" : ",", i);
  return yaml + "]\n";
}

/// Ports 1 to count taking everything from `global`, whose psk is the list
/// "{prefix}-0", "{prefix}-1", ... of psks keys (testing::ports_config_with_keys).
Config global_keys_config(std::size_t count, std::size_t psks, std::string_view prefix) {
  // The keys are named "{prefix}-0" up to "{prefix}-{psks-1}". With prefix SECRET and 25 keys they
  // run from SECRET-0 to SECRET-24, and every port shares this one global list.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < psks; ++i) keys.push_back(fmt::format("{}-{}", prefix, i));
  // The PskPortConfig(keys) constructor yields the list form even when psks is 1. The expected
  // record therefore matches a YAML list of one key, never a bare string.
  Config config{.global = PortConfig{.psk = PskPortConfig(keys)}};
  // Every port gets an empty PortConfig and takes all of its settings from global. count must stay
  // within 65535: past that, the cast below wraps, and emplace ignores a number already in the
  // map.
  for (std::size_t port = 1; port <= count; ++port) {
    // emplace leaves an existing entry untouched. Each port number from the loop is new, so the
    // map ends with exactly count entries, numbered 1 to count.
    config.ports.emplace(static_cast<std::uint16_t>(port), PortConfig{});
  }
  return config;
}

/// What testing::shared_team_config(1, ports, keys) loads to.
Config shared_team(std::size_t ports, std::size_t keys) {
  std::vector<std::string> psks;
  std::vector<std::optional<std::string>> names;
  for (std::size_t i = 0; i < keys; ++i) {
    // Key i is 64 copies of one letter: 'a' for key 0, 'b' for key 1, and so on. After 26 keys the
    // letters repeat, so key 26 has the same text as key 0. Its name is key-i, so names stay
    // unique while texts may not.
    psks.push_back(std::string(64, static_cast<char>('a' + i % 26)));
    names.push_back(fmt::format("key-{}", i));
  }
  Config config;
  // Every port gets the same named list and a guess_ban of 600; everything else is unset.
  // largest_real_configuration compares this record with what testing::shared_team_config(1,
  // kMaxPorts, 5) loads to.
  for (std::size_t port = 1; port <= ports; ++port) {
    config.ports.emplace(static_cast<std::uint16_t>(port),
                         PortConfig{.psk = named(PskPortConfig(psks), names), .guess_ban = 600});
  }
  return config;
}

Config many_ports_config(std::size_t count) {
  // The global psk is the single-string form because many_ports_yaml writes psk: SECRET rather
  // than a list. The two helpers must change together, or port_limit_reached compares a string
  // against a list and fails.
  Config config{.global = PortConfig{.psk = one("SECRET")}};
  for (std::size_t port = 1; port <= count; ++port) {
    config.ports.emplace(static_cast<std::uint16_t>(port), PortConfig{});
  }
  return config;
}

using testing::TempDir;

std::expected<Config, Error> load_text(const TempDir& dir, std::string_view yaml) {
  // Each call writes config.yaml in the same directory again, replacing whatever an earlier call
  // left there, then loads it through its path. Errors therefore carry the temporary directory's
  // path exactly as load_config reports it.
  return load_config(dir.write("config.yaml", yaml));
}

// ---------------------------------------------------------------------------
// Loading: every message of the reader and of validation, and what loads.

enum class Outcome { Loads, ParseError, ValidationError };

// One row of the load table. message is compared with the error's source text only, without the
// "Unable to ... at '<path>': " prefix that the test adds itself. expected is read only when
// outcome is Loads.
struct LoadCase {
  const char* name;
  // The YAML is a std::string rather than a literal so that rows can be built at start-up from
  // helpers such as many_ports_yaml or testing::alias_bomb_config.
  std::string yaml;
  Outcome outcome;
  std::string message;  // the error's source text, when it fails
  Config expected{};    // the loaded configuration, when it loads
};

// Printing only the name keeps gtest from dumping the whole YAML, which can run to megabytes for
// the expansion cases, together with the expected Config whenever a parameterised case fails.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

// Every PSK in these files is or contains SECRET: no error text may show it.
const LoadCase kLoadCases[] = {
    // The root and `ports`.
    {"missing_ports", "global:\n  psk: SECRET\n", Outcome::ParseError,
     "missing field `ports` at line 1 column 1"},
    {"port_entries_at_root", "22:\n  psk: SECRET\n80: {}\n", Outcome::ParseError,
     "missing field `ports` at line 1 column 1"},
    {"root_is_string", "SECRET\n", Outcome::ParseError,
     "invalid type: string, expected struct Config at line 1 column 1"},
    {"root_is_integer", "5\n", Outcome::ParseError,
     "invalid type: integer, expected struct Config at line 1 column 1"},
    {"root_is_null_document", "---\n", Outcome::ParseError,
     "invalid type: unit value, expected struct Config at line 1 column 4"},
    {"ports_without_value", "ports:\nleave_policy: true\n", Outcome::ParseError,
     "ports: invalid type: unit value, expected a map at line 1 column 7"},
    {"ports_null_after_comment", "ports: # none yet\n\nglobal: ~\n", Outcome::ParseError,
     "ports: invalid type: unit value, expected a map at line 1 column 7"},
    {"ports_is_sequence", "ports: [22, 80]\n", Outcome::ParseError,
     "ports: invalid type: sequence, expected a map at line 1 column 8"},
    {"ports_is_string", "ports: SECRET\n", Outcome::ParseError,
     "ports: invalid type: string, expected a map at line 1 column 8"},
    {"ports_empty_mapping", "ports: {}\n", Outcome::Loads, "", Config{}},

    // Keys of `ports`.
    {"port_key_quoted", "ports:\n  \"22\": {psk: SECRET}\n", Outcome::ParseError,
     "ports: invalid type: string, expected u16 at line 2 column 3"},
    {"port_key_secret_text", "ports:\n  SECRET: {}\n", Outcome::ParseError,
     "ports: invalid type: string, expected u16 at line 2 column 3"},
    {"port_key_70000", "ports:\n  70000: {}\n", Outcome::ParseError,
     "ports: invalid value: integer `70000`, expected u16 at line 2 column 3"},
    {"port_key_minus_1", "ports:\n  -1: {}\n", Outcome::ParseError,
     "ports: invalid value: integer `-1`, expected u16 at line 2 column 3"},
    {"port_key_fraction", "ports:\n  22.5: {}\n", Outcome::ParseError,
     "ports: invalid type: floating point `22.5`, expected u16 at line 2 column 3"},
    {"port_key_boolean", "ports:\n  true: {}\n", Outcome::ParseError,
     "ports: invalid type: boolean `true`, expected u16 at line 2 column 3"},
    {"port_key_null", "ports:\n  ~: {}\n", Outcome::ParseError,
     "ports: invalid type: unit value, expected u16 at line 2 column 3"},
    {"port_keys_0_and_65535", "ports:\n  0: {psk: a}\n  65535: {psk: b}\n", Outcome::Loads, "",
     Config{.ports = {{0, {.psk = one("a")}}, {65535, {.psk = one("b")}}}}},
    {"port_key_prefixed_forms",
     "ports:\n  0x50: {psk: a}\n  0o1273: {psk: b}\n  0b10110: {psk: c}\n", Outcome::Loads, "",
     Config{.ports = {{80, {.psk = one("a")}}, {699, {.psk = one("b")}}, {22, {.psk = one("c")}}}}},
    {"port_given_twice_later_wins", "ports:\n  22: {psk: first, period: 5}\n  0x16: {psk: second}\n",
     Outcome::Loads, "", Config{.ports = {{22, {.psk = one("second")}}}}},
    {"port_key_leading_zero_is_string", "ports:\n  022: {}\n", Outcome::ParseError,
     "ports: invalid type: string, expected u16 at line 2 column 3"},

    // Entries of `ports` and `global`.
    {"entry_empty_mapping", "ports:\n  22: {}\nglobal:\n  psk: SECRET\n", Outcome::Loads, "",
     Config{.ports = {{22, {}}}, .global = PortConfig{.psk = one("SECRET")}}},
    {"entry_without_value", "ports:\n  22:\n  80: {}\n", Outcome::ParseError,
     "ports.22: invalid type: unit value, expected struct PortConfig at line 2 column 6"},
    {"entry_is_bare_psk", "ports:\n  22: SECRET-psk\n", Outcome::ParseError,
     "ports.22: invalid type: string, expected struct PortConfig at line 2 column 7"},
    {"entry_is_quoted_psk", "ports:\n  22: \"SECRET psk\"\n", Outcome::ParseError,
     "ports.22: invalid type: string, expected struct PortConfig at line 2 column 7"},
    {"global_is_psk", "ports: {}\nglobal: 'SECRET'\n", Outcome::ParseError,
     "global: invalid type: string, expected struct PortConfig at line 2 column 9"},
    // A PSK of digits, written bare where its port's mapping belongs.
    {"entry_is_bare_digit_psk", "ports:\n  22: 918273645\n", Outcome::ParseError,
     "ports.22: invalid type: integer, expected struct PortConfig at line 2 column 7"},
    {"global_is_integer", "ports: {}\nglobal: 5\n", Outcome::ParseError,
     "global: invalid type: integer, expected struct PortConfig at line 2 column 9"},
    {"null_optional_keys", "ports: {}\nglobal: ~\nleave_policy: null\n", Outcome::Loads, "",
     Config{}},

    // `psk`.
    {"psk_plain_number", "ports:\n  22:\n    psk: 12345\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 3 column 10"},
    {"psk_quoted_number", "ports:\n  22:\n    psk: \"12345\"\n", Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("12345")}}}}},
    {"psk_true", "ports: {22: {psk: true}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"psk_fraction", "ports: {22: {psk: 1.5}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"psk_mapping", "ports: {22: {psk: {key: SECRET}}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"psk_list_with_number", "ports: {}\nglobal:\n  psk: [SECRET, 5]\n", Outcome::ParseError,
     "global.psk: data did not match any variant of untagged enum PskPortConfig at line 3 column 8"},
    {"psk_list_with_null", "ports: {22: {psk: [SECRET, ~]}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"psk_empty_list", "ports: {22: {psk: []}}\n", Outcome::Loads, "",
     Config{.ports = {{22, {.psk = list({})}}}}},
    {"psk_list_order_kept", "ports: {22: {psk: [b, a, \"7\"]}}\n", Outcome::Loads, "",
     Config{.ports = {{22, {.psk = list({"b", "a", "7"})}}}}},
    {"psk_null_forms_unset",
     "ports:\n  1: {psk: null}\n  2: {psk: ~}\n  3: {psk: }\n  4:\n    psk:\nglobal: {psk: g}\n",
     Outcome::Loads, "",
     Config{.ports = {{1, {}}, {2, {}}, {3, {}}, {4, {}}}, .global = PortConfig{.psk = one("g")}}},
    {"psk_escapes_and_blocks",
     "ports:\n  1: {psk: \"a\\tb\\u00e9\"}\n  2: {psk: 'it''s'}\n  3:\n    psk: |\n      line\n"
     "  4: {psk: !!str 42}\n  5: {psk: \" spaced \"}\n",
     Outcome::Loads, "",
     Config{.ports = {{1, {.psk = one("a\tb\xC3\xA9")}},
                      {2, {.psk = one("it's")}},
                      {3, {.psk = one("line\n")}},
                      {4, {.psk = one("42")}},
                      {5, {.psk = one(" spaced ")}}}}},
    {"psk_application_tag", "ports: {22: {psk: !secret SECRET}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},

    // Named keys: {name, key} wherever a PSK string goes.
    {"named_key_single", "ports:\n  22:\n    psk: {name: alice, key: SECRET-a}\n",
     Outcome::Loads, "", Config{.ports = {{22, {.psk = named(one("SECRET-a"), {"alice"})}}}}},
    {"named_keys_mixed_in_list",
     "ports:\n  22:\n    psk:\n      - {name: alice, key: \"SECRET-a\"}\n      - SECRET-b\n"
     "      - {key: SECRET-c, 'name': \"bob.2_x-y\"}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = named(list({"SECRET-a", "SECRET-b", "SECRET-c"}),
                                         {"alice", std::nullopt, "bob.2_x-y"})}}}}},
    {"named_keys_global_and_port_same_names",
     "ports: {22: {psk: [{name: alice, key: SECRET-a}]}}\n"
     "global: {psk: [{name: alice, key: SECRET-b}, {name: '12345', key: SECRET-c}]}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = named(list({"SECRET-a"}), {"alice"})}}},
            .global = PortConfig{.psk = named(list({"SECRET-b", "SECRET-c"}),
                                              {"alice", "12345"})}}},
    {"named_key_name_64", "ports: {22: {psk: {name: " + std::string(64, 'n') +
                              ", key: SECRET}}}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = named(one("SECRET"), {std::string(64, 'n')})}}}}},
    // Any other shape is a `psk` that matches no form.
    {"named_key_without_key", "ports: {22: {psk: {name: alice}}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_key_not_string", "ports: {22: {psk: {name: alice, key: 12345}}}\n",
     Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_name_not_string", "ports: {22: {psk: {name: 7, key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_extra_field", "ports: {22: {psk: {name: a, key: SECRET, comment: x}}}\n",
     Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_key_twice", "ports: {22: {psk: {key: SECRET, key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_misspelt_field", "ports: {22: {psk: {nmae: a, key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    {"named_key_bad_in_list", "ports: {}\nglobal: {psk: [SECRET, {key: SECRET}]}\n",
     Outcome::ParseError,
     "global.psk: data did not match any variant of untagged enum PskPortConfig at line 2 column 15"},
    {"named_key_list_of_lists", "ports: {22: {psk: [[SECRET]]}}\n", Outcome::ParseError,
     "ports.22.psk: data did not match any variant of untagged enum PskPortConfig at line 1 column 19"},
    // Names: shown in errors, with the port and the position; a key never.
    {"key_name_with_space", "ports:\n  22:\n    psk:\n      - SECRET-a\n      - {name: al ice, key: SECRET-b}\n",
     Outcome::ParseError,
     "ports.22.psk[1].name: invalid value: string `al ice`, expected a key name: 1 to 64 visible "
     "ASCII characters, no spaces, not beginning with # at line 5 column 16"},
    {"key_name_empty", "ports: {22: {psk: {name: '', key: SECRET}}}\n", Outcome::ParseError,
     "ports.22.psk.name: invalid value: string ``, expected a key name: 1 to 64 visible ASCII "
     "characters, no spaces, not beginning with # at line 1 column 26"},
    {"key_name_like_a_position", "ports: {22: {psk: [{name: '#2', key: SECRET}]}}\n",
     Outcome::ParseError,
     "ports.22.psk[0].name: invalid value: string `#2`, expected a key name: 1 to 64 visible ASCII "
     "characters, no spaces, not beginning with # at line 1 column 27"},
    {"key_name_non_ascii", "ports: {}\nglobal: {psk: {name: \"zo\u00eb\", key: SECRET}}\n",
     Outcome::ParseError,
     "global.psk.name: invalid value: string `zo\xC3\xAB`, expected a key name: 1 to 64 visible "
     "ASCII characters, no spaces, not beginning with # at line 2 column 22"},
    {"key_name_tab_not_shown", "ports: {22: {psk: {name: \"a\\tb\", key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk.name: invalid value: string, expected a key name: 1 to 64 visible ASCII "
     "characters, no spaces, not beginning with # at line 1 column 26"},
    {"key_name_65_not_shown",
     "ports: {22: {psk: {name: " + std::string(65, 'n') + ", key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk.name: invalid value: a string of 65 bytes (not shown), expected a key name: 1 "
     "to 64 visible ASCII characters, no spaces, not beginning with # at line 1 column 26"},
    {"key_names_unique_in_a_list",
     "ports:\n  2225:\n    psk:\n      - {name: alice, key: SECRET-a}\n      - SECRET-b\n"
     "      - {name: alice, key: SECRET-c}\n",
     Outcome::ParseError,
     "ports.2225.psk[2].name: the name `alice` is given to PSK #1 already: each PSK needs a name "
     "of its own at line 6 column 16"},
    // A name that could be a key is not shown: the other key of the list,
    // its own key, a generated secret in hex or base64.
    {"key_name_is_another_key",
     "ports: {22: {psk: [{name: SECRET-b, key: SECRET-a}, SECRET-b]}}\n", Outcome::ParseError,
     "ports.22.psk[0].name: invalid value: a string shaped like a key (not shown), expected a key "
     "name: a name is written to the log, a key never at line 1 column 27"},
    {"key_name_is_its_own_key", "ports: {22: {psk: {name: SECRET, key: SECRET}}}\n",
     Outcome::ParseError,
     "ports.22.psk.name: invalid value: a string shaped like a key (not shown), expected a key "
     "name: a name is written to the log, a key never at line 1 column 26"},
    {"key_name_hex_secret",
     "ports: {22: {psk: {key: SECRET, name: 5f0c9a1be2d34c7f8e6a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9ce91a}}}\n",
     Outcome::ParseError,
     "ports.22.psk.name: invalid value: a string shaped like a key (not shown), expected a key "
     "name: a name is written to the log, a key never at line 1 column 39"},
    {"key_name_base64_secret",
     "ports: {22: {psk: {key: SECRET, name: \"q9Z3kR7vX2mB8nL4pT6wY1cF5hJ0dG3sA7eU2iO9rK4=\"}}}\n",
     Outcome::ParseError,
     "ports.22.psk.name: invalid value: a string shaped like a key (not shown), expected a key "
     "name: a name is written to the log, a key never at line 1 column 39"},
    // The shipped placeholders are public: refused, with the port and the position.
    {"placeholder_single", "ports:\n  22:\n    psk: \"replace-with-a-long-random-secret\"\n",
     Outcome::ParseError,
     "ports.22.psk: the PSK is the placeholder `replace-with-a-long-random-secret` of the shipped "
     "example configuration, which anyone can read at line 3 column 10"},
    {"placeholder_in_list_named",
     "ports:\n  8443:\n    psk:\n      - SECRET-first\n"
     "      - {name: bob, key: replace-with-the-second-secret}\n",
     Outcome::ParseError,
     "ports.8443.psk[1]: PSK #2 is the placeholder `replace-with-the-second-secret` of the shipped "
     "example configuration, which anyone can read at line 5 column 26"},
    {"placeholder_of_the_manual_in_global",
     "ports: {}\nglobal: {psk: [SECRET, replace with a long random secret]}\n",
     Outcome::ParseError,
     "global.psk[1]: PSK #2 is the placeholder `replace with a long random secret` of the shipped "
     "example configuration, which anyone can read at line 2 column 24"},

    // `status_group` and `log_group`.
    {"groups_set",
     "ports: {}\nstatus_group: adm\nlog_group: 0\n", Outcome::Loads, "",
     Config{.status_group = "adm", .log_group = 0}},
    {"groups_other_forms",
     "ports: {}\nstatus_group: \"_brimvale.status-2\"\nlog_group: 0xffff\n", Outcome::Loads, "",
     Config{.status_group = "_brimvale.status-2", .log_group = 65535}},
    {"groups_null_unset", "ports: {}\nstatus_group: ~\nlog_group:\n", Outcome::Loads, "",
     Config{}},
    {"log_group_65536", "ports: {}\nlog_group: 65536\n", Outcome::ParseError,
     "log_group: invalid value: integer `65536`, expected u16 at line 2 column 12"},
    {"log_group_negative", "ports: {}\nlog_group: -1\n", Outcome::ParseError,
     "log_group: invalid value: integer `-1`, expected u16 at line 2 column 12"},
    {"log_group_quoted", "ports: {}\nlog_group: \"2701\"\n", Outcome::ParseError,
     "log_group: invalid type: string, expected u16 at line 2 column 12"},
    {"log_group_fraction", "ports: {}\nlog_group: 27.01\n", Outcome::ParseError,
     "log_group: invalid type: floating point `27.01`, expected u16 at line 2 column 12"},
    {"log_group_twice", "ports: {}\nlog_group: 1\nlog_group: 2\n", Outcome::ParseError,
     "duplicate field `log_group` at line 3 column 1"},
    {"status_group_number", "ports: {}\nstatus_group: 1000\n", Outcome::ParseError,
     "status_group: invalid type: integer, expected a group name (letters, digits, `_`, `-` and "
     "`.`, at most 32 characters) at line 2 column 15"},
    {"status_group_digits_quoted", "ports: {}\nstatus_group: \"1000\"\n", Outcome::ParseError,
     "status_group: invalid value: string `1000`, expected a group name (letters, digits, `_`, "
     "`-` and `.`, at most 32 characters) at line 2 column 15"},
    {"status_group_two_words", "ports: {}\nstatus_group: the admins\n", Outcome::ParseError,
     "status_group: invalid value: string `the admins`, expected a group name (letters, digits, "
     "`_`, `-` and `.`, at most 32 characters) at line 2 column 15"},
    {"status_group_leading_dash", "ports: {}\nstatus_group: -adm\n", Outcome::ParseError,
     "status_group: invalid value: string `-adm`, expected a group name (letters, digits, `_`, "
     "`-` and `.`, at most 32 characters) at line 2 column 15"},
    {"status_group_too_long_not_shown",
     "ports: {}\nstatus_group: SECRET" + std::string(27, 'x') + "\n", Outcome::ParseError,
     "status_group: invalid value: string, expected a group name (letters, digits, `_`, `-` and "
     "`.`, at most 32 characters) at line 2 column 15"},
    {"status_group_list", "ports: {}\nstatus_group: [adm]\n", Outcome::ParseError,
     "status_group: invalid type: sequence, expected a group name (letters, digits, `_`, `-` and "
     "`.`, at most 32 characters) at line 2 column 15"},
    {"status_group_empty_quoted", "ports: {}\nstatus_group: ''\n", Outcome::ParseError,
     "status_group: invalid value: string ``, expected a group name (letters, digits, `_`, `-` "
     "and `.`, at most 32 characters) at line 2 column 15"},

    // `period` and `tolerance`.
    {"period_quoted", "ports:\n  22:\n    psk: SECRET\n    period: \"30\"\n", Outcome::ParseError,
     "ports.22.period: invalid type: string, expected u64 at line 4 column 13"},
    {"period_negative", "ports: {22: {psk: SECRET, period: -5}}\n", Outcome::ParseError,
     "ports.22.period: invalid value: integer `-5`, expected u64 at line 1 column 35"},
    {"period_fraction", "ports: {22: {period: 1.5}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
    {"period_exponent", "ports: {22: {period: 3e1}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: floating point `30.0`, expected u64 at line 1 column 22"},
    {"period_too_large", "ports: {22: {period: 18446744073709551616}}\n", Outcome::ParseError,
     "ports.22.period: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 22"},
    {"period_sequence", "ports: {22: {period: [30]}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: sequence, expected u64 at line 1 column 22"},
    {"period_mapping", "ports: {22: {period: {s: 30}}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: map, expected u64 at line 1 column 22"},
    {"period_boolean", "ports: {22: {period: false}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: boolean `false`, expected u64 at line 1 column 22"},
    {"period_is_psk", "ports: {22: {period: SECRET}}\n", Outcome::ParseError,
     "ports.22.period: invalid type: string, expected u64 at line 1 column 22"},
    {"tolerance_negative", "ports: {}\nglobal:\n  tolerance: -1\n", Outcome::ParseError,
     "global.tolerance: invalid value: integer `-1`, expected u64 at line 3 column 14"},
    {"period_and_tolerance_forms",
     "ports:\n  22: {psk: a, period: 0x3c, tolerance: 0}\n  80: {psk: b, period: 0o17, tolerance: "
     "0b101}\n  443: {psk: c, period: +45}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a"), .period = 60, .tolerance = 0}},
                      {80, {.psk = one("b"), .period = 15, .tolerance = 5}},
                      {443, {.psk = one("c"), .period = 45}}}}},

    // `reject` and `leave_policy`.
    {"reject_yes", "ports: {22: {reject: yes}}\n", Outcome::ParseError,
     "ports.22.reject: invalid type: string, expected a boolean at line 1 column 22"},
    {"reject_quoted_true", "ports: {22: {reject: \"true\"}}\n", Outcome::ParseError,
     "ports.22.reject: invalid type: string, expected a boolean at line 1 column 22"},
    {"reject_capitalised", "ports: {22: {reject: True}}\n", Outcome::ParseError,
     "ports.22.reject: invalid type: string, expected a boolean at line 1 column 22"},
    {"reject_integer", "ports: {22: {reject: 1}}\n", Outcome::ParseError,
     "ports.22.reject: invalid type: integer, expected a boolean at line 1 column 22"},
    {"leave_policy_quoted", "ports: {}\nleave_policy: 'false'\n", Outcome::ParseError,
     "leave_policy: invalid type: string, expected a boolean at line 2 column 15"},
    {"leave_policy_true", "ports: {}\nleave_policy: true\n", Outcome::Loads, "",
     Config{.leave_policy = true}},

    // Defined keys twice, unknown keys.
    {"duplicate_ports", "ports: {}\nports: {}\n", Outcome::ParseError,
     "duplicate field `ports` at line 2 column 1"},
    {"duplicate_global_first_null", "ports: {}\nglobal:\nglobal: {psk: SECRET}\n",
     Outcome::ParseError, "duplicate field `global` at line 3 column 1"},
    {"duplicate_leave_policy", "ports: {}\nleave_policy: false\nleave_policy: false\n",
     Outcome::ParseError, "duplicate field `leave_policy` at line 3 column 1"},
    {"duplicate_psk_first_null", "ports: {}\nglobal:\n  psk: ~\n  psk: SECRET\n",
     Outcome::ParseError, "global: duplicate field `psk` at line 4 column 3"},
    {"duplicate_period", "ports:\n  22:\n    period: 30\n    period: 30\n", Outcome::ParseError,
     "ports.22: duplicate field `period` at line 4 column 5"},
    {"duplicate_tolerance", "ports: {22: {tolerance: 1, tolerance: 2}}\n", Outcome::ParseError,
     "ports.22: duplicate field `tolerance` at line 1 column 28"},
    {"duplicate_reject_quoted_key", "ports: {22: {reject: true, 'reject': true}}\n",
     Outcome::ParseError, "ports.22: duplicate field `reject` at line 1 column 28"},
    {"unknown_keys_ignored",
     "comment: [any, {text: here}]\nports:\n  22:\n    psk: a\n    perod: 5\n    extra: {x: [1]}\n"
     "global:\n  whatever: ~\n  ? [complex, key]\n  : value\nPorts: SECRET\n",
     Outcome::Loads, "", Config{.ports = {{22, {.psk = one("a")}}}, .global = PortConfig{}}},

    // Aliases.
    {"aliases_followed",
     "defaults: &defaults {psk: [SECRET-a, SECRET-b], period: 60}\nkey: &key SECRET-c\n"
     "ports:\n  22: *defaults\n  80: {psk: *key}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = list({"SECRET-a", "SECRET-b"}), .period = 60}},
                      {80, {.psk = one("SECRET-c")}}}}},
    {"alias_to_psk_as_entry", "key: &key SECRET\nports:\n  22: *key\n", Outcome::ParseError,
     "ports.22: invalid type: string, expected struct PortConfig at line 3 column 7"},
    {"alias_to_mapping_as_port", "base: &base {psk: SECRET}\nports:\n  *base : {}\n",
     Outcome::ParseError, "ports: invalid type: map, expected u16 at line 3 column 3"},
    {"alias_cycle_as_entry", "ports: &p {22: *p}\n", Outcome::ParseError,
     "an alias inside the node it names would expand without end at line 1 column 16"},
    {"alias_undefined", "ports: {22: {psk: *nowhere}}\n", Outcome::ParseError,
     "the referenced anchor is not defined at line 1 column 19"},

    // Positional forms.
    // The guess limit settings, read like `period`.
    {"guess_settings_by_key",
     "ports:\n  22: {psk: a, guess_limit: 0, guess_ban: 1}\nglobal: {guess_limit: 0x20, "
     "guess_ban: 86400}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a"), .guess_limit = 0, .guess_ban = 1}}},
            .global = PortConfig{.guess_limit = 32, .guess_ban = 86400}}},
    {"guess_settings_null_unset",
     "ports: {22: {psk: a, guess_limit: ~, guess_ban: , guess_exempt: null}}\n",
     Outcome::Loads, "", Config{.ports = {{22, {.psk = one("a")}}}}},
    {"guess_limit_quoted", "ports:\n  22: {psk: SECRET, guess_limit: \"10\"}\n",
     Outcome::ParseError,
     "ports.22.guess_limit: invalid type: string, expected u64 at line 2 column 34"},
    {"guess_limit_fraction", "ports: {}\nglobal: {guess_limit: 2.5}\n", Outcome::ParseError,
     "global.guess_limit: invalid type: floating point `2.5`, expected u64 at line 2 column 23"},
    {"guess_ban_negative", "ports:\n  22: {psk: SECRET, guess_ban: -5}\n", Outcome::ParseError,
     "ports.22.guess_ban: invalid value: integer `-5`, expected u64 at line 2 column 32"},
    {"guess_ban_boolean", "ports: {22: {psk: SECRET, guess_ban: true}}\n", Outcome::ParseError,
     "ports.22.guess_ban: invalid type: boolean `true`, expected u64 at line 1 column 38"},
    {"guess_limit_twice", "ports:\n  22:\n    guess_limit: 5\n    guess_limit: ~\n",
     Outcome::ParseError, "ports.22: duplicate field `guess_limit` at line 4 column 5"},
    {"guess_ban_twice", "ports: {}\nglobal: {guess_ban: 5, guess_ban: 6}\n", Outcome::ParseError,
     "global: duplicate field `guess_ban` at line 2 column 24"},

    // `guess_exempt`: a list of addresses and prefixes, kept as written with
    // the host bits cleared.
    {"guess_exempt_lists",
     "ports:\n  22: {psk: a, guess_exempt: [192.0.2.7, 10.1.2.3/8, 192.0.2.7]}\n"
     "  80: {psk: b, guess_exempt: []}\nglobal:\n  guess_exempt:\n    - 2001:db8::1/32\n"
     "    - ::1\n    - \"::/0\"\n    - !!str 0.0.0.0/0\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a"),
                            .guess_exempt = exempt({"192.0.2.7", "10.0.0.0/8", "192.0.2.7"})}},
                      {80, {.psk = one("b"), .guess_exempt = exempt({})}}},
            .global = PortConfig{.guess_exempt =
                                     exempt({"2001:db8::/32", "::1", "::/0", "0.0.0.0/0"})}}},
    {"guess_exempt_ipv6_in_flow", "ports: {22: {psk: a, guess_exempt: [2001:db8::/32, fe80::1]}}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a"),
                            .guess_exempt = exempt({"2001:db8::/32", "fe80::1"})}}}}},
    {"guess_exempt_bad_address",
     "ports:\n  22:\n    psk: SECRET\n    guess_exempt: [192.0.2.7, 192.0.2.300]\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[1]: invalid value: string `192.0.2.300`, expected an IPv4 or IPv6 "
     "address or prefix at line 4 column 31"},
    {"guess_exempt_bad_prefix_length",
     "ports: {}\nglobal:\n  guess_exempt:\n    - 10.0.0.0/8\n    - 10.0.0.0/33\n",
     Outcome::ParseError,
     "global.guess_exempt[1]: invalid value: string `10.0.0.0/33`, expected an IPv4 or IPv6 "
     "address or prefix at line 5 column 7"},
    {"guess_exempt_bad_ipv6", "ports: {22: {psk: SECRET, guess_exempt: [\"2001:db8:::1/64\"]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid value: string `2001:db8:::1/64`, expected an IPv4 or IPv6 "
     "address or prefix at line 1 column 42"},
    {"guess_exempt_space_shown", "ports: {22: {psk: SECRET, guess_exempt: [\" 192.0.2.7\"]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid value: string ` 192.0.2.7`, expected an IPv4 or IPv6 "
     "address or prefix at line 1 column 42"},
    // An entry not shaped like an address could be a PSK: named by its type.
    {"guess_exempt_psk_not_shown",
     "ports: {22: {psk: SECRET, guess_exempt: [SECRET-psk, ab:cd]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid value: string, expected an IPv4 or IPv6 address or prefix "
     "at line 1 column 42"},
    {"guess_exempt_hostname_not_shown", "ports: {22: {psk: SECRET, guess_exempt: [example.com]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid value: string, expected an IPv4 or IPv6 address or prefix "
     "at line 1 column 42"},
    {"guess_exempt_integer_entry", "ports: {22: {psk: SECRET, guess_exempt: [192.0.2.7, 10]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[1]: invalid type: integer, expected an IPv4 or IPv6 address or prefix "
     "at line 1 column 53"},
    {"guess_exempt_nested_list", "ports: {22: {psk: SECRET, guess_exempt: [[192.0.2.7]]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid type: sequence, expected an IPv4 or IPv6 address or "
     "prefix at line 1 column 42"},
    {"guess_exempt_null_entry", "ports: {22: {psk: SECRET, guess_exempt: [~]}}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt[0]: invalid type: unit value, expected an IPv4 or IPv6 address or "
     "prefix at line 1 column 42"},
    {"guess_exempt_scalar", "ports:\n  22: {psk: SECRET, guess_exempt: 192.0.2.7}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt: invalid type: string, expected a list of IPv4 or IPv6 addresses or "
     "prefixes, such as [192.0.2.7, 2001:db8::/32] at line 2 column 35"},
    {"guess_exempt_mapping", "ports: {}\nglobal:\n  guess_exempt: {office: 192.0.2.7}\n",
     Outcome::ParseError,
     "global.guess_exempt: invalid type: map, expected a list of IPv4 or IPv6 addresses or "
     "prefixes, such as [192.0.2.7, 2001:db8::/32] at line 3 column 17"},
    {"guess_exempt_twice", "ports: {22: {guess_exempt: [], guess_exempt: [192.0.2.7]}}\n",
     Outcome::ParseError, "ports.22: duplicate field `guess_exempt` at line 1 column 32"},

    {"positional_config", "- {22: {psk: a}}\n- {period: 60}\n- true\n", Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a")}}}, .global = PortConfig{.period = 60},
            .leave_policy = true}},
    {"positional_port_config", "ports:\n  22: [[SECRET], 60, 5, true]\n  80: [x, ~, ~, ~]\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = list({"SECRET"}), .period = 60, .tolerance = 5, .reject = true}},
                      {80, {.psk = one("x")}}}}},
    {"positional_config_too_short", "[{}]\n", Outcome::ParseError,
     "invalid length 1, expected struct Config with 3 elements at line 1 column 1"},
    {"positional_config_too_long", "[{}, ~, ~, ~, ~, ~]\n", Outcome::ParseError,
     "invalid length 6, expected sequence of 5 elements at line 1 column 1"},
    {"positional_config_with_groups", "[{}, ~, ~, adm, 7]\n", Outcome::Loads, "",
     Config{.status_group = "adm", .log_group = 7}},
    {"positional_config_null_ports", "[~, ~, ~]\n", Outcome::ParseError,
     "ports: invalid type: unit value, expected a map at line 1 column 2"},
    {"positional_port_too_short", "ports:\n  22: [SECRET, 30]\n", Outcome::ParseError,
     "ports.22: invalid length 2, expected struct PortConfig with 4 elements at line 2 column 7"},
    {"positional_port_too_long", "ports:\n  22: [SECRET, 30, 5, false, 1, 2, [], 3]\n",
     Outcome::ParseError,
     "ports.22: invalid length 8, expected sequence of 7 elements at line 2 column 7"},
    {"positional_port_with_guess_settings",
     "ports:\n  22: [SECRET, ~, ~, ~, 0]\n  80: [x, ~, ~, ~, 20, 300]\n"
     "  443: [y, ~, ~, ~, ~, ~, [192.0.2.7]]\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("SECRET"), .guess_limit = 0}},
                      {80, {.psk = one("x"), .guess_limit = 20, .guess_ban = 300}},
                      {443, {.psk = one("y"), .guess_exempt = exempt({"192.0.2.7"})}}}}},
    {"positional_guess_exempt_checked", "ports: {22: [SECRET, ~, ~, ~, ~, ~, 192.0.2.7]}\n",
     Outcome::ParseError,
     "ports.22.guess_exempt: invalid type: string, expected a list of IPv4 or IPv6 addresses or "
     "prefixes, such as [192.0.2.7, 2001:db8::/32] at line 1 column 37"},
    {"positional_guess_limit_checked", "ports: {22: [SECRET, ~, ~, ~, yes]}\n",
     Outcome::ParseError,
     "ports.22.guess_limit: invalid type: string, expected u64 at line 1 column 31"},
    {"positional_value_checked_before_length", "ports: {22: [SECRET, \"30\"]}\n",
     Outcome::ParseError, "ports.22.period: invalid type: string, expected u64 at line 1 column 22"},

    // Documents and text.
    {"empty_file", "", Outcome::ParseError, "EOF while parsing a value"},
    {"only_comments", "# nothing\n\n   # here\n", Outcome::ParseError,
     "EOF while parsing a value"},
    {"two_documents", "ports: {}\n---\nports: {}\n", Outcome::ParseError,
     "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
    {"document_end_marker", "ports: {}\n...\n", Outcome::Loads, "", Config{}},
    {"byte_order_mark", "\xEF\xBB\xBFports: {}\n", Outcome::Loads, "", Config{}},
    {"not_utf8", "ports:\n  22: {psk: \"SECRET\xFF\"}\n", Outcome::ParseError,
     "stream did not contain valid UTF-8 at line 2 column 20"},
    {"control_character", "ports:\n  22: {psk: \"SECRET\x01\"}\n", Outcome::ParseError,
     "control characters are not allowed at line 2 column 20"},
    {"syntax_unknown_escape", "ports: {22: {psk: \"SECRET\\q\"}}\n", Outcome::ParseError,
     "unknown escape character at line 1 column 28"},
    {"syntax_bad_unicode_escape", "ports: {22: {psk: \"SECRET\\uDBFF\"}}\n", Outcome::ParseError,
     "invalid unicode escape at line 1 column 32"},
    {"syntax_unclosed_quote", "ports:\n  22:\n    psk: \"SECRET\n", Outcome::ParseError,
     "end of quoted scalar not found at line 3 column 10"},
    {"syntax_unclosed_single_quote", "ports: {}\nglobal:\n  psk: 'it''s SECRET\n  period: 5\n",
     Outcome::ParseError, "end of quoted scalar not found at line 3 column 8"},
    {"syntax_unclosed_quote_at_end", "ports: {22: {psk: \"SECRET", Outcome::ParseError,
     "illegal EOF in scalar at line 1 column 26"},
    {"quotes_closed_across_lines",
     "ports:\n  22:\n    psk: \"multi \\\"line\\\\\n      value\"\n  80:\n    psk: !!str 'it''s'\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("multi \"line\\ value")}}, {80, {.psk = one("it's")}}}}},
    {"syntax_unclosed_flow", "ports: {22: {psk: SECRET}\n", Outcome::ParseError,
     "end of map flow not found at line 2 column 1"},
    {"syntax_bad_indentation", "ports:\n  22: {}\n bad: 1\n", Outcome::ParseError,
     "end of map not found at line 3 column 2"},

    // Validation.
    {"period_bounds_pass",
     "ports:\n  1: {psk: a, period: 1, tolerance: 0}\n  2: {psk: b, period: 86400, tolerance: 86400}\n",
     Outcome::Loads, "",
     Config{.ports = {{1, {.psk = one("a"), .period = 1, .tolerance = 0}},
                      {2, {.psk = one("b"), .period = 86400, .tolerance = 86400}}}}},
    {"period_zero", "ports:\n  22: {psk: SECRET, period: 0}\n", Outcome::ValidationError,
     "ports[0].period: Validation error: range [{\"min\": Number(1.0), \"max\": Number(86400.0), "
     "\"value\": Number(0)}]"},
    {"period_86401", "ports:\n  22: {psk: SECRET}\n  80: {psk: SECRET, period: 86401}\n",
     Outcome::ValidationError,
     "ports[1].period: Validation error: range [{\"min\": Number(1.0), \"max\": Number(86400.0), "
     "\"value\": Number(86401)}]"},
    {"tolerance_86401", "ports:\n  22: {psk: SECRET, tolerance: 86401}\n", Outcome::ValidationError,
     "ports[0].tolerance: Validation error: range [{\"max\": Number(86400.0), \"value\": "
     "Number(86401)}]"},
    {"global_psk_empty", "ports:\n  22: {psk: SECRET}\nglobal:\n  psk: \"\"\n",
     Outcome::ValidationError, "global.psk.psk string: Validation error: Empty PSK value [{}]"},
    {"port_psk_list_two_empty", "ports:\n  22: {psk: SECRET}\n  80: {psk: [\"\", SECRET, \"\"]}\n",
     Outcome::ValidationError,
     "ports[1].psk.psk list: Validation error: Empty PSK value [{}], Validation error: Empty PSK "
     "value [{}]"},
    {"missing_psk_listed_in_order",
     "ports:\n  8080: {}\n  443: {psk: SECRET}\n  22: {reject: true}\n", Outcome::ValidationError,
     "__all__: Validation error: Missing psk for ports [{\"ports\": Array [Number(22), "
     "Number(8080)]}]"},
    {"global_psk_covers_ports", "ports:\n  22: {}\n  80: {psk: []}\nglobal: {psk: [SECRET]}\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {}}, {80, {.psk = list({})}}},
            .global = PortConfig{.psk = list({"SECRET"})}}},
    {"global_without_psk_covers_nothing", "ports:\n  22: {}\nglobal: {period: 60}\n",
     Outcome::ValidationError,
     "__all__: Validation error: Missing psk for ports [{\"ports\": Array [Number(22)]}]"},
    {"two_lines",
     "ports:\n  22:\n    period: 0\n  80:\n    psk: \"\"\n", Outcome::ValidationError,
     "__all__: Validation error: Missing psk for ports [{\"ports\": Array [Number(22)]}]\n"
     "ports[0].period: Validation error: range [{\"min\": Number(1.0), \"max\": Number(86400.0), "
     "\"value\": Number(0)}]ports[1].psk.psk string: Validation error: Empty PSK value [{}]"},
    {"three_lines_all_rules",
     "ports:\n  22: {period: 0, tolerance: 86401, psk: [\"\"]}\n  80: {}\n"
     "global: {period: 86401, psk: \"\"}\n",
     Outcome::ValidationError,
     "ports[0].period: Validation error: range [{\"min\": Number(1.0), \"max\": Number(86400.0), "
     "\"value\": Number(0)}]ports[0].tolerance: Validation error: range [{\"max\": "
     "Number(86400.0), \"value\": Number(86401)}]ports[0].psk.psk list: Validation error: Empty "
     "PSK value [{}]\nglobal.period: Validation error: range [{\"min\": Number(1.0), \"max\": "
     "Number(86400.0), \"value\": Number(86401)}]global.psk.psk string: Validation error: Empty "
     "PSK value [{}]"},
    {"guess_bounds_pass",
     "ports:\n  1: {psk: a, guess_limit: 0, guess_ban: 0}\n"
     "  2: {psk: b, guess_limit: 1000000, guess_ban: 86400}\n",
     Outcome::Loads, "",
     Config{.ports = {{1, {.psk = one("a"), .guess_limit = 0, .guess_ban = 0}},
                      {2, {.psk = one("b"), .guess_limit = 1000000, .guess_ban = 86400}}}}},
    {"guess_limit_1000001", "ports:\n  22: {psk: SECRET, guess_limit: 1000001}\n",
     Outcome::ValidationError,
     "ports[0].guess_limit: Validation error: range [{\"max\": Number(1000000.0), \"value\": "
     "Number(1000001)}]"},
    {"guess_ban_86401", "ports:\n  22: {psk: SECRET}\n  80: {psk: SECRET, guess_ban: 86401}\n",
     Outcome::ValidationError,
     "ports[1].guess_ban: Validation error: range [{\"max\": Number(86400.0), \"value\": "
     "Number(86401)}]"},
    {"guess_rules_after_tolerance_before_psk",
     "ports: {22: {psk: SECRET}}\n"
     "global: {psk: \"\", guess_ban: 86401, tolerance: 86401, guess_limit: 2000000}\n",
     Outcome::ValidationError,
     "global.tolerance: Validation error: range [{\"max\": Number(86400.0), \"value\": "
     "Number(86401)}]global.guess_limit: Validation error: range [{\"max\": Number(1000000.0), "
     "\"value\": Number(2000000)}]global.guess_ban: Validation error: range [{\"max\": "
     "Number(86400.0), \"value\": Number(86401)}]global.psk.psk string: Validation error: Empty "
     "PSK value [{}]"},
    {"global_checked_when_unused", "ports:\n  22: {psk: SECRET}\nglobal: {tolerance: 90000}\n",
     Outcome::ValidationError,
     "global.tolerance: Validation error: range [{\"max\": Number(86400.0), \"value\": "
     "Number(90000)}]"},
    {"port_limit_reached", many_ports_yaml(kMaxPorts), Outcome::Loads, "",
     many_ports_config(kMaxPorts)},
    {"port_limit_exceeded", many_ports_yaml(kMaxPorts + 1), Outcome::ValidationError,
     fmt::format("ports: Validation error: more than {} ports: the start-up transaction grows "
                 "with the square of the number of ports, and a larger one would hold the "
                 "kernel for seconds [{{\"max\": Number({}.0), \"value\": Number({})}}]",
                 kMaxPorts, kMaxPorts, kMaxPorts + 1)},
    // The limit comes first, then every other broken rule.
    {"port_limit_with_other_rules", many_ports_yaml(kMaxPorts + 1) + "  80: {period: 0}\n",
     Outcome::ValidationError,
     fmt::format("ports: Validation error: more than {} ports: the start-up transaction grows "
                 "with the square of the number of ports, and a larger one would hold the "
                 "kernel for seconds [{{\"max\": Number({}.0), \"value\": Number({})}}]\n"
                 "ports[79].period: Validation error: range [{{\"min\": Number(1.0), \"max\": "
                 "Number(86400.0), \"value\": Number(0)}}]",
                 kMaxPorts, kMaxPorts, kMaxPorts + 1)},
    {"psk_limit_exceeded", many_psks_yaml(kMaxPsksPerPort + 1), Outcome::ValidationError,
     fmt::format("ports[0].psk.psk list: Validation error: more than {} PSKs: each is a knock "
                 "value to publish every period, and more would make every start-up, reload and "
                 "repair slow [{{\"max\": Number({}.0), \"value\": Number({})}}]",
                 kMaxPsksPerPort, kMaxPsksPerPort, kMaxPsksPerPort + 1)},

    // What a document may expand to: aliases count at every use, and the
    // count stops at the node that passes the limit.
    {"expanded_nodes_at_limit", testing::expanded_nodes_config(kMaxExpandedNodes), Outcome::Loads,
     "", Config{}},
    // The last scalar of the list at the end of the file.
    {"expanded_nodes_over_limit", testing::expanded_nodes_config(kMaxExpandedNodes + 1),
     Outcome::ParseError,
     fmt::format("the document expands to more than {} nodes (YAML aliases count each time they "
                 "are used) at line 4 column 1989",
                 kMaxExpandedNodes)},
    {"expanded_bytes_at_limit", testing::expanded_bytes_config(kMaxExpandedBytes), Outcome::Loads,
     "", Config{}},
    // The last string, on the last line.
    {"expanded_bytes_over_limit", testing::expanded_bytes_config(kMaxExpandedBytes + 1),
     Outcome::ParseError,
     fmt::format("the document's text expands to more than {} bytes (YAML aliases count each "
                 "time they are used) at line 4 column 4",
                 kMaxExpandedBytes)},
    // A 50 KB string named 10,000 times in a list that 4000 ports name: it
    // stops at the 335th alias of the list, line 2 column 8 + 3 * 334.
    {"alias_bomb", testing::alias_bomb_config(50000, 10000, 4000), Outcome::ParseError,
     fmt::format("the document's text expands to more than {} bytes (YAML aliases count each "
                 "time they are used) at line 2 column 1010",
                 kMaxExpandedBytes)},
    // Ten aliases of ten aliases of ...: a4's list expands to 111,111 nodes,
    // and the eighth alias of it (column 10 + 5 * 7 of a5's line) passes the
    // limit.
    {"nested_aliases", testing::nested_alias_config(8), Outcome::ParseError,
     fmt::format("the document expands to more than {} nodes (YAML aliases count each time they "
                 "are used) at line 7 column 45",
                 kMaxExpandedNodes)},
    // Without aliases too: a 1 MiB file holds up to about a node a byte.
    // The 499,999th entry's empty value is the node past the limit.
    {"empty_values_without_aliases", testing::empty_values_config(524'000), Outcome::ParseError,
     fmt::format("the document expands to more than {} nodes (YAML aliases count each time they "
                 "are used) at line 1 column 1000002",
                 kMaxExpandedNodes)},
    {"largest_real_configuration", testing::shared_team_config(1, kMaxPorts, 5), Outcome::Loads,
     "", shared_team(kMaxPorts, 5)},

    // Knock values valid at once, over all ports: PSKs x (tolerance / period + 2).
    {"published_values_at_limit", testing::ports_config_with_keys(1, kMaxPorts, 25, "SECRET"),
     Outcome::Loads, "", global_keys_config(kMaxPorts, 25, "SECRET")},
    {"published_values_over_limit",
     testing::ports_config_with_keys(1, kMaxPorts - 1, 25, "SECRET") +
         fmt::format("  {}: {{tolerance: 30}}\n", kMaxPorts),
     Outcome::ValidationError,
     fmt::format("ports: Validation error: {} ports × their keys publish 200025 knock values at "
                 "once, more than the limit of {} [{{\"max\": Number({}.0), \"value\": "
                 "Number(200025)}}]",
                 kMaxPorts, kMaxPublishedValues, kMaxPublishedValues)},
    {"ten_thousand_global_psks_on_every_port",
     testing::ports_config_with_keys(1, kMaxPorts, kMaxPsksPerPort, "SECRET"),
     Outcome::ValidationError,
     fmt::format("ports: Validation error: {} ports × their keys publish {} knock values at "
                 "once, more than the limit of {} [{{\"max\": Number({}.0), \"value\": "
                 "Number({})}}]",
                 kMaxPorts, kMaxPorts * kMaxPsksPerPort * 2, kMaxPublishedValues,
                 kMaxPublishedValues, kMaxPorts * kMaxPsksPerPort * 2)},
    // Each rule of its own: the one port's tolerance is in range.
    {"one_port_with_a_long_tolerance",
     many_psks_yaml(kMaxPsksPerPort) + "    period: 1\n    tolerance: 86400\n",
     Outcome::ValidationError,
     fmt::format("ports: Validation error: 1 port × its keys publish {} knock values at once, "
                 "more than the limit of {} [{{\"max\": Number({}.0), \"value\": "
                 "Number({})}}]",
                 kMaxPsksPerPort * 86402, kMaxPublishedValues, kMaxPublishedValues,
                 kMaxPsksPerPort * 86402)},
};

// In the table above, port keys follow YAML's integer forms: 0x50 is 80, 0o1273 is 512 + 128 + 56
// + 3 = 699, 0b10110 is 22, and 0x16 is 22 again, so in port_given_twice_later_wins the later
// entry replaces the first. 022, with its leading zero, stays a string. Validation messages index
// ports in ascending order of number: port 80 among ports 1 to 4001 is ports[79].
class LoadTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  // Each parameterised case gets a fresh fixture and so a directory of its own. config.yaml
  // written by one case is never seen by another.
  TempDir dir_;
};

// The table's knock-value cases follow PSKs x (tolerance / period + 2) with the defaults period 30
// and tolerance 10, using integer division. 25 PSKs give 25 x (0 + 2) = 50 values per port, and
// 4000 ports give 200000, which is accepted. Setting the last port's tolerance to 30 gives it 25 x
// 3 = 75, so 3999 x 50 + 75 = 200025, which is refused. Period 1 with tolerance 86400 gives 86402
// values per PSK.
TEST_P(LoadTest, LoadsOrFailsWithExactText) {
  const LoadCase& c = GetParam();
  // The path that is written is also the path handed to parse_config. Both routes then name the
  // same file, so their error texts can be compared byte for byte below.
  const std::string path = dir_.write("config.yaml", c.yaml);
  // load_config reads the file from disk, while parse_config takes the same text directly. The
  // test requires the two routes to agree in every case, whether the case loads or fails.
  const auto loaded = load_config(path);
  const auto parsed = parse_config(c.yaml, path);

  if (c.outcome == Outcome::Loads) {
    // On an unexpected failure the error's display text is streamed into the assertion message, so
    // the log shows why a case meant to load did not.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // This compares the records as parsed, not as resolved: a written default such as period: 30
    // counts as different from an absent one. The PrintTo overloads above give the readable output
    // on a mismatch.
    EXPECT_EQ(*loaded, c.expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected);
    return;
  }

  // ParseError and ValidationError rows must fail. ASSERT stops the case here so that error() is
  // never called on a value that loaded.
  ASSERT_FALSE(loaded.has_value());
  const Error& error = loaded.error();
  const bool parse_error = c.outcome == Outcome::ParseError;
  // Read errors from the YAML reader map to ConfigParse, and broken rules found after reading map
  // to ConfigValidation. This choice also selects the display prefix checked a few lines below.
  EXPECT_EQ(error.kind(), parse_error ? Error::Kind::ConfigParse : Error::Kind::ConfigValidation);
  EXPECT_EQ(error.path(), path);
  // source() must be non-null before it is dereferenced. ASSERT_NE ends the case on a null source
  // instead of crashing on the next line.
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->display(), c.message);
  // The full display is the fixed prefix, the quoted path, ": ", and then the source's text. Any
  // change to the wording or punctuation of the prefix breaks every failing row at once.
  EXPECT_EQ(error.display(), std::string(parse_error ? "Unable to parse config at '"
                                                     : "Unable to validate config at '") +
                                 path + "': " + c.message);

  // No PSK in either rendering, whatever the fault.
  EXPECT_EQ(error.display().find("SECRET"), std::string::npos) << error.display();
  // The debug rendering is checked for the test PSKs as well as the display, so neither rendering
  // may quote a key. Every PSK in the table contains SECRET, which is what makes this search
  // meaningful.
  EXPECT_EQ(error.debug().find("SECRET"), std::string::npos) << error.debug();

  // The text route must fail too, and both of its renderings must equal the file route's. The path
  // was passed through unchanged, so any difference would come from the reader itself.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(), error.display());
  EXPECT_EQ(parsed.error().debug(), error.debug());
}

// Each test is named after its case's name field. gtest requires these to be unique and made of
// letters, digits and underscores, so a new row needs a fresh name in that form.
INSTANTIATE_TEST_SUITE_P(Config, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line --check prints after a refusal: what to write instead. Never a
// PSK; the error texts themselves are those of the table above.
struct HintCase {
  // name labels the case, yaml is the text to parse, and hint is the exact single line expected
  // for the refusal the text causes.
  const char* name;
  std::string yaml;
  std::string hint;
};

void PrintTo(const HintCase& c, std::ostream* out) { *out << c.name; }

// The hints name ports by number, never by position: missing_psks lists 22 before 8080, although
// the file writes 8080 first. period_zero names port 443 and not ports[1]. Rows for a global
// setting begin "global:", and rows for a root setting carry no prefix.
const HintCase kHintCases[] = {
    {"psk_number", "ports:\n  2225:\n    psk: 12345\n",
     "port 2225: a PSK is a quoted string, a list of quoted strings or {name, key}"},
    {"psk_bad_named_key_in_global", "ports: {}\nglobal: {psk: [{key: SECRET, nom: a}]}\n",
     "global: a PSK is a quoted string, a list of quoted strings or {name, key}"},
    {"key_name", "ports: {22: {psk: {name: 'a b', key: SECRET}}}\n",
     "port 22: a key's name is 1 to 64 visible characters without spaces, such as alice or "
     "laptop-2, written {name: alice, key: \"...\"}"},
    {"key_name_like_a_key", "ports: {22: {psk: {name: SECRET, key: SECRET}}}\n",
     "port 22: a name is shown in the log and a key never: check that `name` and `key` are not "
     "swapped, and give the key a plain name such as alice"},
    {"key_names_twice", "ports: {22: {psk: [{name: a, key: SECRET}, {name: a, key: SECRET-2}]}}\n",
     "port 22: give each key a name of its own, or none"},
    {"placeholder", "ports: {22: {psk: replace-with-the-first-secret}}\n",
     "port 22: put a long random secret of your own in place of the placeholder (brimvale-knock "
     "genpsk prints one)"},
    {"period_quoted", "ports: {22: {psk: SECRET, period: '30'}}\n",
     "port 22: `period` is a whole number without quotes, 1 to 86400 seconds, such as period: 30"},
    {"guess_ban_in_global", "ports: {}\nglobal: {guess_ban: 1.5}\n",
     "global: `guess_ban` is a whole number without quotes, 0 to 86400 seconds, such as "
     "guess_ban: 600"},
    {"reject_word", "ports: {22: {psk: SECRET, reject: yes}}\n",
     "port 22: `reject` is true or false, in lower case and without quotes"},
    {"leave_policy_quoted", "ports: {}\nleave_policy: 'true'\n",
     "`leave_policy` is true or false, in lower case and without quotes"},
    {"guess_exempt_entry", "ports: {22: {psk: SECRET, guess_exempt: [example.com]}}\n",
     "port 22: `guess_exempt` is a list of addresses or prefixes, such as guess_exempt: "
     "[192.0.2.7, 2001:db8::/32]"},
    {"status_group", "ports: {}\nstatus_group: 0\n",
     "`status_group` is the name of a group, such as status_group: adm"},
    {"log_group", "ports: {}\nlog_group: 99999\n",
     "`log_group` is a whole number without quotes, an nflog group from 0 to 65535, such as "
     "log_group: 2701"},
    {"port_quoted", "ports: {\"22\": {psk: SECRET}}\n",
     "a port is a number from 0 to 65535 without quotes, such as 22:"},
    {"ports_null", "ports:\n", "`ports` maps port numbers to their settings, such as ports: {22: "
                              "{psk: \"...\"}}, or ports: {} to protect none yet"},
    {"entry_bare_psk", "ports: {22: SECRET}\n",
     "port 22: a port's settings are a mapping, such as 22: {psk: \"...\"}, or 22: {} to take "
     "them all from `global`"},
    {"ports_twice", "ports: {}\nports: {}\n",
     "write `ports` once, with every port to protect under it"},
    {"period_twice", "ports: {22: {period: 1, period: 2}}\n", "port 22: write `period` once"},
    {"missing_ports", "global: {psk: SECRET}\n",
     "list the ports to protect under `ports`, such as ports: {22: {psk: \"...\"}}, or write "
     "ports: {} to protect none yet"},
    {"positional_too_short", "ports: {22: [SECRET]}\n",
     "port 22: write the settings as a mapping, such as {psk: \"...\", period: 30}"},
    {"root_string", "SECRET\n",
     "the file is a mapping of settings, such as ports: {22: {psk: \"...\"}}"},
    {"syntax", "ports: {22: {psk: \"SECRET}}\n",
     "the file is not valid YAML at that place: check its quotes, brackets and indentation, and "
     "that it holds one document (no second ---)"},
    {"only_comments", "# ports: {}\n\n  # none\n",
     "the file holds no settings: write at least ports: {}"},
    // Validation: the first broken rule, its port named by number.
    {"missing_psks", "ports:\n  8080: {}\n  22: {}\n",
     "ports 22, 8080: give each a `psk`, or give `global` one for every port"},
    {"period_zero", "ports: {22: {psk: SECRET}, 443: {psk: SECRET, period: 0}}\n",
     "port 443: `period` is 1 to 86400 seconds, such as period: 30"},
    {"empty_psk_in_global", "ports: {22: {psk: SECRET}}\nglobal: {psk: ['']}\n",
     "global: a PSK is never empty: write a long random secret (brimvale-knock genpsk prints "
     "one)"},
    {"too_many_ports", many_ports_yaml(kMaxPorts + 1),
     "list at most 4000 ports in one configuration"},
    {"alias_bomb", testing::alias_bomb_config(50000, 10000, 4000),
     "a configuration expands to at most 1000000 nodes and 16777216 bytes of text: write "
     "settings that many ports share once in `global`, not through aliases at every port"},
    {"too_many_values", testing::ports_config_with_keys(1, kMaxPorts, kMaxPsksPerPort, "SECRET"),
     "keep the knock values valid at once to at most 200000 for all ports together: give the "
     "ports fewer PSKs (a port's own `psk` replaces the global list) or a shorter tolerance"},
};

// The fixture holds no state, because each case parses text directly and touches no file.
class HintTest : public ::testing::TestWithParam<HintCase> {};

// The hint must equal the expected text exactly, must fit on one line, and must never carry a test
// PSK, even when the refused value was itself a key.
TEST_P(HintTest, SaysWhatToWriteInstead) {
  const HintCase& c = GetParam();
  std::string hint;
  // No warnings vector is passed; only the fourth argument, the hint output, is of interest here.
  // The path is a plain name because no file is read.
  const auto parsed = parse_config(c.yaml, "config.yaml", nullptr, &hint);
  // Every hint row is a refusal. ASSERT stops the case here if the text loads, so a hint is never
  // checked against a file that was accepted.
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(hint, c.hint);
  EXPECT_EQ(hint.find('\n'), std::string::npos);
  EXPECT_EQ(hint.find("SECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Config, HintTest, ::testing::ValuesIn(kHintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// hint starts as "left over" so that the test shows each failure overwrites it rather than
// appending to it. Later it is cleared, because a successful load leaves the hint as it was.
TEST(HintTest, FilesThatCannotBeReadAndFilesThatLoad) {
  TempDir dir;
  std::string hint = "left over";
  // A missing file gets the hint about where the configuration should go. The directory check
  // below reuses the same string, which shows the hint is replaced and not added to.
  ASSERT_FALSE(load_config((dir.path() / "absent.yaml").string(), nullptr, &hint));
  EXPECT_EQ(hint, "write the configuration there, or give its path with -c");
  ASSERT_FALSE(load_config(dir.path().string(), nullptr, &hint));
  EXPECT_EQ(hint, "give the path of the configuration file, not of its folder");
  // A file that loads leaves the hint alone.
  hint.clear();
  // load_text first confirms that "ports: {}" loads with no hint requested. The next call then
  // writes the same text again and passes the cleared hint.
  ASSERT_TRUE(load_text(dir, "ports: {}\n"));
  ASSERT_TRUE(load_config(dir.write("config.yaml", "ports: {}\n"), nullptr, &hint));
  // After a successful load the hint is still the empty string it held before the call, so callers
  // may keep a hint from an earlier attempt without fearing it will be changed by a success.
  EXPECT_EQ(hint, "");
}

// A missing file is an access error, ConfigIO, not a parse error. The display carries the
// operating system's text and number for ENOENT.
TEST(LoadFileTest, MissingFileIsConfigIO) {
  TempDir dir;
  const std::string path = (dir.path() / "absent.yaml").string();
  const auto loaded = load_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigIO);
  EXPECT_EQ(loaded.error().display(),
            "Unable to access config at '" + path + "': No such file or directory (os error 2)");
}

// Opening a directory succeeds and only the read fails, with EISDIR, number 21. That is why the
// error kind is ConfigParse, unlike a missing file. The debug form nests the OS error under Io(Os
// { ... }).
TEST(LoadFileTest, DirectoryOpensButFailsToRead) {
  TempDir dir;
  const std::string path = dir.path().string();
  const auto loaded = load_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
  EXPECT_EQ(loaded.error().display(),
            "Unable to parse config at '" + path + "': Is a directory (os error 21)");
  EXPECT_EQ(loaded.error().debug(),
            "ConfigParse { path: \"" + path +
                "\", source: Io(Os { code: 21, message: \"Is a directory\" }) }");
}

// Each call reads the file afresh, with no caching by path. The first result keeps the default
// period of 30 even after the file changes under it, and the second result sees 60.
TEST(LoadFileTest, ReadsTheFileAnewOnEveryCall) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: a}}\n");
  const auto first = load_config(path);
  dir.write("config.yaml", "ports: {22: {psk: a, period: 60}}\n");
  const auto second = load_config(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // port_period falls back to the default when neither the port nor global sets a period. 30 is
  // that default, as the resolution table also shows.
  EXPECT_EQ(first->port_period(22), 30u);
  EXPECT_EQ(second->port_period(22), 60u);
}

TEST(LoadFileTest, LargeFileIsReadWhole) {
  // Larger than the first read buffer, and not a multiple of it.
  std::string yaml = "ports:\n";
  // 3000 lines of 15 to 19 bytes each make a file of about 55 KB. That is well over typical read
  // buffer sizes, and the file stays below the 1 MiB limit.
  for (int port = 1; port <= 3000; ++port) yaml += "  " + std::to_string(port) + ": {psk: k}\n";
  TempDir dir;
  const auto loaded = load_text(dir, yaml);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The count of 3000 proves that no port was lost at a buffer boundary, since every line holds
  // one distinct port.
  EXPECT_EQ(loaded->ports.size(), 3000u);
}

// Anything but a regular file of at most 1 MiB is refused before it is read
// whole, and without waiting: a FIFO with no writer, a device that never
// ends, a file one byte too large.
TEST(LoadFileTest, RefusesOtherFilesAtOnce) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "fifo.yaml";
  // The FIFO has no writer, so a loader that opened it to read and waited for data would block
  // forever. The one-second bound below catches any such wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path zero = dir.path() / "zero.yaml";
  // The link points at /dev/zero, a character device that never reaches end of file. The expected
  // message names a character device rather than a link, so the loader judges the file by what the
  // link points to.
  std::filesystem::create_symlink("/dev/zero", zero);
  // "ports: {}\n" is 10 bytes, so adding kMaxConfigBytes - 10 + 1 padding characters makes the
  // file exactly one byte larger than the limit.
  const std::string too_large =
      dir.write("large.yaml", "ports: {}\n" + std::string(kMaxConfigBytes - 10 + 1, '#'));
  const std::string limit_text =
      "the file is larger than 1048576 bytes, the most a configuration file may hold";

  // path is the file to load, display is the expected source text after the "Unable to parse
  // config at" prefix, and debug is the expected source inside the ConfigParse debug form.
  struct Case {
    std::string path;
    std::string display;
    std::string debug;
  };
  // All four refusals are ConfigParse, the directory included: each of them opens, or stats, but
  // cannot be taken as a configuration. The size limit's debug form carries the limit as a number.
  const Case cases[] = {
      {fifo, "not a regular file: it is a FIFO", "NotRegularFile { kind: \"a FIFO\" }"},
      {zero, "not a regular file: it is a character device",
       "NotRegularFile { kind: \"a character device\" }"},
      {dir.path(), "Is a directory (os error 21)",
       "Io(Os { code: 21, message: \"Is a directory\" })"},
      {too_large, limit_text, "TooLarge { limit: 1048576 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both loaders are tried on each file. The settled loader must refuse just as quickly, with
    // the same text, and not spend its pauses waiting on a file that cannot be taken.
    for (bool settled : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      const auto loaded = settled ? load_settled_config(c.path) : load_config(c.path);
      // The one-second bound is what turns a FIFO or device that blocks into a test failure rather
      // than a hang, as long as the refusal really comes before any blocking read.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
      // The expected text is rebuilt from c.path for each case, so the symlink case's message
      // names the link's path, not /dev/zero.
      EXPECT_EQ(loaded.error().display(), "Unable to parse config at '" + c.path + "': " + c.display);
      EXPECT_EQ(loaded.error().debug(),
                "ConfigParse { path: \"" + c.path + "\", source: " + c.debug + " }");
    }
  }

  // The largest file accepted.
  const std::string at_limit =
      dir.write("limit.yaml", "ports: {}\n" + std::string(kMaxConfigBytes - 10, '#'));
  // This confirms the padding arithmetic: 10 + kMaxConfigBytes - 10 bytes exactly. The following
  // load shows that the limit is inclusive, so a file of exactly kMaxConfigBytes is accepted.
  ASSERT_EQ(std::filesystem::file_size(at_limit), kMaxConfigBytes);
  const auto loaded = load_config(at_limit);
  // A comment line of a million '#' characters is still a valid YAML comment, so the only question
  // is the size, and that is within the limit.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
}

// ---------------------------------------------------------------------------
// Reading a file that may be being written.

const SettleTiming kShortSettle{.pause = std::chrono::milliseconds(30),
                                .limit = std::chrono::milliseconds(1000)};

// A file that does not change loads after one pause. The settled loader compares reads taken a
// pause apart, so the elapsed time must be at least kShortSettle.pause.
TEST(SettledLoadTest, StableFileLoadsAfterOnePause) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: a, period: 60}}\n");
  const auto start = std::chrono::steady_clock::now();
  // The warnings output is nullptr because only timing and content are checked here.
  const auto loaded = load_settled_config(path, nullptr, kShortSettle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortSettle.pause);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->port_period(22), 60u);
}

TEST(SettledLoadTest, MissingFileFailsWithoutWaiting) {
  TempDir dir;
  const std::string path = (dir.path() / "absent.yaml").string();
  // Even with the default timing, a missing file yields the same ConfigIO kind as load_config
  // gives for it. The elapsed time is not measured here.
  const auto loaded = load_settled_config(path, nullptr, SettleTiming{});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigIO);
}

/// Writes version n of the file whole and renames it into place, the way a
/// deployment tool does.
void write_version(const std::string& path, int version) {
  // The version is written to a sibling file and then renamed over the path. On POSIX, rename
  // replaces the target in one step, so a reader sees either the old file whole or the new one,
  // never a half-written mix.
  const std::string next = path + ".next";
  // The temporary stream is flushed and closed at the end of this full expression, so the text is
  // on disk before rename runs. The PSK is long enough to raise no short-PSK warning.
  std::ofstream(next, std::ios::binary)
      << "ports: {22: {psk: SECRET-0123456789, period: " << version << "}}\n";
  std::filesystem::rename(next, path);
}

TEST(SettledLoadTest, WaitsUntilTheWriterStops) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: SECRET-0, period: 99}}\n");
  // The writer writes a version during each of the loader's pauses, eight
  // in all; then the file stays as it is.
  int written = 0;
  SettleTiming timing = kShortSettle;
  // The wait callback replaces the loader's sleep between reads. It receives the pause and returns
  // whether to go on. This one does not sleep, which keeps the test fast, and it writes a new
  // version on each of its first eight calls.
  timing.wait = [&](std::chrono::milliseconds) {
    // After the eighth write the callback changes nothing, so the next two reads see the same
    // bytes and the loader settles on version 8.
    if (written < 8) write_version(path, ++written);
    return true;
  };
  const auto loaded = load_settled_config(path, nullptr, timing);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // The result is the last version, period 8, not the first period of 99 or any version in
  // between. written is 8 because the callback stops writing after eight versions, however many
  // more times it is called.
  EXPECT_EQ(loaded->port_period(22), 8u);
  EXPECT_EQ(written, 8);
}

TEST(SettledLoadTest, AWaitCutShortGivesUp) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: SECRET-0, period: 99}}\n");
  SettleTiming timing = kShortSettle;
  // A wait that returns false ends the load at once with its own message. No reads after that
  // point decide the result.
  timing.wait = [](std::chrono::milliseconds) { return false; };
  const auto loaded = load_settled_config(path, nullptr, timing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(), "Unable to parse config at '" + path +
                                          "': the wait for the file to settle was cut short");
}

TEST(SettledLoadTest, FileThatKeepsChangingIsRefused) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {}\n");
  // A real 60 ms pause against a 400 ms limit leaves room for only a few reads before the loader
  // must give up.
  SettleTiming timing{.pause = std::chrono::milliseconds(60),
                      .limit = std::chrono::milliseconds(400)};
  // A new version during every pause, for as long as the loader looks.
  int written = 0;
  // The callback sleeps for the real pause, so elapsed time advances toward the limit, and then
  // writes a new version. No two reads a pause apart ever match.
  timing.wait = [&](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    write_version(path, ++written);
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto loaded = load_settled_config(path, nullptr, timing);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigParse);
  // The message states the pause and the limit in milliseconds, taken from the timing that was
  // passed in, so changing either value changes the expected text.
  EXPECT_EQ(loaded.error().display(),
            "Unable to parse config at '" + path +
                "': the file kept changing while it was read: no two reads 60 ms apart gave the "
                "same bytes within 400 ms");
  // took is at least timing.limit: the loader refuses only once the limit is spent, not after a
  // fixed number of tries. The debug text must not show any of the versions' PSKs.
  EXPECT_GE(took, timing.limit);
  EXPECT_EQ(loaded.error().debug().find("SECRET"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Warnings: they never refuse a file, carry a position where the reader
// knows one, and never a PSK.

std::vector<std::string> texts(const std::vector<ConfigWarning>& warnings) {
  // Only the text of each warning is kept, in the order given, so the test compares both the
  // wording and the order of the warnings.
  std::vector<std::string> out;
  for (const ConfigWarning& warning : warnings) out.push_back(warning.text);
  return out;
}

// loads says whether the text is also accepted. Warnings are collected even for a text that is
// then refused, as unknown_key_kept_when_refused shows.
struct WarningCase {
  const char* name;
  std::string yaml;
  bool loads;
  std::vector<std::string> warnings;
};

void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

// Long enough, and not a placeholder: warns about nothing.
#define GOOD_PSK "SEIEWA-w3u9r7h0d4k6e0020"

// Counting bytes: "SECRET-15-bytes" has 15 and "SECRET-16-bytes!" has 16, so only SECRET and
// SECRET2 count as short for port 80, giving "2 PSKs". Port 443 inherits global's short PSK, but
// that key is reported once, as `global`. For knock_budget, port 80 has 3 x (200 / 10 + 2) = 66,
// over 64, while port 22 has 2 x (30 / 1 + 2) = 64, which is not more than 64 and so not reported.
const WarningCase kWarningCases[] = {
    {"none", "ports:\n  22: {psk: " GOOD_PSK "}\n", true, {}},
    {"unknown_key_misspelt", "ports:\n  22:\n    psk: " GOOD_PSK "\n    tolerence: 5\n", true,
     {"unknown key `tolerence` at line 4 column 5, ignored (did you mean `tolerance`?)"}},
    {"unknown_keys_at_every_level",
     "comment: anything\nports:\n  22: {psk: " GOOD_PSK ", guess_limt: 3, Reject: true}\n"
     "global: {perod: 5, pks: x}\nleave-policy: true\n",
     true,
     {"unknown key `comment` at line 1 column 1, ignored",
      "unknown key `guess_limt` at line 3 column 39, ignored (did you mean `guess_limit`?)",
      "unknown key `Reject` at line 3 column 54, ignored (did you mean `reject`?)",
      "unknown key `perod` at line 4 column 10, ignored (did you mean `period`?)",
      "unknown key `pks` at line 4 column 20, ignored (did you mean `psk`?)",
      "unknown key `leave-policy` at line 5 column 1, ignored (did you mean `leave_policy`?)"}},
    // A key that is not a plain word may be a PSK pasted in the wrong place.
    {"unknown_key_guess_exempt_misspelt",
     "ports:\n  22: {psk: " GOOD_PSK ", guess_exmpt: [192.0.2.7]}\nglobal: {guess_exemt: []}\n",
     true,
     {"unknown key `guess_exmpt` at line 2 column 39, ignored (did you mean `guess_exempt`?)",
      "unknown key `guess_exemt` at line 3 column 10, ignored (did you mean `guess_exempt`?)"}},
    {"unknown_key_not_named",
     "ports: {}\nSECRET-0123: 1\n\"SECRET key\": 2\n? [SECRET]\n: 3\n7: 4\n", true,
     {"unknown key at line 2 column 1, ignored", "unknown key at line 3 column 1, ignored",
      "unknown key at line 4 column 3, ignored", "unknown key at line 6 column 1, ignored",
      "No ports configured: nothing is protected until a port is added and the "
      "configuration reloaded"}},
    {"unknown_key_in_anchored_entry_once",
     "base: &base {psk: " GOOD_PSK ", tolerence: 1}\nports:\n  22: *base\n  80: *base\n", true,
     {"unknown key `base` at line 1 column 1, ignored",
      "unknown key `tolerence` at line 1 column 45, ignored (did you mean `tolerance`?)"}},
    {"unknown_key_kept_when_refused", "ports:\n  22:\n    pks: " GOOD_PSK "\n", false,
     {"unknown key `pks` at line 3 column 5, ignored (did you mean `psk`?)"}},
    {"port_given_twice",
     "ports:\n  22: {psk: " GOOD_PSK "}\n  80: {psk: " GOOD_PSK "}\n  0x16: {psk: " GOOD_PSK
     "}\n  22: {psk: " GOOD_PSK "}\n",
     true,
     {"port 22 is given twice in `ports`, at line 2 and at line 4: the entry at line 4 is used, "
      "the earlier one ignored",
      "port 22 is given twice in `ports`, at line 4 and at line 5: the entry at line 5 is used, "
      "the earlier one ignored"}},
    {"no_psk", "ports:\n  2222: {psk: []}\n  22: {}\nglobal: {psk: []}\n", true,
     {"port 22 has no PSK: it is closed to everyone",
      "port 2222 has no PSK: it is closed to everyone"}},
    {"port_zero", "ports: {0: {psk: " GOOD_PSK "}}\n", true,
     {"port 0 is listed, but no TCP connection uses port 0: the entry protects nothing"}},
    {"short_psks",
     "ports:\n  22: {psk: SECRET-15-bytes}\n  80: {psk: [SECRET-16-bytes!, SECRET, SECRET2]}\n"
     "  443: {}\nglobal: {psk: SECRET}\n",
     true,
     {"port 22 has a PSK shorter than 16 bytes: use a long random secret",
      "port 80 has 2 PSKs shorter than 16 bytes: use long random secrets",
      "`global` has a PSK shorter than 16 bytes: use a long random secret"}},
    // The shipped placeholders themselves are refused; these only look like them.
    {"placeholders",
     "ports:\n  22: {psk: replace-with-my-own-secret}\n"
     "  80: {psk: [\"Replace with the real one\", " GOOD_PSK ", replace_with_x_and_y_and_z]}\n",
     true,
     {"port 22 has a PSK that looks like a placeholder (\"replace with ...\"): it must be replaced "
      "with a long random secret",
      "port 80 has 2 PSKs that look like placeholders (\"replace with ...\"): they must be "
      "replaced with long random secrets"}},
    {"no_ports", "ports: {}\nglobal: {psk: " GOOD_PSK "}\n", true,
     {"No ports configured: nothing is protected until a port is added and the configuration "
      "reloaded"}},
    {"unknown_key_near_the_new_settings",
     "ports: {22: {psk: " GOOD_PSK "}}\nstatus_groups: adm\nlog-group: 5\n", true,
     {"unknown key `status_groups` at line 2 column 1, ignored (did you mean `status_group`?)",
      "unknown key `log-group` at line 3 column 1, ignored (did you mean `log_group`?)"}},
    {"knock_budget",
     "ports:\n  22: {psk: [" GOOD_PSK ", " GOOD_PSK "], period: 1, tolerance: 30}\n"
     "  80: {period: 10, tolerance: 200}\nglobal: {psk: [" GOOD_PSK ", " GOOD_PSK ", " GOOD_PSK
     "]}\n",
     true,
     {"port 80 has up to 66 knock values valid at once (3 PSKs x (tolerance 200 div period 10 + "
      "2)), more than 64: each one makes a guessed sequence number likelier to open the port; "
      "use fewer PSKs or a shorter tolerance"}},
    {"in_document_order_then_by_port",
     "ports:\n  80: {psk: []}\n  22: {psk: " GOOD_PSK ", colour: red}\n", true,
     {"unknown key `colour` at line 3 column 39, ignored", "port 80 has no PSK: it is closed to everyone"}},
};

// The fixture holds no state, because each case parses text directly and touches no file.
class WarningTest : public ::testing::TestWithParam<WarningCase> {};

// Warnings are reported, never raised as failures: whether the text loads depends on the text
// alone, and the warnings list must match exactly in content and order.
TEST_P(WarningTest, WarnsWithPositionsAndNeverRefuses) {
  const WarningCase& c = GetParam();
  std::vector<ConfigWarning> warnings;
  // The path is only a name here, with no file behind it, so no owner or mode warning can appear.
  // FileOwnerAndMode below covers those.
  const auto parsed = parse_config(c.yaml, "config.yaml", &warnings);
  EXPECT_EQ(parsed.has_value(), c.loads);
  EXPECT_EQ(texts(warnings), c.warnings);
  for (const ConfigWarning& warning : warnings) {
    // Each warning must fit on one line, so that a log keeps one warning per record.
    EXPECT_EQ(warning.text.find('\n'), std::string::npos) << warning.text;
  }
  // Warnings add nothing to what loads: without them the result is the same.
  const auto quiet = parse_config(c.yaml, "config.yaml");
  EXPECT_EQ(quiet.has_value(), parsed.has_value());
  if (parsed && quiet) {
    // Comparing the records shows that collecting warnings changes nothing in what is loaded.
    EXPECT_EQ(*parsed, *quiet);
  }
}

INSTANTIATE_TEST_SUITE_P(Config, WarningTest, ::testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigWarningTest, NoWarningCarriesAPsk) {
  // Every kind of warning at once, with PSKs (and keys that could be PSKs)
  // that all hold SECRET.
  const std::string yaml =
      "ports:\n"
      "  0: {psk: SECRETa}\n"
      "  22: {psk: [SECRETb, SECRETc, SECRETd, SECRETe], period: 1, tolerance: 30}\n"
      "  22: {psk: [SECRET-long-enough-1, SECRET-long-enough-2], period: 1, tolerance: 100,"
      " SECRET-9: 1}\n"
      "  80: {psk: [], 'SECRET key': x}\n"
      "  443: {}\n"
      "global: {psk: [SECRETf, replace-with-SECRET-text], pks: SECRETg}\n"
      "SECRET0: x\n";
  // The text gives every warning kind at once. Port 22 appears twice, port 0 appears, port 80 has
  // no PSK, several PSKs are short, one key looks like a placeholder, and the second entry for
  // port 22 has 2 x (100 / 1 + 2) = 204 knock values. Unknown keys appear both named and unnamed.
  std::vector<ConfigWarning> warnings;
  TempDir dir;
  const std::string path = dir.write("config.yaml", yaml);
  ::chmod(path.c_str(), 0644);
  // The chmod to 0644 before this load is what raises the mode warning, so this test also sees the
  // one warning kind that only a real file can give.
  const auto loaded = load_config(path, &warnings);
  // The file must load, because a refusal would stop warnings from being collected and the check
  // below would look at too little.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // Each kind is there, so the check below looked at all of them.
  const std::string all = fmt::format("{}", fmt::join(texts(warnings), "\n"));
  // Each expected kind must appear, so that the SECRET search afterwards has examined every kind
  // of warning rather than passing on an empty list.
  for (const char* kind : {"unknown key at", "unknown key `pks`", "given twice", "has no PSK",
                           "port 0 is listed", "shorter than 16 bytes", "placeholder",
                           "knock values valid at once", "mode 0644"}) {
    EXPECT_NE(all.find(kind), std::string::npos) << kind << " in\n" << all;
  }
  // Neither a key nor a key-shaped map key may appear, and neither may the placeholder-like text.
  // describe_effective_settings is held to the same rule for the loaded record.
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(all.find("replace-with"), std::string::npos) << all;
  EXPECT_EQ(describe_effective_settings(*loaded).find("SECRET"), std::string::npos);
}

// The shipped example protects no port; its commented ports, taken in as
// they are, are refused for their placeholders.
TEST(ConfigWarningTest, TheShippedExampleProtectsNothingAndItsPlaceholdersAreRefused) {
  // The example configuration is read whole and in binary, so the text parsed is byte for byte the
  // shipped file, whatever its line endings.
  std::ifstream file(BRIMVALE_EXAMPLE_CONFIG, std::ios::binary);
  std::stringstream read;
  read << file.rdbuf();
  const std::string text = read.str();
  std::vector<ConfigWarning> warnings;
  const auto parsed = parse_config(text, BRIMVALE_EXAMPLE_CONFIG, &warnings);
  // The example must load as it is, with no ports and only the no-ports warning, so a fresh
  // install starts without errors and without refusals.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_TRUE(parsed->ports.empty());
  EXPECT_EQ(texts(warnings),
            (std::vector<std::string>{"No ports configured: nothing is protected until a port is "
                                      "added and the configuration reloaded"}));

  // Every placeholder the example prints is one the reader refuses.
  std::size_t placeholders = 0;
  // Each pass finds the next quoted text beginning "replace-with-" and counts it. The search
  // resumes one character past the last match, and the loop expects to find three.
  for (std::size_t at = text.find("\"replace-with-"); at != std::string::npos;
       at = text.find("\"replace-with-", at + 1), ++placeholders) {
    // The PSK runs from just after the opening quote up to the next quote: its length is the
    // closing quote's position minus at minus 1.
    const std::string psk = text.substr(at + 1, text.find('"', at + 1) - at - 1);
    // shipped_placeholder must recognise every such text from the example, so none of the
    // example's placeholders can be put into use unchanged.
    EXPECT_TRUE(shipped_placeholder(psk).has_value()) << psk;
  }
  EXPECT_EQ(placeholders, 3u);

  // What the file tells the operator to do: drop `ports: {}` and the "# "
  // in front of the commented `ports:` block.
  std::istringstream lines(text);
  std::string edited, line;
  bool in_block = false;
  // The loop removes the line "ports: {}" and uncomments the block that starts at "# ports:", up
  // to the first empty line. All other lines are kept as they are.
  while (std::getline(lines, line)) {
    if (line == "ports: {}") continue;
    if (line == "# ports:") in_block = true;
    if (line.empty()) in_block = false;  // the block ends at the blank line after it
    // Inside the block a leading "# " loses both characters. Any other line loses only its first
    // character, which covers a lone "#" line that keeps the block's lines in place.
    if (in_block) line.erase(0, line.starts_with("# ") ? 2 : 1);
    edited += line + '\n';
  }
  std::string hint;
  // The edited text is parsed with a hint requested, to show that the reader names the first
  // placeholder it meets, port 22's, and gives the matching hint.
  const auto refused = parse_config(edited, BRIMVALE_EXAMPLE_CONFIG, nullptr, &hint);
  ASSERT_FALSE(refused.has_value()) << edited;
  // Only the start of the message is compared, because the line number depends on the layout of
  // the example file.
  EXPECT_TRUE(refused.error().source()->display().starts_with(
      "ports.22.psk: the PSK is the placeholder `replace-with-a-long-random-secret` of the "
      "shipped example configuration, which anyone can read at line "))
      << refused.error().display();
  // The hint is the same one that the placeholder row of the hint table expects, so a refusal from
  // the edited example points the operator to the same fix.
  EXPECT_EQ(hint,
            "port 22: put a long random secret of your own in place of the placeholder "
            "(brimvale-knock genpsk prints one)");
}

TEST(ConfigWarningTest, FileOwnerAndMode) {
  // mode and owner are applied to the file before both loads, and warnings lists what both loaders
  // must report for that combination.
  struct Case {
    mode_t mode;
    uid_t owner;
    std::vector<std::string> warnings;
  };
  // Only group and other bits matter, so 0400 and 0700 raise no warning, while 0640 (readable by
  // group) and 0602 (writable by others) both do. A file owned by uid 65534, rather than uid 0,
  // raises the ownership warning.
  const Case cases[] = {
      {0600, 0, {}},
      {0400, 0, {}},
      {0700, 0, {}},
      {0640, 0,
       {"the configuration file is readable or writable by group or others (mode 0640): it holds "
        "the PSKs, make it mode 0600"}},
      {0602, 0,
       {"the configuration file is readable or writable by group or others (mode 0602): it holds "
        "the PSKs, make it mode 0600"}},
      {0600, 65534,
       {"the configuration file is owned by uid 65534, not by root: its owner can change the PSKs "
        "and the protected ports"}},
  };
  // Changing a file's owner to root and to another uid needs root, so a run as any other user
  // skips the whole test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to root and to others";
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: " GOOD_PSK "}}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}", c.mode, c.owner));
    // A group of -1 leaves the file's group unchanged under POSIX chown, so only the owner moves
    // between cases.
    ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Both loaders must give the same warnings for the same file, so the settled path stats the
    // file just as the plain one does.
    for (bool settled : {false, true}) {
      std::vector<ConfigWarning> warnings;
      const auto loaded = settled ? load_settled_config(path, &warnings, kShortSettle)
                                  : load_config(path, &warnings);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(texts(warnings), c.warnings);
    }
    // Text without a file has no owner or mode to warn about.
    std::vector<ConfigWarning> warnings;
    // The same text, parsed with the file's path as a name only, gives no warnings: owner and mode
    // come from the file, not from the text or its name.
    ASSERT_TRUE(parse_config("ports: {22: {psk: " GOOD_PSK "}}\n", path, &warnings).has_value());
    EXPECT_TRUE(warnings.empty());
  }
}

TEST(DescribeTest, OneLinePerPortWithEffectiveSettings) {
  const auto parsed = parse_config(
      "ports:\n  443: {psk: " GOOD_PSK ", reject: true, guess_limit: 0,"
      " guess_exempt: [2001:db8::1/32, 192.0.2.7]}\n  22: {}\n"
      "  8080: {psk: [], period: 60, tolerance: 0, guess_ban: 3600,"
      " guess_exempt: [10.1.2.3/8, 10.9.9.9]}\n"
      "global: {psk: [" GOOD_PSK ", " GOOD_PSK "], tolerance: 5}\n",
      "config.yaml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(describe_effective_settings(*parsed),
            "port 22: period 30, tolerance 5, reject false, PSKs 2, guess_limit 10, guess_ban 0, "
            "guess_exempt []\n"
            "port 443: period 30, tolerance 5, reject true, PSKs 1, guess_limit 0, guess_ban 0, "
            "guess_exempt [192.0.2.7, 2001:db8::/32]\n"
            "port 8080: period 60, tolerance 0, reject false, PSKs 0, guess_limit 10, guess_ban "
            "3600, guess_exempt [10.0.0.0/8]\n");
  // A configuration with no ports describes as the empty string, with no header line and no
  // trailing newline.
  EXPECT_EQ(describe_effective_settings(Config{}), "");
}

TEST(DescribeTest, KeyNamesWhenThePortsKeysHaveAny) {
  const auto parsed = parse_config(
      "ports:\n  22: {}\n  80: {psk: [" GOOD_PSK "]}\n"
      "global: {psk: [{name: alice, key: " GOOD_PSK "1}, " GOOD_PSK "2, {name: bob, key: " GOOD_PSK
      "3}]}\n",
      "config.yaml");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // A key without a name is shown as # followed by its 1-based position, here #2. That is why key
  // names may not begin with #, as the key_name_like_a_position case checks.
  EXPECT_EQ(parsed->port_key_names(22), (std::vector<std::string>{"alice", "#2", "bob"}));
  // The keys list is added to a port's line only when its keys carry some names. Port 80's own
  // single unnamed key gets no list, and the global tolerance of 10 here matches the default.
  EXPECT_EQ(describe_effective_settings(*parsed),
            "port 22: period 30, tolerance 10, reject false, PSKs 3, guess_limit 10, guess_ban 0, "
            "guess_exempt [], keys [alice, #2, bob]\n"
            "port 80: period 30, tolerance 10, reject false, PSKs 1, guess_limit 10, guess_ban 0, "
            "guess_exempt []\n");
}

// ---------------------------------------------------------------------------
// Resolution against `global` and the defaults.

constexpr const char* kWorkedExample =
    "global:\n"
    "  psk: [first-global, second-global]\n"
    "  period: 60\n"
    "ports:\n"
    "  22:\n"
    "    reject: true\n"
    "  443:\n"
    "    psk: own\n"
    "    period: 30\n"
    "  8080: {}\n"
    "leave_policy: true\n"
    "comment: any text\n";

// The fully resolved settings a port should show. psks is nullopt when no PSK is set at the port
// or in global, which is not the same as an empty list set somewhere.
struct Effective {
  std::uint16_t port;
  std::optional<std::vector<std::string>> psks;
  std::uint64_t period;
  std::uint64_t tolerance;
  bool reject;
  // The guess fields have defaults, so cases written with only the first five values expect the
  // default limit and ban and an empty exempt list.
  std::uint64_t guess_limit = kDefaultGuessLimit;
  std::uint64_t guess_ban = kDefaultGuessBan;
  /// As port_settings gives it: sorted, each prefix once, none inside another.
  std::vector<std::string> guess_exempt = {};
};

// port_numbers is compared with port_numbers() exactly, and leave with leave(). effective may name
// ports absent from the file, which must resolve through global and the defaults.
struct ResolveCase {
  const char* name;
  std::string yaml;
  std::vector<std::uint16_t> port_numbers;
  bool leave;
  std::vector<Effective> effective;  // includes ports not in the file
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.name; }

using Psks = std::vector<std::string>;

const ResolveCase kResolveCases[] = {
    {"worked_example", kWorkedExample, {22, 443, 8080}, true,
     {{22, Psks{"first-global", "second-global"}, 60, 10, true},
      {443, Psks{"own"}, 30, 10, false},
      {8080, Psks{"first-global", "second-global"}, 60, 10, false},
      {9999, Psks{"first-global", "second-global"}, 60, 10, false}}},
    {"defaults_without_global", "ports: {22: {psk: k}}\n", {22}, false,
     {{22, Psks{"k"}, 30, 10, false}, {23, std::nullopt, 30, 10, false}}},
    {"global_period_applies", "ports: {22: {psk: k}}\nglobal: {period: 60}\n", {22}, false,
     {{22, Psks{"k"}, 60, 10, false}}},
    {"own_values_win_over_global",
     "ports: {22: {psk: [x, y], period: 45, tolerance: 0, reject: false}}\n"
     "global: {psk: g, period: 60, tolerance: 20, reject: true}\n",
     {22}, false,
     {{22, Psks{"x", "y"}, 45, 0, false}, {80, Psks{"g"}, 60, 20, true}}},
    {"own_empty_list_replaces_global", "ports: {22: {psk: []}}\nglobal: {psk: [g]}\n", {22}, false,
     {{22, Psks{}, 30, 10, false}}},
    {"leave_policy_false", "ports: {}\nleave_policy: false\n", {}, false, {}},
    {"guess_settings_resolved_separately",
     "ports:\n  22: {psk: k, guess_limit: 0}\n  80: {psk: k, guess_ban: 5}\n  443: {psk: k}\n"
     "global: {guess_ban: 600}\n",
     {22, 80, 443}, false,
     {{22, Psks{"k"}, 30, 10, false, 0, 600},
      {80, Psks{"k"}, 30, 10, false, 10, 5},
      {443, Psks{"k"}, 30, 10, false, 10, 600},
      {1, std::nullopt, 30, 10, false, 10, 600}}},
    {"guess_ban_default_is_no_ban", "ports: {22: {psk: k}}\n", {22}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0}}},
    {"guess_exempt_global_only",
     "ports: {22: {psk: k}, 80: {psk: k, guess_exempt: []}}\n"
     "global: {guess_exempt: [\"2001:db8::/32\", 192.0.2.7]}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}},
      {1, std::nullopt, 30, 10, false, 10, 0, {"192.0.2.7", "2001:db8::/32"}}}},
    {"guess_exempt_port_only", "ports: {22: {psk: k, guess_exempt: [10.0.0.0/8]}, 80: {psk: k}}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"10.0.0.0/8"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {}}}},
    // Unlike `psk`, a port's list adds to global's; duplicates and prefixes
    // inside another go.
    {"guess_exempt_port_adds_to_global",
     "ports:\n  22: {psk: k, guess_exempt: [192.0.2.7, 10.1.2.3, 10.0.0.0/8, \"2001:db8::1\","
     " \"2001:db8::/32\"]}\n  80: {psk: k, guess_exempt: [198.51.100.1, 10.1.2.3]}\n"
     "global: {guess_exempt: [192.0.2.0/24, 10.1.2.3, \"::/0\"]}\n",
     {22, 80}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"10.0.0.0/8", "192.0.2.0/24", "::/0"}},
      {80, Psks{"k"}, 30, 10, false, 10, 0, {"10.1.2.3", "192.0.2.0/24", "198.51.100.1", "::/0"}},
      {443, std::nullopt, 30, 10, false, 10, 0, {"10.1.2.3", "192.0.2.0/24", "::/0"}}}},
    {"guess_exempt_ipv6",
     "ports:\n  22:\n    psk: k\n    guess_exempt:\n      - 2001:db8:1::/48\n      - fe80::1\n"
     "      - 2001:db8:1:2::/64\nglobal: {guess_exempt: [\"2001:db8::/47\"]}\n",
     {22}, false,
     {{22, Psks{"k"}, 30, 10, false, 10, 0, {"2001:db8::/47", "fe80::1"}}}},
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

// Each setting falls back independently, from the port to global to the default. A port's own
// empty psk list replaces global's, while a port's guess_exempt adds to global's.
TEST_P(ResolveTest, ResolvesEachSettingFromPortThenGlobalThenDefault) {
  const ResolveCase& c = GetParam();
  TempDir dir;
  // The file route is used, so these cases also pass through the same reading and validation as a
  // real configuration.
  const auto config = load_text(dir, c.yaml);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->port_numbers(), c.port_numbers);
  EXPECT_EQ(config->leave(), c.leave);
  for (const Effective& e : c.effective) {
    SCOPED_TRACE(e.port);
    // The resolved PSKs, as text.
    std::optional<std::vector<std::string>> psks;
    // port_psks gives no value when no PSK is set at the port or in global. psks then stays
    // nullopt, while an empty list that is set yields an empty vector.
    if (auto secrets = config->port_psks(e.port)) {
      psks.emplace();
      // The secrets are copied out as text through view(), so expected PSKs can be written as
      // plain strings.
      for (const Secret& s : *secrets) psks->emplace_back(s.view());
    }
    EXPECT_EQ(psks, e.psks);
    EXPECT_EQ(config->port_period(e.port), e.period);
    EXPECT_EQ(config->port_tolerance(e.port), e.tolerance);
    EXPECT_EQ(config->port_reject(e.port), e.reject);
    EXPECT_EQ(config->port_guess_limit(e.port), e.guess_limit);
    EXPECT_EQ(config->port_guess_ban(e.port), e.guess_ban);
    // All of them at once, the same.
    const PortSettings settings = config->port_settings(e.port);
    EXPECT_EQ(settings.port, e.port);
    EXPECT_EQ(settings.period, e.period);
    EXPECT_EQ(settings.tolerance, e.tolerance);
    EXPECT_EQ(settings.reject, e.reject);
    EXPECT_EQ(settings.guess_limit, e.guess_limit);
    EXPECT_EQ(settings.guess_ban, e.guess_ban);
    // psk_count is 0 both when no PSK is set anywhere and when the set list is empty, and
    // port_psk_count must return the same number.
    EXPECT_EQ(settings.psk_count, e.psks ? e.psks->size() : 0);
    EXPECT_EQ(settings.psk_count, config->port_psk_count(e.port));
    std::vector<std::string> exempt;
    // The merged exempt list comes out as prefix texts in port_settings' order, which is what
    // Effective's guess_exempt lists are written in.
    for (const AddressPrefix& prefix : settings.guess_exempt) exempt.push_back(prefix.text());
    EXPECT_EQ(exempt, e.guess_exempt);
  }
}

INSTANTIATE_TEST_SUITE_P(Config, ResolveTest, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Equality as parsed.

struct EqualityCase {
  const char* name;
  std::string before;
  std::string after;
  bool equal;
};

void PrintTo(const EqualityCase& c, std::ostream* out) { *out << c.name; }

// Equality compares the records as written. period: 30, guess_limit: 10, leave_policy: false or
// guess_exempt: [] written out counts as a change, even though each resolves to the same value as
// leaving it out. Port order, hexadecimal port numbers, unknown keys and host bits in a prefix
// make no difference, because they are gone by the time the record is stored.
const EqualityCase kEqualityCases[] = {
    {"same_file", kWorkedExample, kWorkedExample, true},
    {"ports_reordered", "ports:\n  22: {psk: a}\n  80: {psk: b}\n",
     "ports:\n  80: {psk: b}\n  22: {psk: a}\n", true},
    {"port_written_in_hex", "ports: {22: {psk: a}}\n", "ports: {0x16: {psk: a}}\n", true},
    {"unknown_key_added", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a, note: x}}\nn: 1\n",
     true},
    {"null_global_same_as_absent", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}}\nglobal:\n",
     true},
    {"default_period_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, period: 30}}\n", false},
    {"false_leave_policy_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a}}\nleave_policy: false\n", false},
    {"empty_global_written_out", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}}\nglobal: {}\n",
     false},
    {"single_psk_versus_list_of_it", "ports: {22: {psk: a}}\n", "ports: {22: {psk: [a]}}\n",
     false},
    {"psk_list_reordered", "ports: {22: {psk: [a, b]}}\n", "ports: {22: {psk: [b, a]}}\n", false},
    {"psk_changed", "ports: {22: {psk: a}}\n", "ports: {22: {psk: A}}\n", false},
    {"default_guess_limit_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, guess_limit: 10}}\n", false},
    {"guess_ban_changed", "ports: {22: {psk: a}}\nglobal: {guess_ban: 60}\n",
     "ports: {22: {psk: a}}\nglobal: {guess_ban: 61}\n", false},
    {"port_added", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}, 23: {psk: a}}\n", false},
    {"exempt_address_with_full_length", "ports: {22: {psk: a, guess_exempt: [192.0.2.7]}}\n",
     "ports: {22: {psk: a, guess_exempt: [192.0.2.7/32]}}\n", true},
    {"exempt_host_bits_written", "ports: {}\nglobal: {guess_exempt: [\"2001:db8::/32\"]}\n",
     "ports: {}\nglobal: {guess_exempt: [\"2001:db8::1/32\"]}\n", true},
    {"exempt_list_reordered", "ports: {22: {psk: a, guess_exempt: [10.0.0.1, 10.0.0.2]}}\n",
     "ports: {22: {psk: a, guess_exempt: [10.0.0.2, 10.0.0.1]}}\n", false},
    {"empty_exempt_list_written_out", "ports: {22: {psk: a}}\n",
     "ports: {22: {psk: a, guess_exempt: []}}\n", false},
    {"exempt_prefix_changed", "ports: {22: {psk: a, guess_exempt: [10.0.0.0/8]}}\n",
     "ports: {22: {psk: a, guess_exempt: [10.0.0.0/9]}}\n", false},
    {"global_psk_moved_to_port", "ports: {22: {}}\nglobal: {psk: a}\n",
     "ports: {22: {psk: a}}\nglobal: {}\n", false},
};

// The fixture holds no state, because each case writes its own two files.
class EqualityTest : public ::testing::TestWithParam<EqualityCase> {};

// Each pair is loaded from two files in one directory, and the comparison is checked in both
// directions, so operator== must be symmetric.
TEST_P(EqualityTest, ComparesAsParsedNotAsResolved) {
  const EqualityCase& c = GetParam();
  TempDir dir;
  const auto before = load_config(dir.write("before.yaml", c.before));
  const auto after = load_config(dir.write("after.yaml", c.after));
  ASSERT_TRUE(before.has_value()) << before.error().display();
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(*before == *after, c.equal);
  EXPECT_EQ(*after == *before, c.equal);
}

INSTANTIATE_TEST_SUITE_P(Config, EqualityTest, ::testing::ValuesIn(kEqualityCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The per-tick lookups allocate nothing, and a refused alias bomb little.

std::atomic<long> g_allocations{0};
// A running total of requested bytes that is never reduced on free. Differences taken across a
// call measure everything that call allocated, not its peak.
std::atomic<std::size_t> g_allocated_bytes{0};

}  // namespace
}  // namespace brimvale

// Counting replacements of the global allocation functions; GCC cannot see
// that this operator new and operator delete belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed ordering is enough: the counters are only read after the code being measured has
  // returned, on the same thread.
  brimvale::g_allocations.fetch_add(1, std::memory_order_relaxed);
  brimvale::g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  // A request for zero bytes asks malloc for one, so each successful call returns a distinct,
  // non-null pointer. On failure it throws std::bad_alloc, as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Plain and sized delete both go to free, matching the malloc above, so memory from the counting
// operator new is never released through the default allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brimvale {
namespace {

// The lookups a daemon makes on each tick must not allocate. The configuration is loaded before
// the count starts, so only the lookups themselves are measured.
TEST(ResolveAllocationTest, TickLookupsDoNotAllocate) {
  TempDir dir;
  const auto config = load_text(dir, kWorkedExample);
  ASSERT_TRUE(config.has_value());
  std::uint64_t sum = 0;
  const long before = g_allocations.load();
  // Port 9999 is absent from the file, so it exercises the global and default path as well as the
  // ports that are present.
  for (std::uint16_t port : {22, 443, 8080, 9999}) {
    sum += config->port_period(port) + config->port_tolerance(port) + config->port_reject(port) +
           config->port_guess_limit(port) + config->port_guess_ban(port);
  }
  const long after = g_allocations.load();
  // Any allocation by any lookup, even one for the absent port, makes the difference non-zero.
  EXPECT_EQ(after - before, 0);
  // Periods are 60 + 30 + 60 + 60, tolerances are 4 x 10, reject adds 1 for port 22 alone, and
  // each of the four ports adds the default guess limit of 10 plus the default ban. The sum proves
  // that the lookups really ran and returned the resolved values.
  EXPECT_EQ(sum, 60u + 30 + 60 + 60 + 4 * 10 + 1 + 4 * (10 + kDefaultGuessBan));
}

// name labels the case, and yaml holds text that the reader must refuse for its expanded size.
struct BombCase {
  const char* name;
  std::string yaml;
};

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

// The wide bomb repeats a 50,000-byte string 10,000 times in a list that 4000 ports alias. The
// nested one stacks aliases eight levels deep. Both are refused by the expansion limits, as the
// load table shows.
const BombCase kBombCases[] = {
    {"wide", testing::alias_bomb_config(50000, 10000, 4000)},
    {"nested", testing::nested_alias_config(8)},
};

class ExpansionMemoryTest : public ::testing::TestWithParam<BombCase> {};

// The count stops the parse before anything of the expanded size is built:
// what a refusal allocates in all (not only at its peak) stays within a
// small multiple of the text (measured: 0.6 MB for the wide one's 150 KB),
// far below the 16 MiB a reader that copied each alias would build before
// it could count them.
TEST_P(ExpansionMemoryTest, ARefusalAllocatesLittleMoreThanTheText) {
  const BombCase& c = GetParam();
  // The byte counter is read before and after the parse, so the difference is everything the
  // refused parse allocated in total.
  const std::size_t before = g_allocated_bytes.load();
  const auto parsed = parse_config(c.yaml, "bomb.yaml");
  const std::size_t allocated = g_allocated_bytes.load() - before;
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), Error::Kind::ConfigParse);
  // The bound is 8 times the text plus 1 MiB. The text of the wide bomb is about 150 KB, so the
  // bound is roughly 2.2 MB.
  EXPECT_LT(allocated, 8 * c.yaml.size() + (std::size_t{1} << 20));
}

INSTANTIATE_TEST_SUITE_P(Config, ExpansionMemoryTest, ::testing::ValuesIn(kBombCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimvale
