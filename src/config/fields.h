// The configuration's fields, one row each: name, reader, range, default
// and example. The reader reads by the rows, validation checks their
// ranges, the hints of a refusal and the manual's table of fields are made
// from them, so that a field's facts are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"

namespace brimvale::config_internal {

struct NodeRef;
struct Place;
struct ReadContext;
struct ReadError;

/// What a field holds: it decides how a refusal of its value is explained
/// and how the manual names its values.
enum class FieldKind { Psk, Number, Boolean, Prefixes, Ports, Settings, GroupName };

/// The values a Number field takes, as a hint or the manual states them:
/// "1 to 86400 seconds", "0 (no limit) to 1000000 attempts a second", or,
/// with a noun, "an nflog group from 0 to 65535".
struct FieldRange {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::string_view unit{};
  /// What 0 means, when it switches the setting off: "no limit".
  std::string_view zero{};
  std::string_view noun{};
};

/// Everything about a field but how it is read.
struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  /// Number fields only.
  FieldRange range{};
  /// The default of a Number field; the others say theirs in words.
  std::optional<std::uint64_t> default_number{};
  std::string_view default_text{};
  /// A value as the file writes it, after "{name}: ".
  std::string_view example{};
  /// A field the file must give: the hint when it is missing.
  std::string_view when_missing{};
  /// The hint when the field is written twice, where "write `{name}` once"
  /// says too little.
  std::string_view when_twice{};
};

/// A field of Record (PortConfig, Config) with its reader: one function per
/// kind of value, that type-checks the value at place and stores it in the
/// record. Ranges are checked later, by validation.
template <typename Record>
struct FieldRow : FieldInfo {
  using Reader = std::expected<void, ReadError> (*)(const FieldRow& row, ReadContext& context,
                                                    NodeRef value, const Place& place,
                                                    Record& into);
  Reader read = nullptr;
  /// The member a Number field of a PortConfig is read into.
  std::optional<std::uint64_t> Record::*number = nullptr;
};

/// The fields of one record, in the order of its positional form.
template <typename Record>
struct RecordFields {
  /// As messages name it: "PortConfig".
  std::string_view record_name;
  std::span<const FieldRow<Record>> rows;
  /// The positional form needs at least this many values: fields added
  /// later come last and may be left out, so that older files keep loading.
  std::size_t positional_required = 0;
};

/// The settings of a port, and of `global`.
const RecordFields<PortConfig>& port_fields();
/// The keys at the root of the file.
const RecordFields<Config>& file_fields();

/// The values a Number field takes; with_zero adds what 0 means:
/// "0 (no ban) to 86400 seconds".
std::string range_text(const FieldInfo& field, bool with_zero);

/// What to write instead of a refused value of field, for owner ("port
/// 22", "global", or empty at the root), such as "port 22: `period` is a
/// whole number without quotes, 1 to 86400 seconds, such as period: 30".
std::string field_hint(const FieldInfo& field, std::string_view owner);

/// The default as the manual writes it: "30", "false", "none".
std::string default_text(const FieldInfo& field);

/// Every field as rows of a tbl(1) table for a manual page, between .TS and
/// .TE: key, values, default, example; the file's keys, then a port's.
std::string manual_table();

}  // namespace brimvale::config_internal
