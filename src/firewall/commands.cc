/*
 * Builds nft command texts as plain strings for the daemon's table kTable: commands on one object,
 * rule additions, listings, and element additions and deletions. It also builds and parses the
 * "{value} . {port}" keys of the knock value sets. Builders that may have nothing to send return
 * an empty string, which the caller checks before running a command.
 */
#include "firewall/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

namespace brimvale::nft {

std::string object_command(std::string_view command, std::string_view name,
                           std::string_view body) {
  // Without a body no braces are written: ("flush chain", "input") gives "flush chain {kTable}
  // input".
  if (body.empty()) return fmt::format("{} {} {}", command, kTable, name);
  return fmt::format("{} {} {} {{ {} }}", command, kTable, name, body);
}

std::string add_rule_command(std::string_view chain, std::string_view rule) {
  return fmt::format("add rule {} {} {}", kTable, chain, rule);
}

std::string list_set_command(std::string_view name, bool map) {
  return object_command(map ? "list map" : "list set", name);
}

std::string add_elements_command(std::string_view set,
                                 std::span<const std::pair<std::string, std::uint64_t>> elements) {
  std::string items;
  for (const auto& [key, timeout] : elements) {
    // A zero timeout means the element's time is up. If every element is skipped, the empty result
    // tells the caller to send nothing.
    if (timeout == 0) continue;
    if (!items.empty()) items += ", ";
    items += fmt::format("{} timeout {}s", key, timeout);
  }
  if (items.empty()) return {};
  return object_command("add element", set, items);
}

std::string delete_elements_command(std::string_view set, std::span<const std::string> keys) {
  if (keys.empty()) return {};
  std::string items;
  for (const std::string& key : keys) {
    if (!items.empty()) items += ", ";
    items += key;
  }
  return object_command("delete element", set, items);
}

namespace {

void append_value_key(std::string& out, std::uint32_t value, std::uint16_t port) {
  // Value 7 on port 22 gives "7 . 22", the form parse_value_key reads back.
  fmt::format_to(std::back_inserter(out), "{} . {}", value, port);
}

}  // namespace

std::string value_key(std::uint32_t value, std::uint16_t port) {
  std::string key;
  append_value_key(key, value, port);
  return key;
}

std::optional<KeyedValue> parse_value_key(std::string_view key) {
  constexpr std::string_view kJoin = " . ";
  const std::size_t join = key.find(kJoin);
  if (join == std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const std::string_view digits = key.substr(0, join);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars rejects an empty part, a sign, a space and anything above 4294967295. Requiring it
  // to stop at the separator rejects "7x . 22".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The port is everything after the first separator; parse_port decides what it accepts.
  const auto port = parse_port(key.substr(join + kJoin.size()));
  if (!port) return std::nullopt;
  return KeyedValue{value, *port};
}

std::string add_elements_command(std::span<const Allowance> allowances) {
  // One command for the tick's values of every port: the kernel finds the
  // set once, and the library parses one command.
  // Written in place: at thousands of values a string a key (and a copy of
  // the whole list) is time the loop waits for.
  constexpr std::string_view kTail = " }";
  const std::string head = fmt::format("add element {} {} {{ ", kTable, kValidSet);
  std::string text;
  // "4294967295 . 65535 timeout 18446744073709551615s, " at most.
  text.reserve(head.size() + allowances.size() * 52 + kTail.size());
  text += head;
  bool any = false;
  for (const Allowance& a : allowances) {
    // any tracks both whether a separator is due and whether anything was written at all.
    if (a.timeout == 0) continue;
    if (any) text += ", ";
    append_value_key(text, a.seq, a.port);
    fmt::format_to(std::back_inserter(text), " timeout {}s", a.timeout);
    any = true;
  }
  // Only the head was written, so no command is returned rather than an empty element list.
  if (!any) return {};
  text += kTail;
  return text;
}

}  // namespace brimvale::nft
