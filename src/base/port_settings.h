// A protected port's effective settings, resolved once from the
// configuration (its own value, else global's, else the default) and handed
// unchanged from the configuration through the daemon to the firewall.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/defaults.h"

namespace brimvale {

/// An IPv4 or IPv6 address prefix, host bits cleared: 192.0.2.1 is
/// 192.0.2.1/32, 2001:db8::/32 keeps its 32 bits.
struct AddressPrefix {
  int version = 4;                    ///< 4 or 6
  std::array<std::uint8_t, 16> bytes{};  ///< network order; IPv4 uses the first 4
  unsigned length = 32;               ///< prefix length in bits

  /// Reads "192.0.2.1", "10.0.0.0/8", "2001:db8::1" or "2001:db8::/32"; host
  /// bits after the prefix are cleared. nullopt for anything else.
  static std::optional<AddressPrefix> parse(std::string_view text);

  /// As nft writes it: the address alone for a full-length prefix, else
  /// "{address}/{length}".
  std::string text() const;
  /// Whether other lies inside this prefix (same version).
  bool contains(const AddressPrefix& other) const;

  friend bool operator==(const AddressPrefix&, const AddressPrefix&) = default;
  friend auto operator<=>(const AddressPrefix&, const AddressPrefix&) = default;
};

/// The prefixes without those another one contains, in ascending order:
/// what an nft interval set accepts without overlaps.
std::vector<AddressPrefix> disjoint_prefixes(std::vector<AddressPrefix> prefixes);

struct PortSettings {
  std::uint16_t port = 0;
  std::uint64_t period = kDefaultPeriod;
  std::uint64_t tolerance = kDefaultTolerance;
  bool reject = false;
  /// Non-established attempts per second from one source (an IPv4 address
  /// or an IPv6 /64) before its further attempts are refused; 0 turns the
  /// limit off.
  std::uint64_t guess_limit = kDefaultGuessLimit;
  /// Seconds a source over the limit stays banned; 0: no ban, only its
  /// attempts over the limit are refused.
  std::uint64_t guess_ban = kDefaultGuessBan;
  /// Sources never limited nor banned: global's list and the port's own.
  std::vector<AddressPrefix> guess_exempt;
  std::size_t psk_count = 0;
  /// The nflog group the port's knock and guess-limit records go to.
  std::uint16_t log_group = kDefaultRecordGroup;

  friend bool operator==(const PortSettings&, const PortSettings&) = default;
};

}  // namespace brimvale
