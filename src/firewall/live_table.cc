#include "firewall/live_table.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace brimvale::nft {
namespace {

using nlohmann::json;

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

bool is_payload(const json& expr, std::string_view protocol, std::string_view field) {
  if (!expr.is_object() || !expr.contains("payload")) return false;
  const json& payload = expr["payload"];
  return string_field(payload, "protocol") == protocol && string_field(payload, "field") == field;
}

// "ip6 saddr & ffff:ffff:ffff:ffff::", the /64 an IPv6 source counts by.
bool is_ipv6_prefix(const json& expr) {
  if (!expr.is_object() || !expr.contains("&")) return false;
  const json& operands = expr["&"];
  return operands.is_array() && operands.size() == 2 && is_payload(operands[0], "ip6", "saddr") &&
         operands[1] == "ffff:ffff:ffff:ffff::";
}

// The source key of a guess-limit rule, as 4 or 6; 0 when it is neither.
int source_version(const json& expr) {
  if (is_payload(expr, "ip", "saddr")) return 4;
  if (is_ipv6_prefix(expr)) return 6;
  return 0;
}

bool is_match(const json& stmt, std::string_view op) {
  return stmt.is_object() && stmt.contains("match") && string_field(stmt["match"], "op") == op;
}

// "drop", "reject" or "accept" for a verdict statement, else "".
std::string verdict_of(const json& stmt) {
  if (!stmt.is_object() || stmt.size() != 1) return {};
  const std::string key = stmt.begin().key();
  // A reject's type (icmp, icmpx, tcp reset) follows from the rule's
  // context: it is the same rule whatever the kernel reports.
  if (key == "drop" || key == "reject" || key == "accept") return key;
  return {};
}

// Parses the port number at the end of "@{prefix}{port}" or "{prefix}{port}".
std::optional<std::uint16_t> port_after(std::string_view text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return static_cast<std::uint16_t>(value);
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

std::string signature_of(const json& exprs) {
  if (!exprs.is_array()) return "other: " + exprs.dump();
  // Counters do not change what a rule does; they are noted and set aside.
  json stmts = json::array();
  bool counted = false;
  for (const json& stmt : exprs) {
    if (stmt.is_object() && stmt.contains("counter")) {
      counted = true;
    } else {
      stmts.push_back(stmt);
    }
  }
  const std::string suffix = counted ? " counted" : "";
  const auto other = [&] { return "other: " + exprs.dump(); };

  if (stmts.size() == 1) {
    const std::string verdict = verdict_of(stmts[0]);
    if (verdict == "drop" || verdict == "reject") return verdict + suffix;
    return other();
  }
  if (stmts.size() == 2 && is_match(stmts[0], "==")) {
    const json& match = stmts[0]["match"];
    const json left = match.value("left", json());
    const json right = match.value("right", json());
    // tcp dport {port} jump port_{port}
    if (is_payload(left, "tcp", "dport") && right.is_number_unsigned() &&
        stmts[1].contains("jump")) {
      const std::uint64_t port = right.get<std::uint64_t>();
      const auto target = port_after(string_field(stmts[1]["jump"], "target"), "port_");
      if (port <= 65535 && target && *target == port) return fmt::format("jump {}", port) + suffix;
      return other();
    }
    const std::string verdict = verdict_of(stmts[1]);
    if (verdict != "drop" && verdict != "reject") return other();
    if (is_payload(left, "tcp", "sequence") && right.is_string()) {
      if (auto port = port_after(right.get<std::string>(), "@invalidated_seq_")) {
        return fmt::format("used {} {}", *port, verdict) + suffix;
      }
    }
    if (right.is_string()) {
      const int version = source_version(left);
      const auto port = port_after(right.get<std::string>(), fmt::format("@banned{}_", version));
      if (version != 0 && port) return fmt::format("banned{} {} {}", version, *port, verdict) + suffix;
    }
    return other();
  }
  if (stmts.size() == 2 && is_match(stmts[0], "in") && verdict_of(stmts[1]) == "accept") {
    const json& match = stmts[0]["match"];
    if (match.value("left", json()) == json{{"ct", {{"key", "state"}}}} &&
        match.value("right", json()) == "established") {
      return "established" + suffix;
    }
    return other();
  }
  if (stmts.size() == 3 && is_match(stmts[0], "==") && verdict_of(stmts[2]) == "accept") {
    // tcp sequence @valid_seq_P add @invalidated_seq_P { tcp sequence } accept
    const json& match = stmts[0]["match"];
    const json left = match.value("left", json());
    const json right = match.value("right", json());
    const json set = stmts[1].value("set", json());
    if (is_payload(left, "tcp", "sequence") && right.is_string() &&
        set.is_object() && string_field(set, "op") == "add" &&
        is_payload(set.value("elem", json()), "tcp", "sequence")) {
      const auto port = port_after(right.get<std::string>(), "@valid_seq_");
      const auto used = port_after(string_field(set, "set"), "@invalidated_seq_");
      if (port && used && *port == *used) return fmt::format("valid {}", *port) + suffix;
    }
    return other();
  }
  if (stmts.size() == 2 && stmts[0].contains("set") && stmts[1].contains("set")) {
    // update @guessV_P { key limit rate over R/second burst B packets } add @bannedV_P { key }
    const json& update = stmts[0]["set"];
    const json& add = stmts[1]["set"];
    const int version = source_version(update.value("elem", json()));
    if (version == 0 || string_field(update, "op") != "update" ||
        string_field(add, "op") != "add" || add.value("elem", json()) != update.value("elem", json())) {
      return other();
    }
    const auto port = port_after(string_field(update, "set"), fmt::format("@guess{}_", version));
    const auto banned = port_after(string_field(add, "set"), fmt::format("@banned{}_", version));
    const json inner = update.value("stmt", json());
    if (!port || !banned || *port != *banned || !inner.is_array() || inner.size() != 1 ||
        !inner[0].contains("limit")) {
      return other();
    }
    const json limit = inner[0].value("limit", json());
    const auto rate = unsigned_field(limit, "rate");
    const auto burst = unsigned_field(limit, "burst");
    if (!rate || !burst || string_field(limit, "per") != "second" ||
        limit.value("inv", false) != true) {
      return other();
    }
    return fmt::format("guess{} {} {} {}", version, *port, *rate, *burst) + suffix;
  }
  return other();
}

LiveTable read_table(const json& document) {
  LiveTable table;
  for (const json& item : document["nftables"]) {
    if (!item.is_object()) continue;
    if (item.contains("set")) {
      const json& s = item["set"];
      LiveSet set;
      const json type = s.value("type", json());
      set.type = type.is_string() ? type.get<std::string>() : type.dump();
      set.size = unsigned_field(s, "size");
      set.timeout = unsigned_field(s, "timeout");
      set.gc_interval = unsigned_field(s, "gc-interval");
      if (s.contains("flags") && s["flags"].is_array()) {
        for (const json& flag : s["flags"]) {
          if (flag.is_string()) set.flags.push_back(flag.get<std::string>());
        }
      }
      if (s.contains("elem") && s["elem"].is_array()) {
        for (const json& e : s["elem"]) {
          LiveElement element;
          const json& wrapped = e.is_object() && e.contains("elem") ? e["elem"] : json();
          const json& key = wrapped.is_object() ? wrapped.value("val", json()) : e;
          element.key = key.is_string() ? key.get<std::string>() : key.dump();
          if (wrapped.is_object()) element.expires = unsigned_field(wrapped, "expires");
          set.elements.push_back(std::move(element));
        }
      }
      table.sets.insert_or_assign(string_field(s, "name"), std::move(set));
    } else if (item.contains("chain")) {
      const json& c = item["chain"];
      table.chains[string_field(c, "name")].base = c.contains("hook");
    } else if (item.contains("rule")) {
      const json& r = item["rule"];
      LiveRule rule;
      rule.handle = unsigned_field(r, "handle").value_or(0);
      rule.signature = signature_of(r.value("expr", json()));
      rule.packets = packets_of(r.value("expr", json()));
      table.chains[string_field(r, "chain")].rules.push_back(std::move(rule));
    }
  }
  return table;
}

}  // namespace

std::expected<LiveTable, Error> parse_live_table(std::string_view text) {
  const Error not_a_listing = Error::nftables("The table listing is not the JSON that nft writes");
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object() || !document.contains("nftables") ||
      !document["nftables"].is_array()) {
    return std::unexpected(not_a_listing);
  }
  // The library throws where a value is not of the kind asked for; that is a
  // listing of a shape nft does not write, not a reason to end the daemon.
  try {
    return read_table(document);
  } catch (const json::exception&) {
    return std::unexpected(not_a_listing);
  }
}

std::string jump_signature(std::uint16_t port) { return fmt::format("jump {}", port); }

std::vector<std::string> port_rule_signatures(std::uint16_t port, Action action,
                                              const GuessLimit& guess) {
  const std::string_view act = action_word(action);
  std::vector<std::string> rules{"established"};
  if (guess.per_second > 0) {
    rules.push_back(fmt::format("banned4 {} {} counted", port, act));
    rules.push_back(fmt::format("banned6 {} {} counted", port, act));
  }
  rules.push_back(fmt::format("used {} {} counted", port, act));
  rules.push_back(fmt::format("valid {} counted", port));
  if (guess.per_second > 0) {
    rules.push_back(fmt::format("guess4 {} {} {}", port, guess.per_second, 2 * guess.per_second));
    rules.push_back(fmt::format("guess6 {} {} {}", port, guess.per_second, 2 * guess.per_second));
  }
  rules.push_back(fmt::format("{} counted", act));
  return rules;
}

std::string closing_rule_signature(Action action) { return std::string(action_word(action)); }

}  // namespace brimvale::nft
