/*
 * Reads each configuration field from a classified YAML node into its record. Every reader checks
 * the node's kind and treats Null as absent, leaving the optional field unset. A wrong type or an
 * out-of-range integer is refused with an error that names the field's path, such as
 * "ports.22.period". `store` moves a successful value into the record's member or passes the
 * failure on. `read_ports` walks the `ports` map one key/value pair at a time and reads each value
 * with `read_record` and the row's PortConfig field table. Refusals quote the offending text only
 * when its shape rules out a PSK.
 */
#include "config/field_readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "config/psk_reader.h"

namespace brimvale::config_internal {

namespace {

// `magnitude` holds the integer without its sign, so negative values are checked separately. Both
// -1 and a magnitude above 2^64-1 are refused as `invalid_integer`, and a string like "30" is
// refused as `invalid_type`.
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

// Same checks as `read_u64` with a 65535 ceiling, so 70000 or -1 is refused.
Result<std::optional<std::uint16_t>> read_u16(NodeRef ref, std::string_view where) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Integer) return invalid_type(where, value, "u16");
  if (value.negative || value.magnitude > std::numeric_limits<std::uint16_t>::max()) {
    return invalid_integer(where, value, "u16");
  }
  return static_cast<std::uint16_t>(value.magnitude);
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
  // Null means the key is absent; an empty sequence gives an empty list, which is kept.
  if (value.kind == Value::Kind::Null) return std::nullopt;
  if (value.kind != Value::Kind::Sequence) return invalid_type(where, value, kExpectedPrefixList);
  std::vector<AddressPrefix> prefixes;
  prefixes.reserve(value.node->children.size());
  // Indices count from 0, so the second entry is reported as "...guess_exempt[1]".
  for (std::size_t i = 0; i < value.node->children.size(); ++i) {
    const Value entry = classify(tree.at(value.node->children[i]));
    const std::string path = fmt::format("{}[{}]", where, i);
    // A non-string entry is refused by its type alone, so its value never reaches the message.
    if (entry.kind != Value::Kind::String) return invalid_type(path, entry, kExpectedPrefix);
    const std::string& text = entry.node->scalar;
    const std::optional<AddressPrefix> prefix = AddressPrefix::parse(text);
    if (!prefix) {
      // Unparseable text is quoted only when `shown_address` accepts it; otherwise the message
      // just says "string".
      const std::string found =
          shown_address(text) ? fmt::format("string `{}`", text) : std::string("string");
      return fail(path, fmt::format("invalid value: {}, expected {}", found, kExpectedPrefix),
                  entry.position);
    }
    // Entries keep their written order and any duplicates; `Config::port_settings` removes
    // duplicates later.
    prefixes.push_back(*prefix);
  }
  return prefixes;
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
  // The cast to unsigned char keeps `std::isalnum` defined for bytes above 127.
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  // A name like "1000" is refused because it would read as a group number.
  const bool digits_only = std::all_of(name.begin(), name.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (name.empty() || name.size() > kLongestGroupName || !allowed || digits_only ||
      name.front() == '-') {
    // A refused name is echoed only when it is at most 32 characters and free of control bytes and
    // DEL. So "my group" is quoted with its space, while a 40-character value is not.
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

/// Stores a read value, or passes its refusal on.
template <typename T, typename Target>
Result<void> store(Result<T> read, Target& target) {
  // A failure is passed on unchanged and leaves `target` untouched; on success the value, possibly
  // nullopt, replaces it.
  if (!read) return Failure(std::move(read.error()));
  target = std::move(*read);
  return {};
}

Result<std::uint16_t> read_port_number(NodeRef ref) {
  const Value value = classify(ref);
  // Every refusal of a port key carries the same hint. The path is plain "ports" because the
  // number could not be read.
  auto refused = [&](Failure failure) {
    failure.error().hint = "a port is a number from 0 to 65535 without quotes, such as 22:";
    return failure;
  };
  if (value.kind != Value::Kind::Integer) return refused(invalid_type("ports", value, "u16"));
  if (value.negative || value.magnitude > std::numeric_limits<std::uint16_t>::max()) {
    return refused(invalid_integer("ports", value, "u16"));
  }
  return static_cast<std::uint16_t>(value.magnitude);
}

/// The settings of one port or of `global` at place.
Result<PortConfig> read_port_config(ReadContext& context, NodeRef ref, const Place& place,
                                    const RecordFields<PortConfig>& fields) {
  PortConfig port;
  // `read_record` fills `port` field by field from the table; the first failure aborts the port
  // and is returned.
  if (auto read = read_record(context, ref, place, fields, port); !read) {
    return Failure(std::move(read.error()));
  }
  return port;
}

}  // namespace

Result<void> read_ports(const FieldRow<Config>& row, ReadContext& context, NodeRef ref,
                        const Place&, Config& config) {
  const YamlTree& tree = context.tree;
  std::map<std::uint16_t, PortConfig>& ports = config.ports;
  const Value value = classify(ref);
  // A Null `ports` is refused here, unlike `global`, which Null simply leaves absent.
  if (value.kind != Value::Kind::Map) return invalid_type("ports", value, "a map");
  const std::vector<std::size_t>& children = value.node->children;
  std::map<std::uint16_t, TextPosition> written_at;
  // Children alternate key and value. The `i + 1` bound means a trailing child without a partner
  // is never visited.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const NodeRef key = tree.at(children[i]);
    auto number = read_port_number(key);
    if (!number) return Failure(std::move(number.error()));
    // `row.settings` is dereferenced unchecked, so the `ports` row must set it. The place names
    // the entry "ports.22" in paths and "port 22" in messages.
    auto port = read_port_config(
        context, tree.at(children[i + 1]),
        {fmt::format("ports.{}", *number), fmt::format("port {}", *number)}, *row.settings);
    if (!port) return Failure(std::move(port.error()));
    // The later entry for a port replaces the earlier one.
    if (auto existing = ports.find(*number); existing != ports.end()) {
      const TextPosition earlier = written_at[*number];
      context.warnings.add(fmt::format(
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

Result<void> read_port_psk(const FieldRow<PortConfig>&, ReadContext& context, NodeRef value,
                           const Place& place, PortConfig& port) {
  return store(read_psk(context.tree, value, place), port.psk);
}

Result<void> read_number_setting(const FieldRow<PortConfig>& row, ReadContext&, NodeRef value,
                                 const Place& place, PortConfig& port) {
  // `row.number` selects which optional u64 member (such as period or guess_limit) this row fills,
  // so every Number row of PortConfig must set it.
  return store(read_u64(value, place.where), port.*row.number);
}

Result<void> read_reject(const FieldRow<PortConfig>&, ReadContext&, NodeRef value,
                         const Place& place, PortConfig& port) {
  return store(read_bool(value, place.where), port.reject);
}

Result<void> read_exempt(const FieldRow<PortConfig>&, ReadContext& context, NodeRef value,
                         const Place& place, PortConfig& port) {
  return store(read_guess_exempt(context.tree, value, place.where), port.guess_exempt);
}

Result<void> read_global(const FieldRow<Config>& row, ReadContext& context, NodeRef value,
                         const Place& place, Config& config) {
  // A Null `global` leaves `config.global` absent without an error.
  if (classify(value).kind == Value::Kind::Null) return {};
  return store(read_port_config(context, value, {place.where, "global"}, *row.settings),
               config.global);
}

Result<void> read_leave_policy(const FieldRow<Config>&, ReadContext&, NodeRef value,
                               const Place& place, Config& config) {
  return store(read_bool(value, place.where), config.leave_policy);
}

Result<void> read_status_group(const FieldRow<Config>&, ReadContext&, NodeRef value,
                               const Place& place, Config& config) {
  // The name is checked but not resolved against the system's groups here.
  return store(read_group_name(value, place.where), config.status_group);
}

Result<void> read_log_group(const FieldRow<Config>&, ReadContext&, NodeRef value,
                            const Place& place, Config& config) {
  return store(read_u16(value, place.where), config.log_group);
}

}  // namespace brimvale::config_internal
