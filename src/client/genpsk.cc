/*
 * Generates a fresh PSK from OpenSSL's random generator and writes it as 64 lower-case hex digits
 * and a line feed. PskBuffers holds both the bytes and the digits, so both are wiped on every
 * return, including the failure path.
 */
#include "client/genpsk.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <fmt/format.h>

namespace brimvale::knock {

namespace {

// The random bytes and their digits, wiped however the function is left.
struct PskBuffers {
  unsigned char raw[32] = {};
  char hex[2 * sizeof raw + 1] = {};
  PskBuffers() = default;
  PskBuffers(const PskBuffers&) = delete;
  PskBuffers& operator=(const PskBuffers&) = delete;
  ~PskBuffers() {
    OPENSSL_cleanse(raw, sizeof raw);
    OPENSSL_cleanse(hex, sizeof hex);
  }
};

}  // namespace

std::expected<void, Error> write_new_psk(std::ostream& out) {
  PskBuffers psk;
  if (RAND_bytes(psk.raw, sizeof psk.raw) != 1) {
    // Kept when OpenSSL's error queue holds no code.
    char reason[256] = "no reason given";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, reason, sizeof reason);
    }
    return std::unexpected(
        Error::runtime(fmt::format("cannot get random bytes for a PSK: {}", reason)));
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof psk.raw; ++i) {
    // The high nibble comes first: a byte 0xa5 becomes "a" then "5".
    psk.hex[2 * i] = kDigits[psk.raw[i] >> 4];
    psk.hex[2 * i + 1] = kDigits[psk.raw[i] & 0x0f];
  }
  // The terminating zero of hex is left out.
  out.write(psk.hex, sizeof psk.hex - 1);
  out << '\n';
  out.flush();
  // Checked after the flush, so a failed write of buffered digits is reported.
  if (!out) return std::unexpected(Error::runtime("cannot write the PSK to standard output"));
  return {};
}

}  // namespace brimvale::knock
