// `genpsk`: a new PSK from the system's random generator, so that nobody
// has to invent one.
#pragma once

#include <expected>
#include <ostream>

#include "base/error.h"

namespace brimvale::knock {

/// Writes 32 random bytes as 64 lower-case hex digits and a line feed. The
/// digits are used as the PSK's text, as brimvale-nftables takes PSKs.
[[nodiscard]] std::expected<void, Error> write_new_psk(std::ostream& out);

}  // namespace brimvale::knock
