/*
 * Merges, caps and trims set elements keyed by their text, and compares a valid set's live
 * elements with the values wanted. TimedKeys is a std::map, so elements come out in key order, and
 * ties keep that order.
 */
#include "firewall/elements.h"

#include <algorithm>
#include <set>

namespace brimvale::nft {

void merge(TimedKeys& into, const std::string& key, std::uint64_t timeout) {
  auto [it, inserted] = into.try_emplace(key, timeout);
  // For a duplicate key, the larger remaining time is kept.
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
    // The stable sort is by time, longest first, with ties left in key order. With size 2, {a:5,
    // b:9, c:5} keeps b:9 and a:5.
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
    // Wanted values are keyed by their decimal text; duplicates keep the longest time.
    std::uint64_t& timeout = want[std::to_string(v.value)];
    timeout = std::max(timeout, v.timeout);
  }
  std::set<std::string> seen;
  for (const LiveElement& element : live) {
    const auto it = want.find(element.key);
    if (it == want.end()) {
      // An element not wanted but with at most one second left is ignored.
      if (element.expires && *element.expires <= 1) continue;
      return false;
    }
    if (!element.expires) return false;  // it would never expire
    // With 30 wanted and longer 5, an element is accepted with 28 to 35 seconds left.
    if (*element.expires > it->second + longer || *element.expires + 2 < it->second) return false;
    seen.insert(element.key);
  }
  for (const auto& [key, timeout] : want) {
    // A wanted value with at most one second left may already be gone.
    if (timeout > 1 && !seen.contains(key)) return false;
  }
  return true;
}

}  // namespace brimvale::nft
