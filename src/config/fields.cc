/*
 * Holds one table of rows for a port's settings and one for the file's root keys. Each row pairs a
 * FieldInfo (name, kind, range, default, example) with the function that reads the field and, for
 * most Number settings, the PortConfig member it fills. The ports and global rows point at
 * kPortFields, the rows for the settings nested under them. port_fields and file_fields hand these
 * tables to their callers. manual_table writes both tables as one tbl table, the file's keys first
 * and then a port's, with cells from values_text, default_text and roff.
 */
#include "config/fields.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/defaults.h"
#include "config/field_readers.h"
#include "config/field_text.h"

namespace brimvale::config_internal {

namespace {

using PortRow = FieldRow<PortConfig>;
using FileRow = FieldRow<Config>;

constexpr std::string_view kSeconds = "seconds";

// The rows run in the order the manual lists them; psk and reject are read by their own readers
// and fill no member through the row.
const std::array<PortRow, 7> kPortRows = {{
    {{.name = "psk", .kind = FieldKind::Psk, .default_text = "none", .example = "\"...\""},
     read_port_psk},
    {{.name = "period",
      .kind = FieldKind::Number,
      .range = {.min = kMinPeriod, .max = kMaxPeriod, .unit = kSeconds},
      .default_number = kDefaultPeriod,
      .example = "30"},
     read_number_setting,
     &PortConfig::period},
    {{.name = "tolerance",
      .kind = FieldKind::Number,
      .range = {.min = 0, .max = kMaxTolerance, .unit = kSeconds},
      .default_number = kDefaultTolerance,
      .example = "10"},
     read_number_setting,
     &PortConfig::tolerance},
    {{.name = "reject", .kind = FieldKind::Boolean, .default_text = "false", .example = "true"},
     read_reject},
    {{.name = "guess_limit",
      .kind = FieldKind::Number,
      .range = {.min = 0, .max = kMaxGuessLimit, .unit = "attempts a second", .zero = "no limit"},
      .default_number = kDefaultGuessLimit,
      .example = "10"},
     read_number_setting,
     &PortConfig::guess_limit},
    {{.name = "guess_ban",
      .kind = FieldKind::Number,
      .range = {.min = 0, .max = kMaxGuessBan, .unit = kSeconds, .zero = "no ban"},
      .default_number = kDefaultGuessBan,
      .example = "600"},
     read_number_setting,
     &PortConfig::guess_ban},
    {{.name = "guess_exempt",
      .kind = FieldKind::Prefixes,
      .default_text = "none",
      .example = "[192.0.2.7, 2001:db8::/32]"},
     read_exempt},
}};

// Before the guess limit's settings came a port had four.
const RecordFields<PortConfig> kPortFields{"PortConfig", kPortRows, 4};

// ports and global fill no member directly (nullptr) and carry &kPortFields, so their nested
// mappings are read by the port's rows.
const std::array<FileRow, 5> kFileRows = {{
    {{.name = "ports",
      .kind = FieldKind::Ports,
      .default_text = "required",
      .example = "{22: {psk: \"...\"}}",
      .when_missing = "list the ports to protect under `ports`, such as ports: {22: {psk: "
                      "\"...\"}}, or write ports: {} to protect none yet",
      .when_twice = "write `ports` once, with every port to protect under it"},
     read_ports,
     nullptr,
     &kPortFields},
    {{.name = "global",
      .kind = FieldKind::Settings,
      .default_text = "none",
      .example = "{psk: \"...\", period: 30}"},
     read_global,
     nullptr,
     &kPortFields},
    {{.name = "leave_policy",
      .kind = FieldKind::Boolean,
      .default_text = "false",
      .example = "true"},
     read_leave_policy},
    {{.name = "status_group",
      .kind = FieldKind::GroupName,
      .default_text = "none (root alone)",
      .example = "adm"},
     read_status_group},
    {{.name = "log_group",
      .kind = FieldKind::Number,
      .range = {.min = 0,
                .max = std::numeric_limits<std::uint16_t>::max(),
                .noun = "an nflog group"},
      .default_number = kDefaultLogGroup,
      .example = "2701"},
     read_log_group},
}};

/// What the values of a field are, for the manual.
std::string values_text(const FieldInfo& field) {
  // Only Number cells depend on the row's range; every other kind has a fixed phrase.
  switch (field.kind) {
    case FieldKind::Psk:
      return "a string, a list of strings or {name, key}";
    case FieldKind::Number:
      return range_text(field, true);
    case FieldKind::Boolean:
      return "true or false";
    case FieldKind::Prefixes:
      return "a list of addresses or prefixes";
    case FieldKind::Ports:
      return "port numbers (0 to 65535) to settings";
    case FieldKind::Settings:
      return "the settings of a port";
    case FieldKind::GroupName:
      return "a group name";
  }
  // Reached only for a kind outside the listed cases, which gives an empty cell.
  return {};
}

/// text as a roff line may hold it: a backslash and a minus escaped.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each backslash or minus gains a backslash before it, so "a-b" becomes "a\-b" and a lone
    // backslash becomes two.
    if (c == '\\' || c == '-') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

const RecordFields<PortConfig>& port_fields() { return kPortFields; }

// Built on the first call and shared by every later one.
const RecordFields<Config>& file_fields() {
  // Before status_group and log_group came the file had three.
  static const RecordFields<Config> fields{"Config", kFileRows, 3};
  return fields;
}

std::string manual_table() {
  // Text blocks wrap the long cells, so that the table fits 80 columns.
  constexpr std::string_view kFormat = "l lw(22n) lw(10n) lw(16n).\n";
  // Opens the table, sets a bold header format, writes the header row and draws a rule under it
  // with "_".
  std::string out = fmt::format(".TS\nlb lb lb lb\n{}Key\tValues\tDefault\tExample\n_\n", kFormat);
  const auto row = [&](const FieldInfo& field) {
    // "T{{" prints "T{", so each of the three long cells is a T{ ... T} text block that wraps
    // within its column width.
    out += fmt::format("{}\tT{{\n{}\nT}}\tT{{\n{}\nT}}\tT{{\n{}\nT}}\n", roff(field.name),
                       roff(values_text(field)), roff(default_text(field)), roff(field.example));
  };
  for (const FileRow& field : kFileRows) row(field);
  // .T& switches format in mid-table: "lb s s s" spans one bold heading across all four columns,
  // and kFormat then restores the layout of the rows below.
  out += fmt::format(".T&\nlb s s s\n{}Settings of a port, and of global:\n", kFormat);
  for (const PortRow& field : kPortRows) row(field);
  // Closes the table that the opening .TS began.
  out += ".TE\n";
  return out;
}

}  // namespace brimvale::config_internal
