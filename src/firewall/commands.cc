#include "firewall/commands.h"

#include <fmt/format.h>

#include <charconv>

namespace brimvale::nft {

std::string_view action_word(Action action) {
  return action == Action::Reject ? "reject" : "drop";
}

Action action_of(const PortSettings& settings) {
  return settings.reject ? Action::Reject : Action::Drop;
}

std::string port_chain_name(std::uint16_t port) { return fmt::format("port_{}", port); }

std::string guess_chain_name(std::uint16_t port) { return fmt::format("guess_{}", port); }

std::string untracked_chain_name(std::uint16_t port) {
  return fmt::format("untracked_{}", port);
}

std::string limited_chain_name(std::uint16_t port) { return fmt::format("limited_{}", port); }

namespace {
constexpr std::string_view kRecordPrefix = "brimvale ";

std::string_view kind_word(RecordKind kind) {
  switch (kind) {
    case RecordKind::Knock:
      return "knock";
    case RecordKind::Limited:
      return "limited";
    case RecordKind::Banned:
      return "banned";
  }
  return "knock";
}
}  // namespace

std::string record_prefix(RecordKind kind, std::uint16_t port) {
  return fmt::format("{}{} {}", kRecordPrefix, kind_word(kind), port);
}

std::optional<RecordOrigin> parse_record_prefix(std::string_view prefix) {
  if (!prefix.starts_with(kRecordPrefix)) return std::nullopt;
  prefix.remove_prefix(kRecordPrefix.size());
  const std::size_t blank = prefix.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view word = prefix.substr(0, blank);
  const std::string_view digits = prefix.substr(blank + 1);
  RecordOrigin origin;
  if (word == kind_word(RecordKind::Knock)) {
    origin.kind = RecordKind::Knock;
  } else if (word == kind_word(RecordKind::Limited)) {
    origin.kind = RecordKind::Limited;
  } else if (word == kind_word(RecordKind::Banned)) {
    origin.kind = RecordKind::Banned;
  } else {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      value == 0 || value > 65535 || digits[0] == '0') {
    return std::nullopt;
  }
  origin.port = static_cast<std::uint16_t>(value);
  return origin;
}

std::string valid_set_name(std::uint16_t port) { return fmt::format("valid_seq_{}", port); }

std::string invalidated_set_name(std::uint16_t port) {
  return fmt::format("invalidated_seq_{}", port);
}

std::string guess_set_name(int ip_version) { return fmt::format("guess{}", ip_version); }

std::string banned_set_name(int ip_version) { return fmt::format("banned{}", ip_version); }

std::string exempt_set_name(int ip_version) { return fmt::format("exempt{}", ip_version); }

std::string exempt_set_name(std::uint16_t port, int ip_version) {
  return fmt::format("exempt{}_{}", ip_version, port);
}

std::string list_set_command(std::string_view name, bool map) {
  return fmt::format("list {} inet brimvale {}", map ? "map" : "set", name);
}

std::string add_elements_command(std::string_view set,
                                 std::span<const std::pair<std::string, std::uint64_t>> elements) {
  std::string items;
  for (const auto& [key, timeout] : elements) {
    if (timeout == 0) continue;
    if (!items.empty()) items += ", ";
    items += fmt::format("{} timeout {}s", key, timeout);
  }
  if (items.empty()) return {};
  return fmt::format("add element inet brimvale {} {{ {} }}", set, items);
}

std::string delete_elements_command(std::string_view set, std::span<const std::string> keys) {
  if (keys.empty()) return {};
  std::string items;
  for (const std::string& key : keys) {
    if (!items.empty()) items += ", ";
    items += key;
  }
  return fmt::format("delete element inet brimvale {} {{ {} }}", set, items);
}

std::string add_element_command(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) {
  return fmt::format("add element inet brimvale valid_seq_{} {{ {} timeout {}s }}", port, seq,
                     timeout);
}

std::string add_elements_command(std::span<const Allowance> allowances) {
  std::string text;
  for (const Allowance& a : allowances) {
    if (a.timeout == 0) continue;
    if (!text.empty()) text += '\n';
    text += add_element_command(a.seq, a.port, a.timeout);
  }
  return text;
}

}  // namespace brimvale::nft
