/*
 * Turns one FieldInfo row into the words users see: range_text writes a Number field's span,
 * field_hint picks a sentence by the field's kind and puts the owner in front, and default_text
 * gives the default. field_hint's Number case uses range_text without the meaning of zero.
 */
#include "config/field_text.h"

#include <fmt/format.h>

namespace brimvale::config_internal {

std::string range_text(const FieldInfo& field, bool with_zero) {
  const FieldRange& range = field.range;
  // A range with a noun is written without its unit, so log_group gives "an nflog group from 0 to
  // 65535".
  if (!range.noun.empty()) return fmt::format("{} from {} to {}", range.noun, range.min, range.max);
  // The meaning of zero is added only when it is asked for, min is 0 and the row names one, so
  // guess_ban gives "0 (no ban) to <max> seconds".
  const std::string zero =
      with_zero && range.min == 0 && !range.zero.empty() ? fmt::format(" ({})", range.zero) : "";
  return fmt::format("{}{} to {} {}", range.min, zero, range.max, range.unit);
}

std::string field_hint(const FieldInfo& field, std::string_view owner) {
  std::string text;
  switch (field.kind) {
    case FieldKind::Psk:
      text = "a PSK is a quoted string, a list of quoted strings or {name, key}";
      break;
    case FieldKind::Number:
      text = fmt::format("`{}` is a whole number without quotes, {}, such as {}: {}", field.name,
                         range_text(field, false), field.name, field.example);
      break;
    case FieldKind::Boolean:
      text = fmt::format("`{}` is true or false, in lower case and without quotes", field.name);
      break;
    case FieldKind::Prefixes:
      text = fmt::format("`{}` is a list of addresses or prefixes, such as {}: {}", field.name,
                         field.name, field.example);
      break;
    case FieldKind::Ports:
      // In fmt, "{{}}" prints a literal "{}", so the hint ends "or ports: {} to protect none yet".
      text = fmt::format("`{}` maps port numbers to their settings, such as {}: {}, or {}: {{}} "
                         "to protect none yet",
                         field.name, field.name, field.example, field.name);
      break;
    case FieldKind::Settings:
      text = fmt::format("`{}` is a mapping of settings, such as {}: {}", field.name, field.name,
                         field.example);
      break;
    case FieldKind::GroupName:
      text = fmt::format("`{}` is the name of a group, such as {}: {}", field.name, field.name,
                         field.example);
      break;
  }
  // An empty owner, as at the root, leaves the sentence bare; otherwise it reads "port 22: ...".
  return owner.empty() ? text : fmt::format("{}: {}", owner, text);
}

std::string default_text(const FieldInfo& field) {
  // A numeric default takes precedence over default_text, so a Number row's default prints as its
  // number.
  return field.default_number ? fmt::format("{}", *field.default_number)
                              : std::string(field.default_text);
}

}  // namespace brimvale::config_internal
