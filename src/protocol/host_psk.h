// Host PSKs derived from a user key, so that a fleet is keyed from one secret
// without any host holding a key that opens another: HKDF (RFC 5869) with
// SHA3-256, the user key as input keying material, no salt, and as info the
// label, a zero byte and the host's name. The 32 bytes it gives are written
// as 64 lowercase hex digits, and those digits are the host's PSK, used as
// text like every configured PSK (and like what `genpsk` prints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace brimvale {

/// What the info starts with, before a zero byte and the host's name. Part
/// of what every deriving client must agree on: it never changes (a second
/// scheme would take a new label).
inline constexpr std::string_view kHostPskLabel = "brimvale-nftables host key v1";

/// The longest host name taken, in bytes: the longest DNS name.
inline constexpr std::size_t kLongestHostName = 253;

/// The length of a host PSK in hex digits (32 bytes).
inline constexpr std::size_t kHostPskDigits = 64;

/// The PSK of the host `host` (its name exactly as given, byte for byte: no
/// case folding, no trailing dot removed) derived from `user_key` (exactly
/// its bytes). An empty user key, an empty host name and one longer than
/// kLongestHostName are Usage errors; a Crypto error only when OpenSSL
/// cannot set up HKDF or SHA3-256.
[[nodiscard]] std::expected<Secret, Error> derive_host_psk(std::span<const std::uint8_t> user_key,
                                                          std::string_view host);

}  // namespace brimvale
