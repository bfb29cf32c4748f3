// The one rendering of an OpenSSL failure for the protocol's hashes.
#pragma once

#include <string_view>

#include "base/error.h"

namespace brimvale {

/// A Crypto error "{what} failed", with OpenSSL's reason for the latest
/// failure when it gave one (never key material); clears OpenSSL's error
/// queue. Call right after the failing call.
Error openssl_failure(std::string_view what);

}  // namespace brimvale
