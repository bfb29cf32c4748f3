// The validation report of a configuration: a tree of named entries, each
// holding field errors, a nested report or numbered reports, and its one
// text rendering (the source text of a ConfigValidation error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"

namespace brimvale {

/// A parameter value of a field error: an integer, a floating-point number
/// or a list of such values.
struct ValidationParam {
  std::variant<std::uint64_t, double, std::vector<ValidationParam>> value;
};

struct FieldError {
  std::string code;
  /// In the order they are written.
  std::vector<std::pair<std::string, ValidationParam>> params;
};

struct ValidationEntry;

/// Named entries, written in this order.
using ValidationReport = std::vector<ValidationEntry>;

struct IndexedReport {
  std::size_t index = 0;
  ValidationReport report;
};

struct ValidationEntry {
  enum class Kind { Fields, Nested, Indexed };

  std::string name;
  Kind kind = Kind::Fields;
  std::vector<FieldError> fields;      // Kind::Fields
  ValidationReport nested;             // Kind::Nested
  std::vector<IndexedReport> indexed;  // Kind::Indexed, ascending index
};

/// One line per top-level entry, joined by '\n' with none after the last:
///   ports[1].psk.psk string: Validation error: Empty PSK value [{}]
std::string render_report(const ValidationReport& report);

/// "Validation error: {code} [{params}]".
std::string render_field_error(const FieldError& error);

/// One line in plain words that says what to write instead of the first
/// broken rule of report (the report of config), such as "port 22:
/// `period` is 1 to 86400 seconds, such as period: 30"; empty when report
/// is.
std::string report_hint(const ValidationReport& report, const Config& config);

/// Every broken rule of config, in rule order; empty when it is valid.
[[nodiscard]] ValidationReport validate(const Config& config);

}  // namespace brimvale
