// The row of a configuration field: name, reader, range, default and
// example (the table itself is in fields.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

template <typename Record>
struct RecordFields;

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
  /// The fields of the settings a field holds (`ports`, `global`).
  const RecordFields<PortConfig>* settings = nullptr;
};

/// The fields of one record, in the order of its positional form.
template <typename Record>
struct RecordFields {
  /// As messages name it: "PortConfig".
  std::string_view record_name;
  std::span<const FieldRow<Record>> rows;
  /// The positional form needs at least this many values: the optional
  /// fields come last and may be left out, so a file that gives only the
  /// required ones loads.
  std::size_t positional_required = 0;
};

}  // namespace brimvale::config_internal
