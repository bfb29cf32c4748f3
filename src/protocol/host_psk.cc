/*
 * Derives a host's PSK by HKDF from the user key and the host name, then hex-encodes it. The
 * inputs are checked first, the derived bytes and their digits live in buffers that are wiped on
 * every way out, and the result is returned as a Secret built from the digits.
 */
#include "protocol/host_psk.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <string>

#include "protocol/digest_handles.h"
#include "protocol/openssl_error.h"

namespace brimvale {
namespace {

constexpr std::string_view kDeriving = "deriving the host's PSK (HKDF with SHA3-256)";

// The derived bytes and their digits, wiped however the function is left.
struct HostPskBuffers {
  std::array<unsigned char, kHostPskDigits / 2> raw{};
  std::array<char, kHostPskDigits> hex{};
  HostPskBuffers() = default;
  HostPskBuffers(const HostPskBuffers&) = delete;
  HostPskBuffers& operator=(const HostPskBuffers&) = delete;
  ~HostPskBuffers() {
    OPENSSL_cleanse(raw.data(), raw.size());
    OPENSSL_cleanse(hex.data(), hex.size());
  }
};

}  // namespace

std::expected<Secret, Error> derive_host_psk(std::span<const std::uint8_t> user_key,
                                             std::string_view host) {
  // The checks run in this order, so an empty key is reported even when the host name is also bad.
  // A 253-byte name passes, a 254-byte one fails.
  if (user_key.empty()) return std::unexpected(Error::usage("the user key is empty"));
  if (host.empty()) {
    return std::unexpected(Error::usage("the host name is empty: a host's PSK is derived for "
                                        "its name"));
  }
  if (host.size() > kLongestHostName) {
    return std::unexpected(Error::usage(fmt::format(
        "the host name is {} bytes long; a host name is at most {} bytes", host.size(),
        kLongestHostName)));
  }
  // The info is the label, a zero byte, then the host's bytes exactly as given.
  std::string info(kHostPskLabel);
  info += '\0';
  info.append(host);

  Kdf hkdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!hkdf) return std::unexpected(openssl_failure(kDeriving));
  KdfCtx ctx(EVP_KDF_CTX_new(hkdf.get()));
  if (!ctx) return std::unexpected(openssl_failure(kDeriving));
  // A writable array, because the parameter constructor takes a non-const char pointer.
  char digest[] = "SHA3-256";
  // OpenSSL reads the key and the info through these pointers and does not
  // write them; no salt means RFC 5869's default, HashLen zero bytes.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(user_key.data()),
                                        user_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  // Declared before the derive call so that the raw bytes are wiped even when derivation fails
  // partway.
  HostPskBuffers psk;
  if (EVP_KDF_derive(ctx.get(), psk.raw.data(), psk.raw.size(), params) != 1) {
    return std::unexpected(openssl_failure(kDeriving));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // High nibble first: byte 0xa3 gives 'a' then '3', so the 32 bytes become the 64 digits.
  for (std::size_t i = 0; i < psk.raw.size(); ++i) {
    psk.hex[2 * i] = kDigits[psk.raw[i] >> 4];
    psk.hex[2 * i + 1] = kDigits[psk.raw[i] & 0x0f];
  }
  // The Secret is built from the digits before the buffers are wiped as the function returns.
  return Secret(std::string_view(psk.hex.data(), psk.hex.size()));
}

}  // namespace brimvale
