// Numbers the system and the control socket's clients write in decimal: a
// port in a request, a group id in /proc or in the configuration.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace brimvale {

/// text as a number from 0 to max: decimal digits alone, no sign and no
/// blank; nullopt for anything else.
std::optional<std::uint32_t> decimal(std::string_view text,
                                     std::uint32_t max = std::numeric_limits<std::uint32_t>::max());

}  // namespace brimvale
