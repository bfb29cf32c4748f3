// Loading, validation, resolution and equality of the configuration file,
// driven by tables of small YAML files.
#include "config/config.h"
#include "config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <string>

#include "support/temp_dir.h"

namespace brimvale {

// Readable failure output for the records.
void PrintTo(const PskPortConfig& psk, std::ostream* out) {
  if (const auto* single = std::get_if<std::string>(&psk.value)) {
    *out << '"' << *single << '"';
    return;
  }
  *out << '[';
  for (const auto& text : std::get<std::vector<std::string>>(psk.value)) *out << '"' << text << "\",";
  *out << ']';
}

void PrintTo(const PortConfig& port, std::ostream* out) {
  *out << "{psk: ";
  if (port.psk) PrintTo(*port.psk, out); else *out << '-';
  *out << ", period: " << (port.period ? std::to_string(*port.period) : "-");
  *out << ", tolerance: " << (port.tolerance ? std::to_string(*port.tolerance) : "-");
  *out << ", reject: " << (port.reject ? (*port.reject ? "true" : "false") : "-") << '}';
}

void PrintTo(const Config& config, std::ostream* out) {
  *out << "{ports: {";
  for (const auto& [number, port] : config.ports) {
    *out << number << ": ";
    PrintTo(port, out);
    *out << ", ";
  }
  *out << "}, global: ";
  if (config.global) PrintTo(*config.global, out); else *out << '-';
  *out << ", leave_policy: "
       << (config.leave_policy ? (*config.leave_policy ? "true" : "false") : "-") << '}';
}

namespace {

PskPortConfig one(std::string psk) { return PskPortConfig{std::move(psk)}; }
PskPortConfig list(std::vector<std::string> psks) { return PskPortConfig{std::move(psks)}; }

using testing::TempDir;

std::expected<Config, Error> load_text(const TempDir& dir, std::string_view yaml) {
  return load_config(dir.write("config.yaml", yaml));
}

// ---------------------------------------------------------------------------
// Loading: every message of the reader and of validation, and what loads.

enum class Outcome { Loads, ParseError, ValidationError };

struct LoadCase {
  const char* name;
  std::string yaml;
  Outcome outcome;
  std::string message;  // the error's source text, when it fails
  Config expected{};    // the loaded configuration, when it loads
};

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
    {"alias_cycle_as_entry", "ports: &p {22: *p}\n", Outcome::ValidationError,
     "__all__: Validation error: Missing psk for ports [{\"ports\": Array [Number(22)]}]"},
    {"alias_undefined", "ports: {22: {psk: *nowhere}}\n", Outcome::ParseError,
     "the referenced anchor is not defined at line 1 column 19"},

    // Positional forms.
    {"positional_config", "- {22: {psk: a}}\n- {period: 60}\n- true\n", Outcome::Loads, "",
     Config{.ports = {{22, {.psk = one("a")}}}, .global = PortConfig{.period = 60},
            .leave_policy = true}},
    {"positional_port_config", "ports:\n  22: [[SECRET], 60, 5, true]\n  80: [x, ~, ~, ~]\n",
     Outcome::Loads, "",
     Config{.ports = {{22, {.psk = list({"SECRET"}), .period = 60, .tolerance = 5, .reject = true}},
                      {80, {.psk = one("x")}}}}},
    {"positional_config_too_short", "[{}]\n", Outcome::ParseError,
     "invalid length 1, expected struct Config with 3 elements at line 1 column 1"},
    {"positional_config_too_long", "[{}, ~, ~, ~]\n", Outcome::ParseError,
     "invalid length 4, expected sequence of 3 elements at line 1 column 1"},
    {"positional_config_null_ports", "[~, ~, ~]\n", Outcome::ParseError,
     "ports: invalid type: unit value, expected a map at line 1 column 2"},
    {"positional_port_too_short", "ports:\n  22: [SECRET, 30]\n", Outcome::ParseError,
     "ports.22: invalid length 2, expected struct PortConfig with 4 elements at line 2 column 7"},
    {"positional_port_too_long", "ports:\n  22: [SECRET, 30, 5, false, 1]\n", Outcome::ParseError,
     "ports.22: invalid length 5, expected sequence of 4 elements at line 2 column 7"},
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
    {"global_checked_when_unused", "ports:\n  22: {psk: SECRET}\nglobal: {tolerance: 90000}\n",
     Outcome::ValidationError,
     "global.tolerance: Validation error: range [{\"max\": Number(86400.0), \"value\": "
     "Number(90000)}]"},
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  TempDir dir_;
};

TEST_P(LoadTest, LoadsOrFailsWithExactText) {
  const LoadCase& c = GetParam();
  const std::string path = dir_.write("config.yaml", c.yaml);
  const auto loaded = load_config(path);
  const auto parsed = parse_config(c.yaml, path);

  if (c.outcome == Outcome::Loads) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded, c.expected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    EXPECT_EQ(*parsed, c.expected);
    return;
  }

  ASSERT_FALSE(loaded.has_value());
  const Error& error = loaded.error();
  const bool parse_error = c.outcome == Outcome::ParseError;
  EXPECT_EQ(error.kind(), parse_error ? Error::Kind::ConfigParse : Error::Kind::ConfigValidation);
  EXPECT_EQ(error.path(), path);
  ASSERT_NE(error.text_source(), nullptr);
  EXPECT_EQ(error.text_source()->display, c.message);
  EXPECT_EQ(error.display(), std::string(parse_error ? "Unable to parse config at '"
                                                     : "Unable to validate config at '") +
                                 path + "': " + c.message);

  // No PSK in either rendering, whatever the fault.
  EXPECT_EQ(error.display().find("SECRET"), std::string::npos) << error.display();
  EXPECT_EQ(error.debug().find("SECRET"), std::string::npos) << error.debug();

  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().display(), error.display());
  EXPECT_EQ(parsed.error().debug(), error.debug());
}

INSTANTIATE_TEST_SUITE_P(Config, LoadTest, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadFileTest, MissingFileIsConfigIO) {
  TempDir dir;
  const std::string path = (dir.path() / "absent.yaml").string();
  const auto loaded = load_config(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), Error::Kind::ConfigIO);
  EXPECT_EQ(loaded.error().display(),
            "Unable to access config at '" + path + "': No such file or directory (os error 2)");
}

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

TEST(LoadFileTest, ReadsTheFileAnewOnEveryCall) {
  TempDir dir;
  const std::string path = dir.write("config.yaml", "ports: {22: {psk: a}}\n");
  const auto first = load_config(path);
  dir.write("config.yaml", "ports: {22: {psk: a, period: 60}}\n");
  const auto second = load_config(path);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->port_period(22), 30u);
  EXPECT_EQ(second->port_period(22), 60u);
}

TEST(LoadFileTest, LargeFileIsReadWhole) {
  // Larger than the first read buffer, and not a multiple of it.
  std::string yaml = "ports:\n";
  for (int port = 1; port <= 3000; ++port) yaml += "  " + std::to_string(port) + ": {psk: k}\n";
  TempDir dir;
  const auto loaded = load_text(dir, yaml);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->ports.size(), 3000u);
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

struct Effective {
  std::uint16_t port;
  std::optional<std::vector<std::string>> psks;
  std::uint64_t period;
  std::uint64_t tolerance;
  bool reject;
};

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
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, ResolvesEachSettingFromPortThenGlobalThenDefault) {
  const ResolveCase& c = GetParam();
  TempDir dir;
  const auto config = load_text(dir, c.yaml);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->port_numbers(), c.port_numbers);
  EXPECT_EQ(config->leave(), c.leave);
  for (const Effective& e : c.effective) {
    SCOPED_TRACE(e.port);
    EXPECT_EQ(config->port_psks(e.port), e.psks);
    EXPECT_EQ(config->port_period(e.port), e.period);
    EXPECT_EQ(config->port_tolerance(e.port), e.tolerance);
    EXPECT_EQ(config->port_reject(e.port), e.reject);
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
    {"port_added", "ports: {22: {psk: a}}\n", "ports: {22: {psk: a}, 23: {psk: a}}\n", false},
    {"global_psk_moved_to_port", "ports: {22: {}}\nglobal: {psk: a}\n",
     "ports: {22: {psk: a}}\nglobal: {}\n", false},
};

class EqualityTest : public ::testing::TestWithParam<EqualityCase> {};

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
// The per-tick lookups allocate nothing.

std::atomic<long> g_allocations{0};

}  // namespace
}  // namespace brimvale

// Counting replacements of the global allocation functions; GCC cannot see
// that this operator new and operator delete belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  brimvale::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace brimvale {
namespace {

TEST(ResolveAllocationTest, TickLookupsDoNotAllocate) {
  TempDir dir;
  const auto config = load_text(dir, kWorkedExample);
  ASSERT_TRUE(config.has_value());
  std::uint64_t sum = 0;
  const long before = g_allocations.load();
  for (std::uint16_t port : {22, 443, 8080, 9999}) {
    sum += config->port_period(port) + config->port_tolerance(port) + config->port_reject(port);
  }
  const long after = g_allocations.load();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(sum, 60u + 30 + 60 + 60 + 4 * 10 + 1);
}

}  // namespace
}  // namespace brimvale
