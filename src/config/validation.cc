#include "config/validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include "base/count.h"

namespace brimvale {

namespace {

std::string param_text(const ValidationParam& param) {
  if (const auto* integer = std::get_if<std::uint64_t>(&param.value)) {
    return fmt::format("Number({})", *integer);
  }
  if (const auto* number = std::get_if<double>(&param.value)) {
    std::string text = fmt::format("{}", *number);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return fmt::format("Number({})", text);
  }
  std::string text = "Array [";
  const auto& list = std::get<std::vector<ValidationParam>>(param.value);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += ", ";
    text += param_text(list[i]);
  }
  text += "]";
  return text;
}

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

ValidationEntry fields_entry(std::string name, FieldError error) {
  ValidationEntry entry;
  entry.name = std::move(name);
  entry.kind = ValidationEntry::Kind::Fields;
  entry.fields.push_back(std::move(error));
  return entry;
}

FieldError empty_psk() { return FieldError{"Empty PSK value", {}}; }

/// The record rules of one PortConfig; an empty report when it passes.
ValidationReport check_port_config(const PortConfig& port) {
  ValidationReport report;
  if (port.period && (*port.period < 1 || *port.period > kMaxSeconds)) {
    report.push_back(fields_entry(
        "period", FieldError{"range",
                             {{"min", ValidationParam{1.0}},
                              {"max", ValidationParam{static_cast<double>(kMaxSeconds)}},
                              {"value", ValidationParam{*port.period}}}}));
  }
  if (port.tolerance && *port.tolerance > kMaxSeconds) {
    report.push_back(fields_entry(
        "tolerance", FieldError{"range",
                                {{"max", ValidationParam{static_cast<double>(kMaxSeconds)}},
                                 {"value", ValidationParam{*port.tolerance}}}}));
  }
  if (port.guess_limit && *port.guess_limit > kMaxGuessLimit) {
    report.push_back(fields_entry(
        "guess_limit", FieldError{"range",
                                  {{"max", ValidationParam{static_cast<double>(kMaxGuessLimit)}},
                                   {"value", ValidationParam{*port.guess_limit}}}}));
  }
  if (port.guess_ban && *port.guess_ban > kMaxSeconds) {
    report.push_back(fields_entry(
        "guess_ban", FieldError{"range",
                                {{"max", ValidationParam{static_cast<double>(kMaxSeconds)}},
                                 {"value", ValidationParam{*port.guess_ban}}}}));
  }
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
      if (!list_entry.fields.empty()) psk_entry = std::move(list_entry);
    }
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

std::string render_field_error(const FieldError& error) {
  std::string params = "{";
  for (std::size_t i = 0; i < error.params.size(); ++i) {
    if (i != 0) params += ", ";
    params += fmt::format("\"{}\": {}", error.params[i].first, param_text(error.params[i].second));
  }
  params += "}";
  return fmt::format("Validation error: {} [{}]", error.code, params);
}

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
  if (report.empty()) return {};
  const ValidationEntry& entry = report.front();
  if (entry.name == "period") return owner + ": `period` is 1 to 86400 seconds, such as period: 30";
  if (entry.name == "tolerance") {
    return owner + ": `tolerance` is 0 to 86400 seconds, such as tolerance: 10";
  }
  if (entry.name == "guess_limit") {
    return owner + ": `guess_limit` is 0 (no limit) to 1000000 attempts a second, such as "
                   "guess_limit: 10";
  }
  if (entry.name == "guess_ban") {
    return owner + ": `guess_ban` is 0 (no ban) to 86400 seconds, such as guess_ban: 600";
  }
  if (entry.name == "psk" && !entry.nested.empty() && !entry.nested.front().fields.empty()) {
    if (entry.nested.front().fields.front().code == empty_psk().code) {
      return owner + ": a PSK is never empty: write a long random secret (brimvale-knock genpsk "
                     "prints one)";
    }
    return fmt::format("{}: give a port at most {} PSKs", owner, kMaxPsksPerPort);
  }
  return {};
}

}  // namespace

std::string report_hint(const ValidationReport& report, const Config& config) {
  if (report.empty()) return {};
  const ValidationEntry& entry = report.front();
  if (entry.name == "ports" && entry.kind == ValidationEntry::Kind::Fields) {
    if (entry.fields.front().code.starts_with("more than")) {
      return fmt::format("list at most {} ports in one configuration", kMaxPorts);
    }
    return fmt::format(
        "keep the knock values valid at once to at most {} for all ports together: give the "
        "ports fewer PSKs (a port's own `psk` replaces the global list) or a shorter tolerance",
        kMaxPublishedValues);
  }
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
    std::advance(port, static_cast<std::ptrdiff_t>(
                           std::min(entry.indexed.front().index, config.ports.size() - 1)));
    return record_hint(entry.indexed.front().report, fmt::format("port {}", port->first));
  }
  if (entry.name == "global") return record_hint(entry.nested, "global");
  return {};
}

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
  for (const auto& [number, port] : config.ports) {
    const std::uint64_t period = config.port_period(number);
    if (period < 1 || period > kMaxSeconds || config.port_tolerance(number) > kMaxSeconds) continue;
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
  std::size_t index = 0;
  for (const auto& [number, port] : config.ports) {
    ValidationReport port_report = check_port_config(port);
    if (!port_report.empty()) port_entries.indexed.push_back({index, std::move(port_report)});
    ++index;
  }
  if (!port_entries.indexed.empty()) report.push_back(std::move(port_entries));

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
