// Load cases: validation, and what a document may expand to.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "config_cases.h"
#include "config/load.h"
#include "support/config_text.h"

namespace brimvale::config_tests {

// Returns the cases for value ranges, missing and empty PSKs and the size limits, which
// all_load_cases in load_test.cc joins with the other tables. The bounds that load and the bounds
// that fail fix the ranges: period is 1 to 86400, tolerance and guess_ban are 0 to 86400, and
// guess_limit is 0 to 1000000. A port without psk, or with psk: [], loads when global has a psk,
// and a global without one covers no port. An empty PSK is reported once for each empty entry of a
// list.
const std::vector<LoadCase>& validation_load_cases() {
  // Built once, on the first call. The messages show how validation reports. A port is named by
  // its place among the ports, not by its number: with ports 22 and 80, port 80 is ports[1].
  // Missing PSKs are listed by port number in ascending order. Faults of the ports run together
  // without a separator, while a line break sets apart the rule on the whole configuration, the
  // ports and global. Within one entry the order is period, tolerance, guess_limit, guess_ban,
  // then psk.
  static const std::vector<LoadCase> cases = {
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
  // The reference to the static table lasts for the whole run, and callers copy from it. The
  // knock-value limit works out as follows, with the default period of 30. kMaxPorts (4000) ports
  // with 25 keys each publish 4000 × 25 × 2 = 200,000 values and load. A tolerance of 30 on the
  // last port makes its share 25 × (30 / 30 + 2) = 75, so 3999 × 50 + 75 = 200,025 is refused.
  // Period 1 with tolerance 86400 gives each key 86400 / 1 + 2 = 86,402.
  return cases;
}

}  // namespace brimvale::config_tests
