// The ruleset as a test reads and changes it: through the project's own
// libnftables runner, only inside a private network namespace.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::testing {

struct NftOptions {
  bool handles = false;       ///< list with "# handle N" comments
  bool numeric_time = false;  ///< times as whole seconds
};

/// Runs nft command text on a context of its own in the calling thread's
/// network namespace; refused (without running) in the machine's own. The
/// output, or the error's debug text.
[[nodiscard]] std::expected<std::string, std::string> nft(std::string_view command,
                                                          NftOptions options = {});

/// Whether `table inet brimvale` exists.
[[nodiscard]] std::expected<bool, std::string> brimvale_table_exists();

/// The element values of a set listing ("elements = { 5 timeout 50s expires
/// 49s, 6 }" gives 5 and 6), in listing order; none without elements.
std::vector<std::string> set_elements(std::string_view listing);

}  // namespace brimvale::testing
