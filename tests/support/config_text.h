// Configuration files generated for the tests: many ports at once.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::testing {

/// A configuration of count ports from first on, each taking everything
/// from `global`, whose only setting is psk.
inline std::string ports_config(std::uint16_t first, std::size_t count, std::string_view psk) {
  std::string yaml = fmt::format("global:\n  psk: \"{}\"\nports:\n", psk);
  for (std::size_t i = 0; i < count; ++i) yaml += fmt::format("  {}: {{}}\n", first + i);
  return yaml;
}

}  // namespace brimvale::testing
