#include "firewall/elements.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "firewall/names.h"

namespace brimvale::nft {

std::string value_key(std::uint32_t value, std::uint16_t port) {
  return fmt::format("{} . {}", value, port);
}

std::optional<KeyedValue> parse_value_key(std::string_view key) {
  constexpr std::string_view kJoin = " . ";
  const std::size_t join = key.find(kJoin);
  if (join == std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const std::string_view digits = key.substr(0, join);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const auto port = parse_port(key.substr(join + kJoin.size()));
  if (!port) return std::nullopt;
  return KeyedValue{value, *port};
}

void merge(TimedKeys& into, const std::string& key, std::uint64_t timeout) {
  auto [it, inserted] = into.try_emplace(key, timeout);
  if (!inserted) it->second = std::max(it->second, timeout);
}

std::vector<std::pair<std::string, std::uint64_t>> fit_elements(
    const TimedKeys& by_key, std::uint64_t cap, std::optional<std::uint64_t> size) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [key, timeout] : by_key) {
    if (timeout == 0) continue;
    out.emplace_back(key, std::min(timeout, cap));
  }
  if (size && out.size() > *size) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    out.resize(*size);
  }
  return out;
}

bool holds_exactly(const std::vector<LiveElement>& live, const std::vector<TimedValue>& wanted,
                   std::uint64_t longer) {
  TimedKeys want;
  for (const TimedValue& v : wanted) {
    if (v.timeout == 0) continue;
    std::uint64_t& timeout = want[std::to_string(v.value)];
    timeout = std::max(timeout, v.timeout);
  }
  std::set<std::string> seen;
  for (const LiveElement& element : live) {
    const auto it = want.find(element.key);
    if (it == want.end()) {
      if (element.expires && *element.expires <= 1) continue;
      return false;
    }
    if (!element.expires) return false;  // it would never expire
    if (*element.expires > it->second + longer || *element.expires + 2 < it->second) return false;
    seen.insert(element.key);
  }
  for (const auto& [key, timeout] : want) {
    if (timeout > 1 && !seen.contains(key)) return false;
  }
  return true;
}

}  // namespace brimvale::nft
