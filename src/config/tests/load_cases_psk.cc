// Load cases: `psk`, the names of its keys and the shipped placeholders.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "config_cases.h"
#include "config/load.h"
#include "support/config_text.h"

namespace brimvale::config_tests {

// Returns the load cases for `psk`: each gives a case name, the YAML text, whether it loads or
// fails to parse, the exact error text expected on failure, and the Config expected when it loads.
// An error names the path to the bad node, such as `ports.22.psk`, or `global.psk` for the
// `global` entry. Inside a list it adds the zero-based index, as in `psk[1]`, while the message
// counts PSKs from one, so index 1 is "PSK #2". A key itself never appears in an expected message;
// only names and the shipped placeholders are echoed.
const std::vector<LoadCase>& psk_load_cases() {
  // Built once, on the first call, and kept for the life of the program. Columns in the errors
  // count from 1 to the start of the offending value: in "ports: {22: {psk: " the value starts at
  // column 19, which is why most of the flow-style cases expect column 19. A plain list entry has
  // no name, so in the mixed list its slot in the names is std::nullopt, keeping the names aligned
  // with the keys by position. A name of 65 characters, or one holding a tab, is reported without
  // its text.
  static const std::vector<LoadCase> cases = {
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

  };
  // A reference to the static vector, so every caller reads the same cases and none may modify
  // them.
  return cases;
}

}  // namespace brimvale::config_tests
