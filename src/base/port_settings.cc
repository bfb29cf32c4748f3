/*
 * Parses, prints and compares the IPv4 and IPv6 prefixes used by port settings. parse accepts an
 * optional length of one to three digits, lets inet_pton choose between IPv4 and IPv6, then clears
 * the host bits so equal networks compare equal. contains and disjoint_prefixes depend on that
 * form: once sorted, a containing prefix comes before the prefixes inside it.
 */
#include "base/port_settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace brimvale {

std::optional<AddressPrefix> AddressPrefix::parse(std::string_view text) {
  // inet_pton reads up to the first NUL: "1.2.3.4\0junk" would pass as 1.2.3.4.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  AddressPrefix prefix;
  std::string_view address = text;
  std::optional<unsigned> length;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    address = text.substr(0, slash);
    const std::string_view digits = text.substr(slash + 1);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // "/033" reads as 33; "/", "/x", "/-1" and "/1234" fail here.
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    length = value;
  }
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string zero_terminated(address);
  if (inet_pton(AF_INET, zero_terminated.c_str(), prefix.bytes.data()) == 1) {
    prefix.version = 4;
  } else if (inet_pton(AF_INET6, zero_terminated.c_str(), prefix.bytes.data()) == 1) {
    prefix.version = 6;
  } else {
    return std::nullopt;
  }
  const unsigned bits = prefix.version == 4 ? 32 : 128;
  prefix.length = length.value_or(bits);
  if (prefix.length > bits) return std::nullopt;
  for (unsigned bit = prefix.length; bit < bits; ++bit) {
    prefix.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return prefix;
}

std::string AddressPrefix::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(version == 4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  const unsigned bits = version == 4 ? 32 : 128;
  if (length == bits) return buffer;
  return fmt::format("{}/{}", buffer, length);
}

bool AddressPrefix::contains(const AddressPrefix& other) const {
  // other.length < length means other is wider than this prefix and cannot lie inside it.
  if (version != other.version || other.length < length) return false;
  for (unsigned bit = 0; bit < length; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (other.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::vector<AddressPrefix> disjoint_prefixes(std::vector<AddressPrefix> prefixes) {
  // Sorted by version, then address, then length: a prefix comes before
  // every longer one it contains, so one pass keeps the outermost.
  std::sort(prefixes.begin(), prefixes.end());
  std::vector<AddressPrefix> out;
  for (const AddressPrefix& prefix : prefixes) {
    if (!out.empty() && out.back().contains(prefix)) continue;
    out.push_back(prefix);
  }
  return out;
}

}  // namespace brimvale
