/*
 * Helpers behind the read_record template: failures carrying a place and hint, the plain-word test
 * for quoting keys, misspelling suggestions and the de-duplicating warning sink. A mapping key
 * matching no field goes to warn_unknown_key, which quotes it only when shown_key allows and adds
 * the nearest known name. record_fault turns a whole-record fault into its message, and
 * record_hint picks that fault's hint by kind and place.
 */
#include "config/record_reader.h"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::config_internal {

namespace {

/// Optimal string alignment distance: a swapped pair of neighbouring
/// letters ("pks" for "psk") counts as one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 count deleting or inserting every character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring characters in swapped order cost one edit, taken from two rows and
      // columns back: for "pks" against "psk", d[3][3] becomes d[1][1] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string record_hint(RecordFault fault, const Place& place, const FieldInfo* field) {
  switch (fault) {
    case RecordFault::DuplicateField:
      // A field's own text for a repeat wins; otherwise the generic hint is prefixed by the owner,
      // such as "port 22: write `psk` once".
      if (!field->when_twice.empty()) return std::string(field->when_twice);
      return place.owned(fmt::format("write `{}` once", field->name));
    case RecordFault::MissingField:
      return std::string(field->when_missing);
    case RecordFault::ShortSequence:
    case RecordFault::LongSequence:
      // With no owner the sequence is the root itself, so the hint shows the shape of the whole
      // file.
      if (place.owner.empty()) {
        return "write the configuration as a mapping, such as ports: {22: {psk: \"...\"}}";
      }
      return place.owned("write the settings as a mapping, such as {psk: \"...\", period: 30}");
    case RecordFault::NotARecord:
      break;
  }
  // NotARecord lands here: the hint depends on where the value sits, at the root, under `global`
  // or in a port entry.
  if (place.where.empty()) {
    return "the file is a mapping of settings, such as ports: {22: {psk: \"...\"}}";
  }
  if (place.where == "global") {
    return "global: `global` is a mapping of settings, such as global: {psk: \"...\", period: 30}";
  }
  // The part after the last dot is the port key, "22" for "ports.22"; with no dot, rfind gives
  // npos and npos + 1 wraps to 0, so the whole string is taken.
  const std::string_view key = std::string_view(place.where).substr(place.where.rfind('.') + 1);
  return place.owned(fmt::format("a port's settings are a mapping, such as {}: {{psk: \"...\"}}, "
                                 "or {}: {{}} to take them all from `global`",
                                 key, key));
}

}  // namespace

/// Keys longer than any plausible misspelling are not compared: the
/// distance table grows with the product of the lengths.
constexpr std::size_t kLongestKeyShown = 32;

// A key is named only when it is a plain word (letters, '_' and '-'): a
// PSK pasted where a key belongs usually holds digits or other signs and
// must not reach the log.
bool shown_key(std::string_view key) {
  // An empty key, or one over 32 characters, is never quoted.
  if (key.empty() || key.size() > kLongestKeyShown) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  });
}

std::optional<std::string_view> nearest_key(std::string_view key,
                                            std::span<const std::string_view> names) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view name : names) {
    const std::size_t distance = edit_distance(key, name);
    // A name qualifies within two edits and when twice the distance is below its length: for "psk"
    // (3), distance 1 passes (2 < 3), distance 2 fails (4 >= 3).
    if (distance > 2 || 2 * distance >= name.size()) continue;
    // The strict comparison keeps the first of equally near names, in the order of names.
    if (!best || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

Failure fail(std::string_view where, std::string message, TextPosition position,
             std::optional<std::string> hint) {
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

Place Place::child(std::string_view name) const {
  return {where.empty() ? std::string(name) : fmt::format("{}.{}", where, name), owner};
}

std::string Place::owned(std::string_view text) const {
  return owner.empty() ? std::string(text) : fmt::format("{}: {}", owner, text);
}

void WarningSink::add(std::string text) {
  // With a null out_ the condition stops before insert, so nothing is recorded or remembered;
  // otherwise a text already seen is dropped.
  if (out_ != nullptr && seen_.insert(text).second) out_->push_back({std::move(text)});
}

std::optional<std::size_t> field_index(NodeRef key, std::span<const std::string_view> names) {
  const Value value = classify(key);
  // A key that is not a string, such as an integer, never matches a field.
  if (value.kind != Value::Kind::String) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (value.node->scalar == names[i]) return i;
  }
  return std::nullopt;
}

void warn_unknown_key(NodeRef key, std::span<const std::string_view> names,
                      WarningSink& warnings) {
  const Value value = classify(key);
  const bool named = value.kind == Value::Kind::String && shown_key(value.node->scalar);
  std::string text = named ? fmt::format("unknown key `{}`", value.node->scalar) : "unknown key";
  // The position makes the same unknown key at two places two texts, while an anchored record read
  // again at the same place repeats one text, which the sink drops.
  text += fmt::format(" at line {} column {}, ignored", key.position.line, key.position.column);
  if (named) {
    if (auto nearest = nearest_key(value.node->scalar, names)) {
      text += fmt::format(" (did you mean `{}`?)", *nearest);
    }
  }
  warnings.add(std::move(text));
}

Failure record_fault(RecordFault fault, const Place& place, const Value& record,
                     std::string_view record_name, const FieldInfo* field, std::size_t count,
                     std::size_t expected, TextPosition position) {
  std::string hint = record_hint(fault, place, field);
  switch (fault) {
    // invalid_type takes no hint, so the record's hint is attached afterwards to its error.
    case RecordFault::NotARecord: {
      Failure failure = invalid_type(place.where, record, fmt::format("struct {}", record_name));
      failure.error().hint = std::move(hint);
      return failure;
    }
    case RecordFault::DuplicateField:
      return fail(place.where, fmt::format("duplicate field `{}`", field->name), position,
                  std::move(hint));
    case RecordFault::MissingField:
      return fail(place.where, fmt::format("missing field `{}`", field->name), position,
                  std::move(hint));
    case RecordFault::ShortSequence:
      return fail(place.where,
                  fmt::format("invalid length {}, expected struct {} with {} elements", count,
                              record_name, expected),
                  position, std::move(hint));
    // LongSequence leaves the switch for the final message; three values where two fields exist
    // read "invalid length 3, expected sequence of 2 elements".
    case RecordFault::LongSequence:
      break;
  }
  return fail(place.where,
              fmt::format("invalid length {}, expected sequence of {} elements", count, expected),
              position, std::move(hint));
}

}  // namespace brimvale::config_internal
