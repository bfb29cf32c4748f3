/*
 * Reads the whole text as an unsigned decimal no greater than max; a sign, blank, trailing
 * character, overflow or empty text gives nullopt.
 */
#include "sys/decimal.h"

#include <charconv>

namespace brimvale {

std::optional<std::uint32_t> decimal(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace brimvale
