#include "config/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/port_settings.h"
#include "config/warnings.h"

namespace brimvale::config_internal {

namespace {

using u128 = unsigned __int128;

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

/// What a YAML value is, in the terms the records ask for.
struct Value {
  enum class Kind { Null, Bool, Integer, Float, String, Sequence, Map, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  bool negative = false;  // Integer: the sign; -0 counts as 0
  u128 magnitude = 0;     // Integer
  double number = 0;      // Float
  const YamlNode* node = nullptr;
  TextPosition position;
};

struct Integer {
  bool negative = false;
  u128 magnitude = 0;
};

bool is_digit_of(char c, unsigned radix) {
  if (radix == 16) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return c >= '0' && c < static_cast<char>('0' + radix);
}

unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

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
    if (result.magnitude > (kMax - d) / radix) return std::nullopt;
    result.magnitude = result.magnitude * radix + d;
  }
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
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (all_decimal_digits(body) && body.size() > 1 && body[0] == '0') return std::nullopt;

  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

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

bool untagged_collection(const std::string& tag, std::string_view core_tag) {
  return tag == "?" || tag == "!" || tag == core_tag;
}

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
  if (node.tag == "!" || node.tag == kStrTag) {
    value.kind = Value::Kind::String;
    return value;
  }
  Value plain = resolve_plain(node, value);
  if (node.tag == "?") return plain;
  // A core tag is honoured when the text is of its type; anything else
  // (an application tag, or !!int on a word) is a tagged value.
  const bool matches = (node.tag == kNullTag && plain.kind == Value::Kind::Null) ||
                       (node.tag == kBoolTag && plain.kind == Value::Kind::Bool) ||
                       (node.tag == kIntTag && plain.kind == Value::Kind::Integer) ||
                       (node.tag == kFloatTag && plain.kind == Value::Kind::Float);
  if (matches) return plain;
  if (node.tag == kFloatTag && plain.kind == Value::Kind::Integer) {
    plain.kind = Value::Kind::Float;
    plain.number = static_cast<double>(plain.magnitude) * (plain.negative ? -1.0 : 1.0);
    return plain;
  }
  value.kind = Value::Kind::Tagged;
  return value;
}

std::string u128_text(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string integer_text(const Value& value) {
  // Appended rather than "-" + text: g++ 12 warns (-Wrestrict) about the
  // insertion at the front that the latter inlines to.
  std::string text = value.negative ? "-" : "";
  text += u128_text(value.magnitude);
  return text;
}

std::string float_text(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", number);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

/// The {found} of "invalid type". A string or an integer is named by its
/// type alone: it could be a PSK written where it does not belong (a PSK of
/// digits without its quotes, say).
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

/// A refusal of the reader, kept apart until it leaves read_config so that
/// the hint can be made from where it happened.
struct ReadError {
  std::string where;
  std::string message;
  TextPosition position;
  /// What to write instead, when the failing rule knows better than the
  /// general hint of its place (see general_hint).
  std::string hint;
};

using Failure = std::unexpected<ReadError>;

Failure fail(std::string_view where, std::string message, TextPosition position,
             std::string hint = {}) {
  return Failure(ReadError{std::string(where), std::move(message), position, std::move(hint)});
}

Failure invalid_type(std::string_view where, const Value& value, std::string_view expected) {
  return fail(where, fmt::format("invalid type: {}, expected {}", describe(value), expected),
              value.position);
}

Failure invalid_integer(std::string_view where, const Value& value, std::string_view expected) {
  return fail(where, fmt::format("invalid value: integer `{}`, expected {}", integer_text(value),
                                 expected),
              value.position);
}

std::string child_path(std::string_view where, std::string_view name) {
  return where.empty() ? std::string(name) : fmt::format("{}.{}", where, name);
}

template <typename T>
using Result = std::expected<T, ReadError>;

Result<std::optional<std::uint64_t>> read_u64(NodeRef ref, std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Integer) return invalid_type(where, value, "u64");
  if (value.negative || value.magnitude > std::numeric_limits<std::uint64_t>::max()) {
    return invalid_integer(where, value, "u64");
  }
  return static_cast<std::uint64_t>(value.magnitude);
}

Result<std::optional<bool>> read_bool(NodeRef ref, std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Bool) return invalid_type(where, value, "a boolean");
  return value.boolean;
}

/// One PSK as written: a string, or a mapping {name, key} of two strings.
struct WrittenPsk {
  const YamlNode* key = nullptr;
  TextPosition key_position;
  /// The `name` value, when the PSK has one.
  std::optional<NodeRef> name;
};

/// The PSK a node writes, or nullopt when it is neither a string nor a
/// mapping of exactly `name` and `key`, both strings.
std::optional<WrittenPsk> written_psk(const YamlTree& tree, NodeRef ref) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::String) return WrittenPsk{value.node, value.position, {}};
  if (value.kind != Value::Kind::Map || value.node->children.size() != 4) return std::nullopt;
  WrittenPsk psk;
  for (std::size_t i = 0; i < 4; i += 2) {
    const Value key = classify(tree.at(value.node->children[i]));
    const NodeRef field = tree.at(value.node->children[i + 1]);
    const Value content = classify(field);
    if (key.kind != Value::Kind::String || content.kind != Value::Kind::String) return std::nullopt;
    if (key.node->scalar == "key" && psk.key == nullptr) {
      psk.key = content.node;
      psk.key_position = content.position;
    } else if (key.node->scalar == "name" && !psk.name) {
      psk.name = field;
    } else {
      return std::nullopt;
    }
  }
  return psk;
}

/// The longest name a key may have.
constexpr std::size_t kLongestKeyName = 64;

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// Whether a name has the shape of a generated secret: what `brimvale-knock
/// genpsk` and `openssl rand -hex` print (32 hex digits or more), or what
/// `openssl rand -base64` prints (24 characters or more, padded to a
/// multiple of 4, with letters of both cases and digits).
bool shaped_like_key(std::string_view name) {
  if (name.size() >= 32 && std::all_of(name.begin(), name.end(), hex_digit)) return true;
  std::string_view body = name;
  while (body.ends_with('=')) body.remove_suffix(1);
  if (name.size() < 24 || name.size() % 4 != 0 || name.size() - body.size() > 2) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : body) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return upper && lower && digit;
}

/// The owner of a place, as a hint names it: "port 22", "global", or
/// nothing at the root.
std::string owner_of(std::string_view where) {
  if (where.starts_with("ports.")) {
    std::string_view rest = where.substr(6);
    return fmt::format("port {}", rest.substr(0, rest.find_first_of(".[")));
  }
  if (where == "global" || where.starts_with("global.")) return "global";
  return {};
}

std::string owned(std::string_view where, std::string_view text) {
  const std::string owner = owner_of(where);
  return owner.empty() ? std::string(text) : fmt::format("{}: {}", owner, text);
}

constexpr std::string_view kNameRule =
    "a key name: 1 to 64 visible ASCII characters, no spaces, not beginning with #";

/// The rules of one key's name. A name that could be a key is never quoted:
/// one equal to a key of the same `psk`, one shaped like a generated
/// secret, one too long to be a name.
Result<void> check_key_name(const std::string& name, TextPosition position,
                            const std::string& where,
                            const std::unordered_set<std::string_view>& keys) {
  const std::string hint = owned(
      where, "a key's name is 1 to 64 visible characters without spaces, such as alice or "
             "laptop-2, written {name: alice, key: \"...\"}");
  const bool is_a_key = keys.contains(name);
  if (is_a_key || shaped_like_key(name)) {
    return fail(where,
                "invalid value: a string shaped like a key (not shown), expected a key name: a "
                "name is written to the log, a key never",
                position,
                owned(where, "a name is shown in the log and a key never: check that `name` and "
                             "`key` are not swapped, and give the key a plain name such as "
                             "alice"));
  }
  if (name.size() > kLongestKeyName) {
    return fail(where,
                fmt::format("invalid value: a string of {} bytes (not shown), expected {}",
                            name.size(), kNameRule),
                position, hint);
  }
  const bool visible =
      std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (name.empty() || !visible || name.front() == '#') {
    // Control characters are not shown as they are: the text is one line.
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
      return static_cast<unsigned char>(c) >= ' ' && c != 0x7f;
    });
    const std::string found = printable ? fmt::format("string `{}`", name) : "string";
    return fail(where, fmt::format("invalid value: {}, expected {}", found, kNameRule), position,
                hint);
  }
  return {};
}

Result<std::optional<PskPortConfig>> read_psk(const YamlTree& tree, NodeRef ref,
                                              std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  const auto no_variant = [&] {
    return fail(where, "data did not match any variant of untagged enum PskPortConfig",
                value.position,
                owned(where, "a PSK is a quoted string, a list of quoted strings or {name, key}"));
  };

  const bool is_list = value.kind == Value::Kind::Sequence;
  std::vector<WrittenPsk> written;
  if (is_list) {
    for (std::size_t child : value.node->children) {
      auto psk = written_psk(tree, tree.at(child));
      if (!psk) return no_variant();
      written.push_back(*psk);
    }
  } else if (auto psk = written_psk(tree, ref)) {
    written.push_back(*psk);
  } else {
    return no_variant();
  }

  // Looked up by hash: a list may hold 10,000 keys, and aliases may make
  // many such lists.
  std::unordered_set<std::string_view> keys;
  for (const WrittenPsk& psk : written) keys.insert(psk.key->scalar);
  std::unordered_map<std::string_view, std::size_t> named_at;
  std::vector<std::optional<std::string>> names;
  bool named = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const std::string place = is_list ? fmt::format("{}[{}]", where, i) : std::string(where);
    const std::string which = is_list ? fmt::format("PSK #{}", i + 1) : "the PSK";
    if (auto placeholder = shipped_placeholder(written[i].key->scalar)) {
      return fail(place,
                  fmt::format("{} is the placeholder `{}` of the shipped example configuration, "
                              "which anyone can read",
                              which, *placeholder),
                  written[i].key_position,
                  owned(where, "put a long random secret of your own in place of the "
                               "placeholder (brimvale-knock genpsk prints one)"));
    }
    if (!written[i].name) {
      names.emplace_back();
      continue;
    }
    const std::string& name = written[i].name->node->scalar;
    const std::string name_place = place + ".name";
    if (auto checked = check_key_name(name, written[i].name->position, name_place, keys);
        !checked) {
      return Failure(std::move(checked.error()));
    }
    if (const auto [earlier, first] = named_at.emplace(name, i); !first) {
      return fail(name_place,
                  fmt::format("the name `{}` is given to PSK #{} already: each PSK needs a "
                              "name of its own",
                              name, earlier->second + 1),
                  written[i].name->position,
                  owned(where, "give each key a name of its own, or none"));
    }
    names.emplace_back(name);
    named = true;
  }

  PskPortConfig psk;
  if (is_list) {
    std::vector<Secret> list;
    list.reserve(written.size());
    for (const WrittenPsk& each : written) list.emplace_back(each.key->scalar);
    psk = PskPortConfig(std::move(list));
  } else {
    psk = PskPortConfig(Secret(written[0].key->scalar));
  }
  if (named) psk.names = std::move(names);
  return psk;
}

/// The longest address with a prefix length: a full IPv6 address in its
/// dotted form and "/128".
constexpr std::size_t kLongestAddressShown = 45 + 4;

/// Whether a refused `guess_exempt` entry may be quoted in its error: only
/// when it is shaped like an address (hex digits, '.', ':', '/' and spaces,
/// with at least one separator) and no longer than one. Anything else could
/// be a PSK written in the wrong place, and is named by its type alone.
bool shown_address(std::string_view text) {
  if (text.empty() || text.size() > kLongestAddressShown) return false;
  if (text.find_first_of(".:/") == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == '.' || c == ':' || c == '/' || c == ' ';
  });
}

constexpr std::string_view kExpectedPrefix = "an IPv4 or IPv6 address or prefix";
constexpr std::string_view kExpectedPrefixList =
    "a list of IPv4 or IPv6 addresses or prefixes, such as [192.0.2.7, 2001:db8::/32]";

/// `guess_exempt`: a list of addresses or prefixes. An entry is named by its
/// index in the list: "ports.22.guess_exempt[1]".
Result<std::optional<std::vector<AddressPrefix>>> read_guess_exempt(const YamlTree& tree,
                                                                    NodeRef ref,
                                                                    std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Sequence) return invalid_type(where, value, kExpectedPrefixList);
  std::vector<AddressPrefix> prefixes;
  prefixes.reserve(value.node->children.size());
  for (std::size_t i = 0; i < value.node->children.size(); ++i) {
    const Value entry = classify(tree.at(value.node->children[i]));
    const std::string path = fmt::format("{}[{}]", where, i);
    if (entry.kind != Value::Kind::String) return invalid_type(path, entry, kExpectedPrefix);
    const std::string& text = entry.node->scalar;
    const std::optional<AddressPrefix> prefix = AddressPrefix::parse(text);
    if (!prefix) {
      const std::string found =
          shown_address(text) ? fmt::format("string `{}`", text) : std::string("string");
      return fail(path, fmt::format("invalid value: {}, expected {}", found, kExpectedPrefix),
                  entry.position);
    }
    prefixes.push_back(*prefix);
  }
  return prefixes;
}

/// Collects the reader's warnings, each text once: an anchored record used
/// by several ports is read once per use.
class WarningSink {
 public:
  explicit WarningSink(std::vector<ConfigWarning>* out) : out_(out) {}

  void add(std::string text) {
    if (out_ != nullptr && seen_.insert(text).second) out_->push_back({std::move(text)});
  }

 private:
  std::vector<ConfigWarning>* out_;
  std::set<std::string> seen_;
};

/// Optimal string alignment distance: a swapped pair of neighbouring
/// letters ("pks" for "psk") counts as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

/// Keys longer than any plausible misspelling are not compared: the
/// distance table grows with the product of the lengths.
constexpr std::size_t kLongestKeyShown = 32;

/// Whether a key may be quoted in a warning. A key is named only when it is
/// a plain word (letters, '_' and '-'): a PSK pasted where a key belongs
/// usually holds digits or other signs and must not reach the log.
bool shown_key(std::string_view key) {
  if (key.empty() || key.size() > kLongestKeyShown) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

/// The defined key closest to an unknown one, when it is close enough to be
/// a misspelling: at most two edits, and fewer than half of the known key.
template <std::size_t N>
std::optional<std::string_view> nearest_key(std::string_view key,
                                            const std::array<std::string_view, N>& names) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view name : names) {
    const std::size_t distance = edit_distance(key, name);
    if (distance > 2 || 2 * distance >= name.size()) continue;
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

template <std::size_t N>
void warn_unknown_key(NodeRef key, const std::array<std::string_view, N>& names,
                      WarningSink& warnings) {
  const Value value = classify(key);
  const bool named = value.kind == Value::Kind::String && shown_key(value.node->scalar);
  std::string text = named ? fmt::format("unknown key `{}`", value.node->scalar) : "unknown key";
  text += fmt::format(" at line {} column {}, ignored", key.position.line, key.position.column);
  if (named) {
    if (auto nearest = nearest_key(value.node->scalar, names)) {
      text += fmt::format(" (did you mean `{}`?)", *nearest);
    }
  }
  warnings.add(std::move(text));
}

/// The defined key a mapping key names, if any: a string equal to one of
/// names. Other keys, whatever their type, are ignored.
template <std::size_t N>
std::optional<std::size_t> field_index(NodeRef key, const std::array<std::string_view, N>& names) {
  const Value value = classify(key);
  if (value.kind != Value::Kind::String) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (value.node->scalar == names[i]) return i;
  }
  return std::nullopt;
}

/// Reads a record written as a mapping (by key) or as a sequence (by
/// position); read_field(i, value) reads the value of field i. The
/// positional form needs at least `required` values: the optional fields
/// come last and may be left out, so a file that gives only the required
/// ones loads. Returns which fields were given.
template <std::size_t N, typename ReadField>
Result<std::array<bool, N>> read_record(const YamlTree& tree, const Value& record,
                                        std::string_view where, std::string_view record_name,
                                        const std::array<std::string_view, N>& names,
                                        std::size_t required, WarningSink& warnings,
                                        ReadField&& read_field) {
  std::array<bool, N> seen{};
  const std::vector<std::size_t>& children = record.node->children;
  if (record.kind == Value::Kind::Map) {
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      const NodeRef key = tree.at(children[i]);
      const auto field = field_index(key, names);
      if (!field) {
        warn_unknown_key(key, names, warnings);
        continue;
      }
      if (seen[*field]) {
        return fail(where, fmt::format("duplicate field `{}`", names[*field]), key.position);
      }
      seen[*field] = true;
      if (auto read = read_field(*field, tree.at(children[i + 1])); !read) {
        return Failure(std::move(read.error()));
      }
    }
    return seen;
  }
  // Positional form: each value in order, then the count.
  const std::size_t count = children.size();
  for (std::size_t i = 0; i < count && i < N; ++i) {
    seen[i] = true;
    if (auto read = read_field(i, tree.at(children[i])); !read) {
      return Failure(std::move(read.error()));
    }
  }
  if (count < required) {
    return fail(where,
                fmt::format("invalid length {}, expected struct {} with {} elements", count,
                            record_name, required),
                record.position);
  }
  if (count > N) {
    return fail(where, fmt::format("invalid length {}, expected sequence of {} elements", count, N),
                record.position);
  }
  return seen;
}

constexpr std::array<std::string_view, 7> kPortFields = {
    "psk", "period", "tolerance", "reject", "guess_limit", "guess_ban", "guess_exempt"};
/// The fields a positional PortConfig must give: the first four; the guess
/// limit settings after them may be left out.
constexpr std::size_t kPortFieldsRequired = 4;
constexpr std::array<std::string_view, 5> kConfigFields = {"ports", "global", "leave_policy",
                                                           "status_group", "log_group"};
/// The fields a positional Config must give: the first three;
/// status_group and log_group after them may be left out.
constexpr std::size_t kConfigFieldsRequired = 3;

Result<std::optional<std::uint16_t>> read_u16(NodeRef ref, std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Integer) return invalid_type(where, value, "u16");
  if (value.negative || value.magnitude > std::numeric_limits<std::uint16_t>::max()) {
    return invalid_integer(where, value, "u16");
  }
  return static_cast<std::uint16_t>(value.magnitude);
}

/// The longest group name the system's tools make.
constexpr std::size_t kLongestGroupName = 32;

/// A group name as useradd and groupadd accept it: letters, digits, '_',
/// '-' and '.', not beginning with '-', at most 32 characters, and not
/// only digits (which would read as a group number). The name is quoted
/// in a refusal only when it is short enough to be one.
Result<std::optional<std::string>> read_group_name(NodeRef ref, std::string_view where) {
  constexpr std::string_view kExpected =
      "a group name (letters, digits, `_`, `-` and `.`, at most 32 characters)";
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::String) return invalid_type(where, value, kExpected);
  const std::string& name = value.node->scalar;
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  const bool digits_only = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (name.empty() || name.size() > kLongestGroupName || !allowed || digits_only ||
      name.front() == '-') {
    const bool shown = name.size() <= kLongestGroupName &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                         return static_cast<unsigned char>(c) >= ' ' && c != 0x7f;
                       });
    const std::string found = shown ? fmt::format("string `{}`", name) : "string";
    return fail(where, fmt::format("invalid value: {}, expected {}", found, kExpected),
                value.position);
  }
  return name;
}

Result<PortConfig> read_port_config(const YamlTree& tree, NodeRef ref, std::string_view where,
                                    WarningSink& warnings) {
  const Value record = classify(ref);
  if (record.kind != Value::Kind::Map && record.kind != Value::Kind::Sequence) {
    return invalid_type(where, record, "struct PortConfig");
  }
  PortConfig port;
  auto read_field = [&](std::size_t field, NodeRef value) -> Result<void> {
    const std::string path = child_path(where, kPortFields[field]);
    switch (field) {
      case 0: {
        auto psk = read_psk(tree, value, path);
        if (!psk) return Failure(std::move(psk.error()));
        port.psk = std::move(*psk);
        return {};
      }
      case 3: {
        auto reject = read_bool(value, path);
        if (!reject) return Failure(std::move(reject.error()));
        port.reject = *reject;
        return {};
      }
      case 6: {
        auto exempt = read_guess_exempt(tree, value, path);
        if (!exempt) return Failure(std::move(exempt.error()));
        port.guess_exempt = std::move(*exempt);
        return {};
      }
      default: {
        auto number = read_u64(value, path);
        if (!number) return Failure(std::move(number.error()));
        std::optional<std::uint64_t> PortConfig::*const targets[] = {
            nullptr, &PortConfig::period, &PortConfig::tolerance, nullptr,
            &PortConfig::guess_limit, &PortConfig::guess_ban};
        port.*targets[field] = *number;
        return {};
      }
    }
  };
  auto read = read_record(tree, record, where, "PortConfig", kPortFields, kPortFieldsRequired,
                          warnings, read_field);
  if (!read) return Failure(std::move(read.error()));
  return port;
}

Result<std::uint16_t> read_port_number(NodeRef ref) {
  const Value value = classify(ref);
  if (value.kind != Value::Kind::Integer) return invalid_type("ports", value, "u16");
  if (value.negative || value.magnitude > std::numeric_limits<std::uint16_t>::max()) {
    return invalid_integer("ports", value, "u16");
  }
  return static_cast<std::uint16_t>(value.magnitude);
}

Result<void> read_ports(const YamlTree& tree, NodeRef ref,
                        std::map<std::uint16_t, PortConfig>& ports, WarningSink& warnings) {
  const Value value = classify(ref);
  if (value.kind != Value::Kind::Map) return invalid_type("ports", value, "a map");
  const std::vector<std::size_t>& children = value.node->children;
  std::map<std::uint16_t, TextPosition> written_at;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const NodeRef key = tree.at(children[i]);
    auto number = read_port_number(key);
    if (!number) return Failure(std::move(number.error()));
    auto port = read_port_config(tree, tree.at(children[i + 1]),
                                 fmt::format("ports.{}", *number), warnings);
    if (!port) return Failure(std::move(port.error()));
    // The later entry for a port replaces the earlier one.
    if (auto existing = ports.find(*number); existing != ports.end()) {
      const TextPosition earlier = written_at[*number];
      warnings.add(fmt::format(
          "port {} is given twice in `ports`, at line {} and at line {}: the entry at line {} is "
          "used, the earlier one ignored",
          *number, earlier.line, key.position.line, key.position.line));
      written_at[*number] = key.position;
      existing->second = std::move(*port);
    } else {
      written_at.emplace(*number, key.position);
      ports.emplace(*number, std::move(*port));
    }
  }
  return {};
}

/// The hint of a refusal whose rule gave none: what its place takes.
std::string general_hint(const ReadError& error) {
  const std::string_view message = error.message;
  std::string_view field = error.where;
  const std::string owner = owner_of(field);
  if (field.starts_with("ports.")) {
    field.remove_prefix(6);
    const std::size_t dot = field.find('.');
    field = dot == std::string_view::npos ? std::string_view() : field.substr(dot + 1);
  } else if (owner == "global") {
    field = field == "global" ? std::string_view() : field.substr(7);
  }
  const auto of_owner = [&](std::string_view text) {
    return owner.empty() ? std::string(text) : fmt::format("{}: {}", owner, text);
  };

  if (message.starts_with("duplicate field `")) {
    const std::string_view key = message.substr(17, message.find('`', 17) - 17);
    if (key == "ports") return "write `ports` once, with every port to protect under it";
    return of_owner(fmt::format("write `{}` once", key));
  }
  if (message.starts_with("missing field `ports`")) {
    return "list the ports to protect under `ports`, such as ports: {22: {psk: \"...\"}}, or "
           "write ports: {} to protect none yet";
  }
  if (message.starts_with("invalid length")) {
    return owner.empty() ? "write the configuration as a mapping, such as ports: {22: {psk: "
                           "\"...\"}}"
                         : of_owner("write the settings as a mapping, such as {psk: \"...\", "
                                    "period: 30}");
  }
  if (owner == "global" && field.empty()) {
    return "global: `global` is a mapping of settings, such as global: {psk: \"...\", period: 30}";
  }
  if (!owner.empty() && field.empty()) {
    return of_owner(fmt::format("a port's settings are a mapping, such as {}: {{psk: \"...\"}}, "
                                "or {}: {{}} to take them all from `global`",
                                owner.substr(5), owner.substr(5)));
  }
  struct Number {
    std::string_view key, range, example;
  };
  constexpr Number kNumbers[] = {{"period", "1 to 86400 seconds", "30"},
                                 {"tolerance", "0 to 86400 seconds", "10"},
                                 {"guess_limit", "0 to 1000000 attempts a second", "10"},
                                 {"guess_ban", "0 to 86400 seconds", "600"},
                                 {"log_group", "an nflog group from 0 to 65535", "2701"}};
  for (const Number& number : kNumbers) {
    if (field == number.key) {
      return of_owner(fmt::format("`{}` is a whole number without quotes, {}, such as {}: {}",
                                  number.key, number.range, number.key, number.example));
    }
  }
  if (field == "reject" || field == "leave_policy") {
    return of_owner(fmt::format("`{}` is true or false, in lower case and without quotes", field));
  }
  if (field.starts_with("guess_exempt")) {
    return of_owner("`guess_exempt` is a list of addresses or prefixes, such as guess_exempt: "
                    "[192.0.2.7, 2001:db8::/32]");
  }
  if (field == "status_group") {
    return "`status_group` is the name of a group, such as status_group: adm";
  }
  if (field == "ports") {
    return message.find("expected u16") != std::string_view::npos
               ? "a port is a number from 0 to 65535 without quotes, such as 22:"
               : "`ports` maps port numbers to their settings, such as ports: {22: {psk: "
                 "\"...\"}}, or ports: {} to protect none yet";
  }
  if (error.where.empty()) {
    return "the file is a mapping of settings, such as ports: {22: {psk: \"...\"}}";
  }
  return {};
}

}  // namespace

std::expected<Config, Error> read_config(const YamlTree& tree,
                                         std::vector<ConfigWarning>* warnings_out,
                                         std::string* hint) {
  WarningSink warnings(warnings_out);
  const Value root = classify(tree.root());
  Config config;
  auto read_field = [&](std::size_t field, NodeRef value) -> Result<void> {
    switch (field) {
      case 0:
        return read_ports(tree, value, config.ports, warnings);
      case 1: {
        if (classify(value).kind == Value::Kind::Null) return {};
        auto global = read_port_config(tree, value, "global", warnings);
        if (!global) return Failure(std::move(global.error()));
        config.global = std::move(*global);
        return {};
      }
      case 2: {
        auto leave = read_bool(value, "leave_policy");
        if (!leave) return Failure(std::move(leave.error()));
        config.leave_policy = *leave;
        return {};
      }
      case 3: {
        auto group = read_group_name(value, "status_group");
        if (!group) return Failure(std::move(group.error()));
        config.status_group = std::move(*group);
        return {};
      }
      default: {
        auto group = read_u16(value, "log_group");
        if (!group) return Failure(std::move(group.error()));
        config.log_group = *group;
        return {};
      }
    }
  };
  Result<std::array<bool, kConfigFields.size()>> read =
      root.kind != Value::Kind::Map && root.kind != Value::Kind::Sequence
          ? invalid_type("", root, "struct Config")
          : read_record(tree, root, "", "Config", kConfigFields, kConfigFieldsRequired, warnings,
                        read_field);
  if (read && !(*read)[0]) {
    read = fail("", "missing field `ports`", root.position);
  }
  if (!read) {
    ReadError& error = read.error();
    if (hint != nullptr) *hint = error.hint.empty() ? general_hint(error) : std::move(error.hint);
    return std::unexpected(
        Error::yaml(std::move(error.where), std::move(error.message), error.position));
  }
  return config;
}

}  // namespace brimvale::config_internal
