// What a configuration that loads may still get wrong: the content checks
// that never refuse a file, and the checks of the file itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace brimvale {

/// A PSK shorter than this is easy to guess offline from one observed knock.
inline constexpr std::size_t kShortPskBytes = 16;
/// Knock values valid at once for one port above which a blind guess of the
/// sequence number opens the port too often.
inline constexpr std::uint64_t kKnockValueBudget = 64;

/// The placeholder that psk is, when it is one of those the shipped example
/// configuration and the manual page print: public, so never a PSK.
[[nodiscard]] std::optional<std::string_view> shipped_placeholder(std::string_view psk);

/// Warnings about a validated configuration: first a configuration without
/// ports, then in port order, then `global`: a port left without PSKs, port
/// 0, short PSKs, PSKs that look like placeholders ("Replace with ..."), and
/// more valid knock values at once than the budget; last a status_group the
/// group database does not know. A warning names the port or `global`,
/// never a PSK.
[[nodiscard]] std::vector<ConfigWarning> content_warnings(const Config& config);

/// Warnings about the file's owner and mode: it holds the PSKs, so only
/// root may own it and nobody else may read or write it.
[[nodiscard]] std::vector<ConfigWarning> file_warnings(uid_t owner, mode_t mode);

}  // namespace brimvale
