/*
 * Builds the validation report of a Config, renders it as text and turns its first entry into one
 * line of advice. validate applies the rules in a fixed order: the port count, the sum of
 * published knock values, missing PSKs, the record rules of each port through check_port_config,
 * and then the same rules for `global`. Each broken rule becomes a named ValidationEntry.
 * render_report walks that tree through render_entry, which builds dotted and indexed paths, and
 * render_field_error formats each error with param_text. report_hint reads only the first entry
 * and relies on validate's entry names ("ports", "__all__", "global") and on its port visit order.
 */
#include "config/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "base/count.h"
#include "base/defaults.h"
#include "config/field_text.h"
#include "config/fields.h"

namespace brimvale {

namespace {

// Integers print as Number(n). Lists recurse, so a list of the integers 22 and 80 prints as "Array
// [Number(22), Number(80)]".
std::string param_text(const ValidationParam& param) {
  if (const auto* integer = std::get_if<std::uint64_t>(&param.value)) {
    return fmt::format("Number({})", *integer);
  }
  if (const auto* number = std::get_if<double>(&param.value)) {
    std::string text = fmt::format("{}", *number);
    // fmt prints the double 5.0 as "5", so ".0" is added to keep floating-point params apart from
    // integer ones. A text such as "1e+20" already has an 'e' and is left as it is.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return fmt::format("Number({})", text);
  }
  std::string text = "Array [";
  // The two branches above have taken the other alternatives, so only the list can be left here
  // and std::get cannot throw.
  const auto& list = std::get<std::vector<ValidationParam>>(param.value);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += ", ";
    text += param_text(list[i]);
  }
  text += "]";
  return text;
}

// Appends the text of one entry whose full path so far is path. Only Fields entries write
// anything: the path, ": ", then their errors joined by ", ". Nested entries recurse with
// "path.name" and Indexed ones with "path[index].name". For example, a global range error on
// period renders as "global.period: Validation error: range [...]". No newline is written here;
// render_report separates the top-level entries.
void render_entry(const ValidationEntry& entry, const std::string& path, std::string& out) {
  switch (entry.kind) {
    case ValidationEntry::Kind::Fields: {
      out += path;
      out += ": ";
      for (std::size_t i = 0; i < entry.fields.size(); ++i) {
        if (i != 0) out += ", ";
        out += render_field_error(entry.fields[i]);
      }
      return;
    }
    case ValidationEntry::Kind::Nested:
      for (const ValidationEntry& inner : entry.nested) {
        render_entry(inner, fmt::format("{}.{}", path, inner.name), out);
      }
      return;
    case ValidationEntry::Kind::Indexed:
      for (const IndexedReport& element : entry.indexed) {
        for (const ValidationEntry& inner : element.report) {
          render_entry(inner, fmt::format("{}[{}].{}", path, element.index, inner.name), out);
        }
      }
      return;
  }
}

// A Fields entry holding one error. Callers that need more errors push them onto .fields.
ValidationEntry fields_entry(std::string name, FieldError error) {
  ValidationEntry entry;
  entry.name = std::move(name);
  entry.kind = ValidationEntry::Kind::Fields;
  entry.fields.push_back(std::move(error));
  return entry;
}

// Its code is also what record_hint compares against to choose the empty-PSK hint, so both places
// read the same text.
FieldError empty_psk() { return FieldError{"Empty PSK value", {}}; }

/// The record rules of one PortConfig; an empty report when it passes.
ValidationReport check_port_config(const PortConfig& port) {
  ValidationReport report;
  // Only rows with a numeric member are range-checked. A value that is not set (nullopt) passes
  // here.
  for (const config_internal::FieldRow<PortConfig>& row : config_internal::port_fields().rows) {
    if (row.number == nullptr) continue;
    const std::optional<std::uint64_t>& value = port.*row.number;
    // Both bounds are inclusive: with a range of 1 to 10, a value of 0 or 11 fails and a value of
    // 10 passes.
    if (!value || (*value >= row.range.min && *value <= row.range.max)) continue;
    FieldError error{"range", {}};
    // A lower bound of 0 is left out of the params, so a 0..max range reports only max and value.
    // Bounds are stored as doubles and the value as an integer, so min 1 and value 0 render as
    // Number(1.0) and Number(0).
    if (row.range.min > 0) {
      error.params.emplace_back("min", ValidationParam{static_cast<double>(row.range.min)});
    }
    error.params.emplace_back("max", ValidationParam{static_cast<double>(row.range.max)});
    error.params.emplace_back("value", ValidationParam{*value});
    report.push_back(fields_entry(std::string(row.name), std::move(error)));
  }
  // A single Secret is checked only for emptiness, under the name "psk string". A list collects
  // one error per empty secret plus one for exceeding kMaxPsksPerPort, under "psk list". psk_entry
  // keeps no fields when everything passes, which is what the test below relies on.
  if (port.psk) {
    ValidationEntry psk_entry;
    if (const auto* single = std::get_if<Secret>(&port.psk->value)) {
      if (single->empty()) psk_entry = fields_entry("psk string", empty_psk());
    } else {
      ValidationEntry list_entry;
      list_entry.name = "psk list";
      const auto& list = std::get<std::vector<Secret>>(port.psk->value);
      for (const Secret& psk : list) {
        if (psk.empty()) list_entry.fields.push_back(empty_psk());
      }
      if (list.size() > kMaxPsksPerPort) {
        list_entry.fields.push_back(FieldError{
            fmt::format("more than {} PSKs: each is a knock value to publish every period, and "
                        "more would make every start-up, reload and repair slow",
                        kMaxPsksPerPort),
            {{"max", ValidationParam{static_cast<double>(kMaxPsksPerPort)}},
             {"value", ValidationParam{static_cast<std::uint64_t>(list.size())}}}});
      }
      // The list entry replaces psk_entry only when it holds errors, so a passing list leaves
      // psk_entry without fields.
      if (!list_entry.fields.empty()) psk_entry = std::move(list_entry);
    }
    // Wrapping the entry under "psk" makes its path render as "psk.psk string" or "psk.psk list"
    // beneath the owner.
    if (!psk_entry.fields.empty()) {
      ValidationEntry nested;
      nested.name = "psk";
      nested.kind = ValidationEntry::Kind::Nested;
      nested.nested.push_back(std::move(psk_entry));
      report.push_back(std::move(nested));
    }
  }
  return report;
}

}  // namespace

// Params are written as a brace-delimited list with quoted keys, in insertion order. For example,
// code "range" with max 10.0 and value 12 gives: Validation error: range [{"max": Number(10.0),
// "value": Number(12)}].
std::string render_field_error(const FieldError& error) {
  std::string params = "{";
  for (std::size_t i = 0; i < error.params.size(); ++i) {
    if (i != 0) params += ", ";
    params += fmt::format("\"{}\": {}", error.params[i].first, param_text(error.params[i].second));
  }
  params += "}";
  return fmt::format("Validation error: {} [{}]", error.code, params);
}

// Each top-level entry starts its path with its own name. Lines are joined by '\n', so an empty
// report renders as an empty string.
std::string render_report(const ValidationReport& report) {
  std::string out;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (i != 0) out += '\n';
    render_entry(report[i], report[i].name, out);
  }
  return out;
}

namespace {

/// What a record's first broken rule asks for, for owner ("port 22",
/// "global").
std::string record_hint(const ValidationReport& report, const std::string& owner) {
  // Only the first entry counts. A numeric field is matched by row name and gets the row's range
  // text and example. Any other first entry that is not "psk" gives an empty hint.
  if (report.empty()) return {};
  const ValidationEntry& entry = report.front();
  for (const config_internal::FieldRow<PortConfig>& row : config_internal::port_fields().rows) {
    if (row.number != nullptr && entry.name == row.name) {
      return fmt::format("{}: `{}` is {}, such as {}: {}", owner, row.name,
                         config_internal::range_text(row, true), row.name, row.example);
    }
  }
  if (entry.name == "psk" && !entry.nested.empty() && !entry.nested.front().fields.empty()) {
    // Comparing with empty_psk().code keeps this test in step with the error that
    // check_port_config writes.
    if (entry.nested.front().fields.front().code == empty_psk().code) {
      return owner + ": a PSK is never empty: write a long random secret (brimvale-knock genpsk "
                     "prints one)";
    }
    // Any other first PSK error is the count limit, the only other error that check_port_config
    // places under "psk".
    return fmt::format("{}: give a port at most {} PSKs", owner, kMaxPsksPerPort);
  }
  return {};
}

}  // namespace

// Dispatches on the name and kind of the first entry. validate emits entries in rule order, so the
// hint addresses the first rule that was broken.
std::string report_hint(const ValidationReport& report, const Config& config) {
  if (report.empty()) return {};
  const ValidationEntry& entry = report.front();
  if (entry.name == "ports" && entry.kind == ValidationEntry::Kind::Fields) {
    // Two Fields errors come under "ports": the port-count error, whose code starts with "more
    // than", and the published-values error, whose code starts with the port count.
    if (entry.fields.front().code.starts_with("more than")) {
      return fmt::format("list at most {} ports in one configuration", kMaxPorts);
    }
    return fmt::format(
        "keep the knock values valid at once to at most {} for all ports together: give the "
        "ports fewer PSKs (a port's own `psk` replaces the global list) or a shorter tolerance",
        kMaxPublishedValues);
  }
  // The port list is recomputed from config rather than read from the error's params. For example,
  // ports 22 and 80 without a psk give "ports 22, 80: give each a `psk`, or give `global` one for
  // every port".
  if (entry.name == "__all__") {
    std::vector<std::string> missing;
    for (const auto& [number, port] : config.ports) {
      if (!port.psk) missing.push_back(fmt::format("{}", number));
    }
    const std::string listed = fmt::format("{}", fmt::join(missing, ", "));
    return fmt::format("{} {}: give {} a `psk`, or give `global` one for every port",
                       missing.size() == 1 ? "port" : "ports", listed,
                       missing.size() == 1 ? "it" : "each");
  }
  if (entry.name == "ports" && !entry.indexed.empty()) {
    // An entry's index counts the ports in the order validate visits them.
    auto port = config.ports.begin();
    // Steps through the port map to the entry's index, clamped to the last port.
    std::advance(port, static_cast<std::ptrdiff_t>(
                           std::min(entry.indexed.front().index, config.ports.size() - 1)));
    return record_hint(entry.indexed.front().report, fmt::format("port {}", port->first));
  }
  // The nested report of "global" is the check_port_config report of the global record, so it gets
  // the same record hints as a port.
  if (entry.name == "global") return record_hint(entry.nested, "global");
  return {};
}

// Entries are appended in rule order, and report_hint depends on that order and on these entry
// names.
ValidationReport validate(const Config& config) {
  ValidationReport report;

  if (config.ports.size() > kMaxPorts) {
    report.push_back(fields_entry(
        "ports",
        FieldError{fmt::format("more than {} ports: the start-up transaction grows with the square "
                               "of the number of ports, and a larger one would hold the kernel "
                               "for seconds",
                               kMaxPorts),
                   {{"max", ValidationParam{static_cast<double>(kMaxPorts)}},
                    {"value", ValidationParam{static_cast<std::uint64_t>(config.ports.size())}}}}));
  }

  // Summed over the ports whose own timing passes: a period or tolerance out
  // of range has its own error, and would only make this sum meaningless.
  unsigned __int128 published = 0;
  // port_period and port_tolerance give each port's timing. The 128-bit sum keeps the addition
  // from wrapping.
  for (const auto& [number, port] : config.ports) {
    const std::uint64_t period = config.port_period(number);
    if (period < kMinPeriod || period > kMaxPeriod || config.port_tolerance(number) > kMaxTolerance) {
      continue;
    }
    published += config.port_values_at_once(number);
  }
  if (published > kMaxPublishedValues) {
    // At most 65,536 ports of at most 2^64 values each: the sum fits in 80 bits.
    const auto shown = static_cast<std::uint64_t>(
        std::min<unsigned __int128>(published, std::numeric_limits<std::uint64_t>::max()));
    const std::size_t ports = config.ports.size();
    report.push_back(fields_entry(
        "ports",
        FieldError{fmt::format("{} × {} keys publish {} knock values at once, more than the "
                               "limit of {}",
                               count_of(ports, "port", "ports"), ports == 1 ? "its" : "their",
                               shown, kMaxPublishedValues),
                   {{"max", ValidationParam{static_cast<double>(kMaxPublishedValues)}},
                    {"value", ValidationParam{shown}}}}));
  }

  // A port without its own psk is a problem only when `global` has no psk either. The missing port
  // numbers are stored as one list param, which renders as an Array.
  if (!config.global || !config.global->psk) {
    std::vector<ValidationParam> missing;
    for (const auto& [number, port] : config.ports) {
      if (!port.psk) missing.push_back(ValidationParam{std::uint64_t{number}});
    }
    if (!missing.empty()) {
      report.push_back(fields_entry(
          "__all__",
          FieldError{"Missing psk for ports", {{"ports", ValidationParam{std::move(missing)}}}}));
    }
  }

  ValidationEntry port_entries;
  port_entries.name = "ports";
  port_entries.kind = ValidationEntry::Kind::Indexed;
  // index counts every port in map order, including ports that pass, so report_hint can step to
  // the same port with std::advance.
  std::size_t index = 0;
  for (const auto& [number, port] : config.ports) {
    ValidationReport port_report = check_port_config(port);
    if (!port_report.empty()) port_entries.indexed.push_back({index, std::move(port_report)});
    ++index;
  }
  if (!port_entries.indexed.empty()) report.push_back(std::move(port_entries));

  // The global record goes through the same record rules as a port, and its report is nested under
  // "global".
  if (config.global) {
    ValidationReport global_report = check_port_config(*config.global);
    if (!global_report.empty()) {
      ValidationEntry entry;
      entry.name = "global";
      entry.kind = ValidationEntry::Kind::Nested;
      entry.nested = std::move(global_report);
      report.push_back(std::move(entry));
    }
  }
  return report;
}

}  // namespace brimvale
