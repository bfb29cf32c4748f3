// The ruleset as a test reads and changes it: through the project's own
// libnftables runner, only inside a private network namespace.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::testing {

/// Runs nft command text on a context of its own in the calling thread's
/// network namespace; refused (without running) in the machine's own. The
/// output, or the error's debug text.
[[nodiscard]] std::expected<std::string, std::string> nft(std::string_view command);

/// nft with libnftables' JSON output.
[[nodiscard]] std::expected<std::string, std::string> nft_json(std::string_view command);

/// Whether `table inet brimvale` exists.
[[nodiscard]] std::expected<bool, std::string> brimvale_table_exists();

/// The element values of a set listing ("elements = { 5 timeout 50s expires
/// 49s, 6 }" gives 5 and 6), in listing order; none without elements.
std::vector<std::string> set_elements(std::string_view listing);

}  // namespace brimvale::testing
