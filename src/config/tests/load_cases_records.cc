// Load cases: the root, `ports`, `global`, the settings read like `period`,
// keys twice or unknown, aliases and the positional forms.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "config_cases.h"
#include "config/load.h"
#include "support/config_text.h"

namespace brimvale::config_tests {

// Returns the load cases for the root, `ports`, `global`, the group settings, the numbers read
// like `period`, the booleans, repeated and unknown keys, and aliases, in the same form as the
// `psk` cases. An error found at the root, such as a missing `ports` or a repeated top-level key,
// carries no path prefix; anything deeper names its path, such as `ports.22.period` or
// `global.tolerance`. A value that is too long or that holds a key, like the 33-character status
// group built from "SECRET" plus 27 `x`, is reported without its text.
const std::vector<LoadCase>& record_load_cases() {
  // Built once on the first call. A port key must be a YAML integer from 0 to 65535: `0x50` loads
  // as 80, `0o1273` as 5*0+512+128+56+3 = 699 and `0b10110` as 22, while `"22"` and `022` are
  // strings and fail. Two port keys with the same value do not fail: `22` and `0x16` are both 22,
  // the later entry replaces the earlier whole, and its `period` of 5 is lost. A named field given
  // twice fails even when the first value is null. A null `ports` fails, while any other null
  // leaves its field unset. Unknown keys are ignored, case-sensitively, so `Ports` and `perod`
  // pass unread.
  static const std::vector<LoadCase> cases = {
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

  };
  // A reference to the static vector, shared by every caller; like the `psk` cases, it stays valid
  // for the life of the program.
  return cases;
}

}  // namespace brimvale::config_tests
