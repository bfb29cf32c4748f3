#include "firewall/live_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <set>

#include "firewall/commands.h"

namespace brimvale::nft {
namespace {

using nlohmann::json;

/// What a listing holds that no rule of the daemon's reads as: the rule
/// then differs from every declared one.
std::string unknown(const json& value) {
  std::string text = "?";
  text += value.dump();
  return text;
}

std::optional<std::uint64_t> unsigned_field(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

std::string string_field(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

std::string expression(const json& expr);

/// "{ a, b }", an anonymous set.
std::string anonymous_set(const json& items) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += expression(items[i]);
  }
  return out + " }";
}

/// An expression in nft's words, as far as the daemon's rules use them.
std::string expression(const json& expr) {
  if (expr.is_string()) return expr.get<std::string>();
  if (expr.is_number_unsigned()) return std::to_string(expr.get<std::uint64_t>());
  if (!expr.is_object() || expr.size() != 1) return unknown(expr);
  const std::string& kind = expr.begin().key();
  const json& body = expr.begin().value();
  if (kind == "payload" && body.is_object() && body.contains("protocol")) {
    return fmt::format("{} {}", string_field(body, "protocol"), string_field(body, "field"));
  }
  if ((kind == "ct" || kind == "meta") && body.is_object() && body.contains("key")) {
    const std::string dir = string_field(body, "dir");
    if (body.size() != (dir.empty() ? 1u : 2u)) return unknown(expr);
    return dir.empty() ? fmt::format("{} {}", kind, string_field(body, "key"))
                       : fmt::format("{} {} {}", kind, dir, string_field(body, "key"));
  }
  if (kind == "fib" && body.is_object() && body.size() == 2 && body.contains("flags") &&
      body["flags"].is_array()) {
    // "fib daddr type": the flags name the packet's fields, then the result.
    std::string out = "fib";
    for (const json& flag : body["flags"]) {
      if (!flag.is_string()) return unknown(expr);
      out += " " + flag.get<std::string>();
    }
    return fmt::format("{} {}", out, string_field(body, "result"));
  }
  if (kind == "concat" && body.is_array()) {
    std::string out;
    for (const json& part : body) {
      if (!out.empty()) out += " . ";
      out += expression(part);
    }
    return out;
  }
  if ((kind == "&" || kind == "|" || kind == "^") && body.is_array() && body.size() == 2) {
    return fmt::format("{} {} {}", expression(body[0]), kind, expression(body[1]));
  }
  if (kind == "prefix" && body.is_object()) {
    return fmt::format("{}/{}", expression(body.value("addr", json())),
                       unsigned_field(body, "len").value_or(0));
  }
  if (kind == "range" && body.is_array() && body.size() == 2) {
    return fmt::format("{}-{}", expression(body[0]), expression(body[1]));
  }
  if (kind == "set" && body.is_array()) return anonymous_set(body);
  if (kind == "elem" && body.is_object() && body.contains("val")) {
    // An element with its own timeout, as a set statement adds it.
    std::string out = expression(body["val"]);
    for (const auto& [key, value] : body.items()) {
      if (key == "val") continue;
      if (key != "timeout" || !value.is_number_unsigned()) return unknown(expr);
      out += fmt::format(" timeout {}s", value.get<std::uint64_t>());
    }
    return out;
  }
  return unknown(expr);
}

std::string verdict(const std::string& kind, const json& body) {
  if (kind == "jump" || kind == "goto") {
    if (!body.is_object() || body.size() != 1) return unknown(json{{kind, body}});
    return fmt::format("{} {}", kind, string_field(body, "target"));
  }
  return kind;
}

/// One statement in nft's words.
std::string statement(const json& stmt) {
  if (!stmt.is_object() || stmt.size() != 1) return unknown(stmt);
  const std::string& kind = stmt.begin().key();
  const json& body = stmt.begin().value();
  if (kind == "match" && body.is_object()) {
    const std::string op = string_field(body, "op");
    const std::string left = expression(body.value("left", json()));
    const std::string right = expression(body.value("right", json()));
    // nft writes equality and a flag test without an operator.
    if (op == "==" || op == "in") return fmt::format("{} {}", left, right);
    return fmt::format("{} {} {}", left, op, right);
  }
  if (kind == "counter") {
    // An anonymous counter; a named one is another rule.
    return body.is_object() && body.contains("packets") ? "counter" : unknown(stmt);
  }
  if (kind == "accept" || kind == "drop" || kind == "continue" || kind == "return") {
    return body.is_null() ? kind : unknown(stmt);
  }
  if (kind == "jump" || kind == "goto") return verdict(kind, body);
  // A reject's type (icmpx, tcp reset) follows from the rule's context: it
  // is the same rule whatever the kernel reports.
  if (kind == "reject") return "reject";
  if (kind == "vmap" && body.is_object()) {
    return fmt::format("{} vmap {}", expression(body.value("key", json())),
                       expression(body.value("data", json())));
  }
  if (kind == "set" && body.is_object()) {
    std::string inner = expression(body.value("elem", json()));
    if (body.contains("stmt")) {
      const json& stmts = body["stmt"];
      if (!stmts.is_array()) return unknown(stmt);
      for (const json& each : stmts) {
        // The counter each element gets: the template holds no packets.
        const bool element_counter =
            each.is_object() && each.size() == 1 && each.contains("counter") &&
            each["counter"].is_null();
        inner += " " + (element_counter ? std::string("counter") : statement(each));
      }
    }
    return fmt::format("{} {} {{ {} }}", string_field(body, "op"), string_field(body, "set"),
                       inner);
  }
  if (kind == "limit" && body.is_object()) {
    if (body.contains("rate_unit") && string_field(body, "rate_unit") != "packets") {
      return unknown(stmt);
    }
    std::string out = fmt::format("limit rate {}{}/{}", body.value("inv", false) ? "over " : "",
                                  unsigned_field(body, "rate").value_or(0),
                                  string_field(body, "per"));
    if (const auto burst = unsigned_field(body, "burst"); burst && *burst > 0) {
      out += fmt::format(" burst {} packets", *burst);
    }
    return out;
  }
  if (kind == "log" && body.is_object() && body.contains("group")) {
    // The daemon's records: a prefix and a group, nothing else.
    if (body.size() == 1) return fmt::format("log group {}", unsigned_field(body, "group").value_or(0));
    if (body.size() == 2 && body.contains("prefix") && body["prefix"].is_string()) {
      return fmt::format("log prefix \"{}\" group {}", string_field(body, "prefix"),
                         unsigned_field(body, "group").value_or(0));
    }
  }
  return unknown(stmt);
}

/// The rule in nft's words: its statements, counters as a bare "counter".
std::string rule_text(const json& exprs) {
  if (!exprs.is_array()) return unknown(exprs);
  std::string out;
  for (const json& stmt : exprs) {
    if (!out.empty()) out += ' ';
    out += statement(stmt);
  }
  return out;
}

/// The packets a rule's counters counted.
std::optional<std::uint64_t> packets_of(const json& exprs) {
  if (!exprs.is_array()) return std::nullopt;
  std::optional<std::uint64_t> packets;
  for (const json& stmt : exprs) {
    if (stmt.is_object() && stmt.contains("counter") && stmt["counter"].is_object()) {
      packets = packets.value_or(0) + unsigned_field(stmt["counter"], "packets").value_or(0);
    }
  }
  return packets;
}

LiveElement element_of(const json& e) {
  LiveElement element;
  const json* item = &e;
  if (e.is_array() && e.size() == 2) {
    // A map's element: [key, data].
    item = &e[0];
    const json& data = e[1];
    element.data = data.is_object() && data.size() == 1
                       ? verdict(data.begin().key(), data.begin().value())
                       : expression(data);
  }
  if (item->is_object() && item->contains("elem") && (*item)["elem"].is_object()) {
    const json& wrapped = (*item)["elem"];
    element.key = expression(wrapped.value("val", json()));
    element.expires = unsigned_field(wrapped, "expires");
    // An element that a set statement gave a counter.
    if (wrapped.contains("counter") && wrapped["counter"].is_object()) {
      element.packets = unsigned_field(wrapped["counter"], "packets").value_or(0);
    }
  } else {
    element.key = expression(*item);
  }
  return element;
}

bool ours(const json& object) {
  return string_field(object, "family") == kTableFamily &&
         string_field(object, "table") == kTableName;
}

/// Takes the items of a listing one at a time, keeping what belongs to the
/// table.
class TableReader {
 public:
  explicit TableReader(Elements elements) : elements_(elements) {}

  void take(const json& item) {
    if (!item.is_object() || item.size() != 1) return;
    const std::string& kind = item.begin().key();
    const json& body = item.begin().value();
    if (!body.is_object()) return;
    if (kind == "table") {
      if (string_field(body, "family") == kTableFamily && string_field(body, "name") == kTableName) {
        found_ = true;
      }
      return;
    }
    if (kind == "metainfo" || !ours(body)) return;
    found_ = true;
    if (kind == "set" || kind == "map") {
      take_set(kind, body);
    } else if (kind == "chain") {
      LiveChain& chain = table_.chains[string_field(body, "name")];
      chain.handle = unsigned_field(body, "handle").value_or(0);
      chain.type = string_field(body, "type");
      chain.hook = string_field(body, "hook");
      if (body.contains("prio") && body["prio"].is_number_integer()) {
        chain.priority = body["prio"].get<std::int64_t>();
      }
      chain.policy = string_field(body, "policy");
    } else if (kind == "rule") {
      LiveRule rule;
      rule.handle = unsigned_field(body, "handle").value_or(0);
      rule.text = rule_text(body.value("expr", json()));
      rule.packets = packets_of(body.value("expr", json()));
      table_.chains[string_field(body, "chain")].rules.push_back(std::move(rule));
    } else {
      table_.objects.push_back(LiveObject{kind, string_field(body, "name"),
                                          unsigned_field(body, "handle").value_or(0)});
    }
  }

  std::optional<LiveTable> finish() {
    if (!found_) return std::nullopt;
    return std::move(table_);
  }

 private:
  void take_set(const std::string& kind, const json& body) {
    LiveSet set;
    set.handle = unsigned_field(body, "handle").value_or(0);
    set.map = kind == "map";
    const json type = body.value("type", json());
    if (type.is_array()) {
      for (const json& part : type) {
        if (!set.type.empty()) set.type += " . ";
        set.type += part.is_string() ? part.get<std::string>() : part.dump();
      }
    } else {
      set.type = type.is_string() ? type.get<std::string>() : type.dump();
    }
    set.map_type = string_field(body, "map");
    set.size = unsigned_field(body, "size");
    set.timeout = unsigned_field(body, "timeout");
    set.gc_interval = unsigned_field(body, "gc-interval");
    if (body.contains("flags") && body["flags"].is_array()) {
      for (const json& flag : body["flags"]) {
        if (flag.is_string()) set.flags.push_back(flag.get<std::string>());
      }
    }
    if (elements_ == Elements::Listed) set.elements.emplace();
    if (body.contains("elem") && body["elem"].is_array()) {
      set.elements.emplace();
      for (const json& e : body["elem"]) set.elements->push_back(element_of(e));
    }
    table_.sets.insert_or_assign(string_field(body, "name"), std::move(set));
  }

  Elements elements_;
  LiveTable table_;
  bool found_ = false;
};

}  // namespace

std::expected<std::optional<LiveTable>, Error> parse_live_table(std::string_view text,
                                                                Elements elements) {
  const Error not_a_listing = Error::nftables("The table listing is not the JSON that nft writes");
  // Each item of the listing is read into the table as soon as the parser
  // has it, and dropped: a listing of thousands of chains never stands in
  // memory as one document.
  TableReader reader(elements);
  bool shaped = true;
  const json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 2 || event != json::parse_event_t::object_end) return true;
    // The library throws where a value is not of the kind asked for; that
    // is a listing of a shape nft does not write, not a reason to end the
    // daemon.
    try {
      reader.take(parsed);
    } catch (const json::exception&) {
      shaped = false;
    }
    return false;
  };
  const json document = json::parse(text, take, /*allow_exceptions=*/false);
  if (!shaped || document.is_discarded() || !document.is_object() ||
      !document.contains("nftables") || !document["nftables"].is_array()) {
    return std::unexpected(not_a_listing);
  }
  return reader.finish();
}

// The runner's default way to the elements of the sets of sequence numbers:
// a listing of each (here, since runner.h is below this file).
std::expected<std::vector<SequenceSet>, Error> CommandRunner::sequence_sets(
    std::span<const std::string> names) {
  std::vector<SequenceSet> sets;
  sets.reserve(names.size());
  for (const std::string& name : names) {
    auto listing = run_json_listing(list_set_command(name));
    if (!listing) return std::unexpected(std::move(listing.error()));
    auto table = parse_live_table(*listing);
    if (!table) return std::unexpected(std::move(table.error()));
    const LiveSet* set = nullptr;
    if (*table) {
      const auto found = (*table)->sets.find(name);
      if (found != (*table)->sets.end()) set = &found->second;
    }
    if (set == nullptr) {
      sets.emplace_back(std::nullopt);
      continue;
    }
    std::vector<SequenceElement> elements;
    for (const LiveElement& e : set->elements.value_or(std::vector<LiveElement>{})) {
      SequenceElement element;
      if (const auto keyed = parse_value_key(e.key)) {
        element.value = keyed->value;
        element.port = keyed->port;
      } else {
        const auto [ptr, ec] =
            std::from_chars(e.key.data(), e.key.data() + e.key.size(), element.value);
        if (ec != std::errc() || ptr != e.key.data() + e.key.size()) continue;
      }
      // The listing says whole seconds, and holds no element whose time is
      // up: up to a second more.
      if (e.expires) element.expires_ms = *e.expires * 1000 + 999;
      elements.push_back(element);
    }
    sets.emplace_back(std::move(elements));
  }
  return sets;
}

// The runner's default: no way to the kernel but the library's listings.
std::optional<CommandRunner::TableRead> CommandRunner::read_table(
    std::span<const std::string> elements) {
  (void)elements;
  return std::nullopt;
}

std::optional<CommandRunner::TableSteps> CommandRunner::read_table_in_steps(
    std::span<const std::string> elements) {
  (void)elements;
  return std::nullopt;
}

std::vector<HeldValue> held_values(const LiveTable& live,
                                   const std::vector<std::uint16_t>& ports) {
  std::vector<HeldValue> held;
  const auto found = live.sets.find(std::string(kInvalidatedSet));
  if (found == live.sets.end() || !found->second.elements) return held;
  const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  for (const LiveElement& element : *found->second.elements) {
    const auto key = parse_value_key(element.key);
    if (!key || !wanted.contains(key->port)) continue;
    if (!element.expires || *element.expires == 0) continue;
    held.push_back({key->port, key->value, *element.expires});
  }
  return held;
}

}  // namespace brimvale::nft
