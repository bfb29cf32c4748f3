#include "config/psk_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/warnings.h"

namespace brimvale::config_internal {

namespace {

/// One PSK as written: a string, or a mapping {name, key} of two strings.
struct WrittenPsk {
  const YamlNode* key = nullptr;
  TextPosition key_position;
  /// The `name` value, when the PSK has one.
  std::optional<NodeRef> name;
};

/// The fields of a named key.
constexpr std::string_view kKeyFields[] = {"name", "key"};

/// What to write instead of a mapping that is no named key, or empty when
/// the field's own hint (what a PSK is) says it best.
std::string named_key_hint(const YamlTree& tree, const Value& value, const Place& at) {
  const std::vector<std::size_t>& children = value.node->children;
  bool other_field = false;
  for (std::size_t i = 0; i + 1 < children.size() && !other_field; i += 2) {
    const Value key = classify(tree.at(children[i]));
    if (key.kind != Value::Kind::String) continue;
    const std::string& field = key.node->scalar;
    if (field == kKeyFields[0] || field == kKeyFields[1]) continue;
    other_field = true;
    // A field that could be a PSK pasted in the wrong place is not named.
    if (!shown_key(field)) continue;
    const auto nearest = nearest_key(field, kKeyFields);
    return at.owned(fmt::format(
        "`{}` is no field of a named key{}: write {{name: alice, key: \"...\"}}", field,
        nearest ? fmt::format(" (did you mean `{}`?)", *nearest) : std::string()));
  }
  if (other_field || children.size() != 4) {
    return at.owned("a named key has both fields, each once: {name: alice, key: \"...\"}");
  }
  return {};
}

/// The PSK a node writes; else, when it is neither a string nor a mapping
/// of exactly `name` and `key`, both strings, the hint for it (empty: the
/// field's own).
std::expected<WrittenPsk, std::string> written_psk(const YamlTree& tree, NodeRef ref,
                                                   const Place& at) {
  const Value value = classify(ref);
  if (value.kind == Value::Kind::String) return WrittenPsk{value.node, value.position, {}};
  if (value.kind != Value::Kind::Map) return std::unexpected(std::string());
  if (value.node->children.size() != 4) return std::unexpected(named_key_hint(tree, value, at));
  WrittenPsk psk;
  for (std::size_t i = 0; i < 4; i += 2) {
    const Value key = classify(tree.at(value.node->children[i]));
    const NodeRef field = tree.at(value.node->children[i + 1]);
    const Value content = classify(field);
    if (key.kind != Value::Kind::String || content.kind != Value::Kind::String) {
      return std::unexpected(named_key_hint(tree, value, at));
    }
    if (key.node->scalar == "key" && psk.key == nullptr) {
      psk.key = content.node;
      psk.key_position = content.position;
    } else if (key.node->scalar == "name" && !psk.name) {
      psk.name = field;
    } else {
      return std::unexpected(named_key_hint(tree, value, at));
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

constexpr std::string_view kNameRule =
    "a key name: 1 to 64 visible ASCII characters, no spaces, not beginning with #";

/// The rules of one key's name. A name that could be a key is never quoted:
/// one equal to a key of the same `psk`, one shaped like a generated
/// secret, one too long to be a name.
Result<void> check_key_name(const std::string& name, TextPosition position, const Place& place,
                            const std::unordered_set<std::string_view>& keys) {
  const std::string& where = place.where;
  const std::string hint = place.owned(
      "a key's name is 1 to 64 visible characters without spaces, such as alice or "
             "laptop-2, written {name: alice, key: \"...\"}");
  const bool is_a_key = keys.contains(name);
  if (is_a_key || shaped_like_key(name)) {
    return fail(where,
                "invalid value: a string shaped like a key (not shown), expected a key name: a "
                "name is written to the log, a key never",
                position,
                place.owned("a name is shown in the log and a key never: check that `name` and "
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

}  // namespace

Result<std::optional<PskPortConfig>> read_psk(const YamlTree& tree, NodeRef ref,
                                              const Place& at) {
  const std::string& where = at.where;
  const Value value = classify(ref);
  if (value.kind == Value::Kind::Null) return std::nullopt;
  // Without a hint of its own the field's says what a PSK is.
  const auto no_variant = [&](std::string hint) {
    return fail(where, "data did not match any variant of untagged enum PskPortConfig",
                value.position,
                hint.empty() ? std::nullopt : std::optional<std::string>(std::move(hint)));
  };

  const bool is_list = value.kind == Value::Kind::Sequence;
  std::vector<WrittenPsk> written;
  if (is_list) {
    for (std::size_t child : value.node->children) {
      auto psk = written_psk(tree, tree.at(child), at);
      if (!psk) return no_variant(std::move(psk.error()));
      written.push_back(*psk);
    }
  } else if (auto psk = written_psk(tree, ref, at)) {
    written.push_back(*psk);
  } else {
    return no_variant(std::move(psk.error()));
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
                  at.owned("put a long random secret of your own in place of the "
                           "placeholder (brimvale-knock genpsk prints one)"));
    }
    if (!written[i].name) {
      names.emplace_back();
      continue;
    }
    const std::string& name = written[i].name->node->scalar;
    const std::string name_place = place + ".name";
    if (auto checked =
            check_key_name(name, written[i].name->position, {name_place, at.owner}, keys);
        !checked) {
      return Failure(std::move(checked.error()));
    }
    if (const auto [earlier, first] = named_at.emplace(name, i); !first) {
      return fail(name_place,
                  fmt::format("the name `{}` is given to PSK #{} already: each PSK needs a "
                              "name of its own",
                              name, earlier->second + 1),
                  written[i].name->position,
                  at.owned("give each key a name of its own, or none"));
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

}  // namespace brimvale::config_internal
