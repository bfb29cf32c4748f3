#include "protocol/openssl_error.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <string>
#include <utility>

namespace brimvale {

// OpenSSL fails these calls only when it cannot allocate, or when the
// default provider is missing and with it SHA3-256.
Error openssl_failure(std::string_view what) {
  std::string msg = fmt::format("{} failed", what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    msg += fmt::format(": {}", reason);
  }
  ERR_clear_error();
  return Error::crypto(std::move(msg));
}

}  // namespace brimvale
