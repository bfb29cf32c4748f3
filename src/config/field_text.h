// The words of a field's row: its range, its default, and the hint after a
// refusal of its value.
#pragma once

#include <string>
#include <string_view>

#include "config/field_row.h"

namespace brimvale::config_internal {

/// The values a Number field takes; with_zero adds what 0 means:
/// "0 (no ban) to 86400 seconds".
std::string range_text(const FieldInfo& field, bool with_zero);

/// What to write instead of a refused value of field, for owner ("port
/// 22", "global", or empty at the root), such as "port 22: `period` is a
/// whole number without quotes, 1 to 86400 seconds, such as period: 30".
std::string field_hint(const FieldInfo& field, std::string_view owner);

/// The default as the manual writes it: "30", "false", "none".
std::string default_text(const FieldInfo& field);

}  // namespace brimvale::config_internal
