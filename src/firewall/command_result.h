// What one libnftables command gave, turned into a result or an Error.
//
// Kept apart from the library wrapper so that every outcome, including the
// ones the library rarely produces (null buffers, bytes that are not UTF-8),
// can be checked without a kernel.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimvale::nft {

/// The first UTF-8 fault in bytes: the length of the valid prefix and the
/// length of the bad sequence, or no length when the input ends inside a
/// sequence. Empty when bytes are valid UTF-8.
[[nodiscard]] std::optional<Utf8Source> find_utf8_error(std::string_view bytes);

/// NulError when cmd holds a NUL byte (it could not be handed to the library
/// as a C string); nothing is logged.
[[nodiscard]] std::expected<void, Error> check_command_text(std::string_view cmd);

/// Interprets the library's integer result and its two buffers (either may be
/// null) for cmd, logging the Debug record that goes with each outcome.
/// The buffers are copied; the caller may release them afterwards.
[[nodiscard]] std::expected<std::string, Error> command_result(std::string_view cmd, int result,
                                                               const char* output,
                                                               const char* error);

}  // namespace brimvale::nft
