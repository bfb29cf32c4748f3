// Reading a record (a mapping by key, or a sequence by position) by its
// rows of fields: refusals with their place and hint, unknown keys warned
// about with the nearest known one ("did you mean").
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/field_row.h"
#include "config/field_text.h"
#include "config/yaml_scalar.h"
#include "config/yaml_tree.h"

namespace brimvale::config_internal {

/// A refusal of the reader, kept apart until it leaves read_config.
struct ReadError {
  std::string where;
  std::string message;
  TextPosition position;
  /// What to write instead, once known: set by the rule that refuses when
  /// it knows better, else by the field or record where the refusal is
  /// seen first.
  std::optional<std::string> hint{};
};

template <typename T>
using Result = std::expected<T, ReadError>;
using Failure = std::unexpected<ReadError>;

Failure fail(std::string_view where, std::string message, TextPosition position,
             std::optional<std::string> hint = std::nullopt);
/// Whether a key may be quoted in a warning or a hint: it could be a PSK
/// pasted in the wrong place.
bool shown_key(std::string_view key);
/// The defined key closest to an unknown one, when it is close enough to be
/// a misspelling: at most two edits, and fewer than half of the known key.
std::optional<std::string_view> nearest_key(std::string_view key,
                                            std::span<const std::string_view> names);

/// "invalid type: {found}, expected {expected}".
Failure invalid_type(std::string_view where, const Value& value, std::string_view expected);
/// "invalid value: integer `{value}`, expected {expected}".
Failure invalid_integer(std::string_view where, const Value& value, std::string_view expected);

/// Where a value is: its keys joined by dots ("ports.22.period"), and the
/// owner a hint names ("port 22", "global", or empty at the root).
struct Place {
  std::string where;
  std::string owner;

  Place child(std::string_view name) const;
  /// text, after "{owner}: " when there is an owner.
  std::string owned(std::string_view text) const;
};

/// Collects the reader's warnings, each text once: an anchored record used
/// by several ports is read once per use.
class WarningSink {
 public:
  explicit WarningSink(std::vector<ConfigWarning>* out) : out_(out) {}

  void add(std::string text);

 private:
  std::vector<ConfigWarning>* out_;
  std::set<std::string> seen_;
};

struct ReadContext {
  const YamlTree& tree;
  WarningSink& warnings;
};

/// The index of the field a mapping key names, if any: a string equal to
/// a name of names. Other keys, whatever their type, are ignored.
std::optional<std::size_t> field_index(NodeRef key, std::span<const std::string_view> names);

/// Warns that key is unknown, quoting it only when it is a plain word, with
/// the known name it is a likely misspelling of.
void warn_unknown_key(NodeRef key, std::span<const std::string_view> names,
                      WarningSink& warnings);

/// How a record is refused as a whole; each has its own hint.
enum class RecordFault { NotARecord, DuplicateField, ShortSequence, LongSequence, MissingField };

/// The refusal of record (at place) for fault; field names the field the
/// fault is about, count the values of a sequence.
Failure record_fault(RecordFault fault, const Place& place, const Value& record,
                     std::string_view record_name, const FieldInfo* field, std::size_t count,
                     std::size_t expected, TextPosition position);

/// Reads the record at ref into into by fields: a mapping by key, a
/// sequence by position. A refusal of a field's value that carries no hint
/// gets the field's.
template <typename Record>
Result<void> read_record(ReadContext& context, NodeRef ref, const Place& place,
                         const RecordFields<Record>& fields, Record& into) {
  const Value record = classify(ref);
  if (record.kind != Value::Kind::Map && record.kind != Value::Kind::Sequence) {
    return record_fault(RecordFault::NotARecord, place, record, fields.record_name, nullptr, 0,
                        0, record.position);
  }
  std::vector<std::string_view> names;
  for (const FieldRow<Record>& row : fields.rows) names.push_back(row.name);
  std::vector<bool> seen(fields.rows.size());
  const auto read_field = [&](std::size_t index, NodeRef value) -> Result<void> {
    const FieldRow<Record>& row = fields.rows[index];
    seen[index] = true;
    auto read = row.read(row, context, value, place.child(row.name), into);
    if (!read && !read.error().hint) read.error().hint = field_hint(row, place.owner);
    return read;
  };
  const std::vector<std::size_t>& children = record.node->children;
  if (record.kind == Value::Kind::Map) {
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      const NodeRef key = context.tree.at(children[i]);
      const auto index = field_index(key, names);
      if (!index) {
        warn_unknown_key(key, names, context.warnings);
        continue;
      }
      if (seen[*index]) {
        return record_fault(RecordFault::DuplicateField, place, record, fields.record_name,
                            &fields.rows[*index], 0, 0, key.position);
      }
      if (auto read = read_field(*index, context.tree.at(children[i + 1])); !read) return read;
    }
    for (std::size_t i = 0; i < fields.rows.size(); ++i) {
      if (!seen[i] && !fields.rows[i].when_missing.empty()) {
        return record_fault(RecordFault::MissingField, place, record, fields.record_name,
                            &fields.rows[i], 0, 0, record.position);
      }
    }
    return {};
  }
  // Positional form: each value in order, then the count.
  const std::size_t count = children.size();
  for (std::size_t i = 0; i < count && i < fields.rows.size(); ++i) {
    if (auto read = read_field(i, context.tree.at(children[i])); !read) return read;
  }
  if (count < fields.positional_required) {
    return record_fault(RecordFault::ShortSequence, place, record, fields.record_name, nullptr,
                        count, fields.positional_required, record.position);
  }
  if (count > fields.rows.size()) {
    return record_fault(RecordFault::LongSequence, place, record, fields.record_name, nullptr,
                        count, fields.rows.size(), record.position);
  }
  return {};
}

}  // namespace brimvale::config_internal
