// A number with its noun, as people write it: "1 port", "2 ports".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brimvale {

/// "{n} {one}" for 1, "{n} {many}" for any other count.
inline std::string count_of(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace brimvale
