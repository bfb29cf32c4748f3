// Load cases: `guess_exempt`, documents and text.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "config_cases.h"
#include "config/load.h"
#include "support/config_text.h"

namespace brimvale::config_tests {

const std::vector<LoadCase>& value_load_cases() {
  // Built once, on the first call. A sequence may stand for a mapping. Config takes 3 to 5
  // elements (ports, global, leave_policy, status_group, log_group), and PortConfig takes 4 to 7
  // (psk, period, tolerance, reject, guess_limit, guess_ban, guess_exempt), with ~ for a default.
  // Each element's type is checked as it is read, so a wrong type is reported before a short
  // length, as with [SECRET, "30"]. ports given as ~ is refused rather than read as empty.
  static const std::vector<LoadCase> cases = {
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

  };
  // The reference to the static table is valid for the whole run. For whole documents: an empty
  // file, or one with only comments, ends before any value. A second document after --- is
  // refused, while a closing ... is allowed. A leading UTF-8 byte order mark is accepted. Bytes
  // that are not UTF-8, or that are control characters, fail at their line and column.
  return cases;
}

}  // namespace brimvale::config_tests
