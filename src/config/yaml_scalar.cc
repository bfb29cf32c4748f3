/*
 * Turns a parsed YAML node into a typed Value using the YAML 1.2 core schema tags. classify
 * settles collections by their tag. For scalars, "!" and the str tag give strings, and "?"
 * resolves plain text through resolve_plain, which tries null words, booleans, parse_integer and
 * parse_float in that order. An explicit core tag is kept only when the text matches it, and the
 * float tag also accepts integer text. Integers keep the sign and a 128-bit magnitude apart.
 * integer_text and describe render Values for messages, describe using float_text.
 */
#include "config/yaml_scalar.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace brimvale::config_internal {

namespace {

using u128 = unsigned __int128;

// Core schema tags, compared as full strings against node.tag.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// The sign is kept apart from the magnitude, so any magnitude below 2^128 is held with either
// sign. parse_integer never leaves a zero negative.
struct Integer {
  bool negative = false;
  u128 magnitude = 0;
};

// For radix 2, 8 and 10, digits are '0' up to but not including '0' + radix, so radix 8 accepts
// '0' to '7'. Hex accepts letters in both cases.
bool is_digit_of(char c, unsigned radix) {
  if (radix == 16) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return c >= '0' && c < static_cast<char>('0' + radix);
}

// Only valid after is_digit_of has passed: 'F' and 'f' give 15.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Strips one leading sign only. "+-5" leaves "-5", which then fails as a digit.
std::string_view strip_sign(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  return text;
}

bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// Decimal, 0x, 0o and 0b, each with an optional sign. A decimal with a
/// leading zero is not an integer: 022 would be 22 to some readers and 18
/// to others, so it stays a string rather than name the wrong port.
std::optional<Integer> parse_integer(std::string_view text) {
  Integer result;
  std::string_view digits = strip_sign(text, result.negative);
  unsigned radix = 10;
  // The prefixes are lowercase only. "0X1F" is therefore read as decimal with a leading zero,
  // rejected, and left as a string.
  if (digits.starts_with("0x")) {
    radix = 16;
  } else if (digits.starts_with("0o")) {
    radix = 8;
  } else if (digits.starts_with("0b")) {
    radix = 2;
  }
  if (radix != 10) {
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  constexpr u128 kMax = ~u128{0};
  for (char c : digits) {
    if (!is_digit_of(c, radix)) return std::nullopt;
    const unsigned d = digit_value(c);
    // Checks before multiplying: magnitude * radix + d fits exactly when magnitude <= (kMax - d) /
    // radix. Text over 128 bits returns nullopt, and parse_float then takes plain digits as a
    // float.
    if (result.magnitude > (kMax - d) / radix) return std::nullopt;
    result.magnitude = result.magnitude * radix + d;
  }
  // "-0" becomes a non-negative zero.
  if (result.magnitude == 0) result.negative = false;
  return result;
}

/// The YAML 1.2 core schema's floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
/// and the .inf and .nan words. Digits alone are a float only when they are
/// too large for an integer.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  const std::string_view body = strip_sign(text, negative);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // text is compared with its sign still on, so only the unsigned spellings are NaN. "+.nan" falls
  // through and fails for lack of mantissa digits.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // "022" is rejected here too, so it stays a string as in parse_integer.
  if (all_decimal_digits(body) && body.size() > 1 && body[0] == '0') return std::nullopt;

  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // Rejects "." and "e5", while "5." passes with one mantissa digit.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exponent_start) return std::nullopt;
  }
  // Trailing characters such as "1.5x" are rejected.
  if (i != body.size()) return std::nullopt;

  double value = 0;
  // Only the unsigned body is parsed, and the sign is applied after. A result out of range, such
  // as "1e400", returns nullopt, so the text stays a string.
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

// The order decides overlaps: "0x10" is taken as an integer before float parsing sees it, and the
// empty text is Null. Only lowercase true and false are booleans, so "True" is a string.
Value resolve_plain(const YamlNode& node, Value value) {
  const std::string_view text = node.scalar;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    value.kind = Value::Kind::Null;
  } else if (text == "true" || text == "false") {
    value.kind = Value::Kind::Bool;
    value.boolean = text == "true";
  } else if (auto integer = parse_integer(text)) {
    value.kind = Value::Kind::Integer;
    value.negative = integer->negative;
    value.magnitude = integer->magnitude;
  } else if (auto number = parse_float(text)) {
    value.kind = Value::Kind::Float;
    value.number = *number;
  } else {
    value.kind = Value::Kind::String;
  }
  return value;
}

// "?" and "!" are the non-specific tags. Either of them, or the matching core tag, gives a plain
// collection; any other tag gives Tagged.
bool untagged_collection(const std::string& tag, std::string_view core_tag) {
  return tag == "?" || tag == "!" || tag == core_tag;
}

// Builds decimal digits by repeated division by 10. Zero is handled first because the loop would
// write nothing for it.
std::string u128_text(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Finite numbers follow the same ".0" rule as validation's parameter text.
std::string float_text(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", number);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Value classify(NodeRef ref) {
  const YamlNode& node = *ref.node;
  Value value;
  value.node = &node;
  value.position = ref.position;
  switch (node.kind) {
    case YamlNode::Kind::Null:
      value.kind = Value::Kind::Null;
      return value;
    case YamlNode::Kind::Sequence:
      value.kind = untagged_collection(node.tag, kSeqTag) ? Value::Kind::Sequence
                                                          : Value::Kind::Tagged;
      return value;
    case YamlNode::Kind::Map:
      value.kind =
          untagged_collection(node.tag, kMapTag) ? Value::Kind::Map : Value::Kind::Tagged;
      return value;
    case YamlNode::Kind::Alias:
      value.kind = Value::Kind::Tagged;  // not reached: aliases are followed
      return value;
    case YamlNode::Kind::Scalar:
      break;
  }
  // A scalar tagged "!" or with the str tag is a string without content resolution, so a value
  // such as "22" stays a string.
  if (node.tag == "!" || node.tag == kStrTag) {
    value.kind = Value::Kind::String;
    return value;
  }
  Value plain = resolve_plain(node, value);
  // "?" marks plain text, whose type comes from its content alone.
  if (node.tag == "?") return plain;
  // A core tag is honoured when the text is of its type; anything else
  // (an application tag, or !!int on a word) is a tagged value.
  const bool matches = (node.tag == kNullTag && plain.kind == Value::Kind::Null) ||
                       (node.tag == kBoolTag && plain.kind == Value::Kind::Bool) ||
                       (node.tag == kIntTag && plain.kind == Value::Kind::Integer) ||
                       (node.tag == kFloatTag && plain.kind == Value::Kind::Float);
  if (matches) return plain;
  // The float tag on integer text, such as "!!float 5", gives the Float 5.0. Large magnitudes are
  // rounded to the nearest double.
  if (node.tag == kFloatTag && plain.kind == Value::Kind::Integer) {
    plain.kind = Value::Kind::Float;
    plain.number = static_cast<double>(plain.magnitude) * (plain.negative ? -1.0 : 1.0);
    return plain;
  }
  // The unresolved value is returned, so a Tagged value keeps only its node and position.
  value.kind = Value::Kind::Tagged;
  return value;
}

std::string integer_text(const Value& value) {
  // Appended rather than "-" + text: g++ 12 warns (-Wrestrict) about the
  // insertion at the front that the latter inlines to.
  std::string text = value.negative ? "-" : "";
  text += u128_text(value.magnitude);
  return text;
}

// Text for messages that name a value's type. Booleans and floats include their value, while
// integers and strings do not.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return "unit value";
    case Value::Kind::Bool:
      return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Kind::Integer:
      return "integer";
    case Value::Kind::Float:
      return fmt::format("floating point `{}`", float_text(value.number));
    case Value::Kind::String:
      return "string";
    case Value::Kind::Sequence:
      return "sequence";
    case Value::Kind::Map:
      return "map";
    case Value::Kind::Tagged:
      return "tagged value";
  }
  return "value";
}


}  // namespace brimvale::config_internal
