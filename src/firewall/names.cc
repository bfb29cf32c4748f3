/*
 * Builds and reads back the names of the table's objects from the prefixes and stems in names.h.
 * The builders join a prefix or stem with a port, a guess profile or an IP version. The readers
 * (port_of, per_port_name, guess_profile_chain, exempt_set) test a listed name against those same
 * constants, so a name they recognise is one these builders make.
 */
#include "firewall/names.h"

#include <fmt/format.h>

#include <charconv>

namespace brimvale::nft {

std::string name_for(const PortName& name, std::uint16_t port) {
  return fmt::format("{}{}", name.prefix, port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only canonical decimal is accepted: "22" gives 22 and "0" gives 0, but "022", "22x", "" and
  // "65536" give nullopt.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value > 65535 ||
      (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_of(std::string_view text, const PortName& name) {
  if (!text.starts_with(name.prefix)) return std::nullopt;
  return parse_port(text.substr(name.prefix.size()));
}

bool per_port_name(std::string_view text, ObjectKind kind) {
  for (const PortName& name : kPortNames) {
    // A name counts only when its prefix is of the asked kind and a valid port follows, so
    // "port_x" is not a chain's name.
    if (name.kind == kind && port_of(text, name)) return true;
  }
  return false;
}

std::string port_chain_name(std::uint16_t port) { return name_for(kPortChain, port); }

std::string guess_chain_name(std::string_view profile) {
  return fmt::format("{}{}", kGuessChainStems[0], profile);
}

std::string untracked_chain_name(std::string_view profile) {
  return fmt::format("{}{}", kGuessChainStems[1], profile);
}

std::string limited_chain_name(std::string_view profile) {
  return fmt::format("{}{}", kGuessChainStems[2], profile);
}

bool guess_profile_chain(std::string_view name) {
  for (std::string_view stem : kGuessChainStems) {
    if (!name.starts_with(stem)) continue;
    std::string_view rest = name.substr(stem.size());
    // limit, ban, action, log group and, for a port's own exempt list, port.
    std::size_t field = 0;
    bool well_formed = true;
    while (well_formed) {
      const std::size_t end = rest.find('_');
      const std::string_view part = rest.substr(0, end);
      const bool number = !part.empty() && part.find_first_not_of("0123456789") ==
                                               std::string_view::npos;
      well_formed = field == 2 ? (part == "drop" || part == "reject") : number;
      ++field;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // Any stem must match; "guess_10_0_drop" (three parts) fails.
    if (well_formed && (field == 4 || field == 5)) return true;
  }
  return false;
}

std::string guess_set_name(int ip_version) { return fmt::format("{}{}", kGuessStem, ip_version); }

std::string banned_set_name(int ip_version) {
  return fmt::format("{}{}", kBannedStem, ip_version);
}

std::string exempt_set_name(int ip_version) {
  return fmt::format("{}{}", kExemptStem, ip_version);
}

std::string exempt_set_name(std::uint16_t port, int ip_version) {
  // Any version other than 4 takes the IPv6 prefix.
  return name_for(ip_version == 4 ? kExempt4Set : kExempt6Set, port);
}

bool exempt_set(std::string_view name) { return name.starts_with(kExemptStem); }

}  // namespace brimvale::nft
