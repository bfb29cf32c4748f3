// A key's fingerprint: ten hex digits that tell two PSKs apart without
// showing either, so that a client's key and the server's can be compared
// over the phone or in a log. SHA3-256 over a fixed label, a zero byte and
// the PSK, its first five bytes in lowercase hex. The knock values are
// HMACs keyed with the port and the PSK, so no knock value is ever the
// fingerprint's hash, nor can one be told from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace brimvale {

/// What the PSK's bytes follow in the hashed input, then a zero byte. Part
/// of what daemon and client must agree on: it never changes.
inline constexpr std::string_view kFingerprintLabel = "brimvale-nftables key fingerprint";

/// The fingerprint's length in hex digits.
inline constexpr std::size_t kFingerprintDigits = 10;

/// The fingerprint of psk, exactly its bytes (a quote or a blank more gives
/// another one). Fails with a Crypto error only when OpenSSL cannot set up
/// SHA3-256 (out of memory, or no default provider).
[[nodiscard]] std::expected<std::string, Error> key_fingerprint(std::span<const std::uint8_t> psk);

/// The fingerprints of psks, in their order; an empty string where one
/// could not be computed.
std::vector<std::string> key_fingerprints(const std::vector<Secret>& psks);

/// How keys are shown beside their fingerprints, in order:
/// "alice (4af325c819), #2 (61cf36056e)"; a name alone where its
/// fingerprint is empty or missing.
std::string with_fingerprints(const std::vector<std::string>& key_names,
                              const std::vector<std::string>& fingerprints);

}  // namespace brimvale
