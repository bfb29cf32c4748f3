// Where the client's PSKs come from: a file (one PSK per line) or one
// environment variable. Never the command line, which every local user can
// read through /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "base/error.h"

namespace brimvale::knock {

/// The PSKs in the order they were given.
using PskList = std::vector<Secret>;

/// Files larger than this are refused: a PSK file holds a few short lines, and
/// the limit keeps a mistaken path such as /dev/zero from filling memory.
inline constexpr std::size_t kMaxPskFileSize = 1 << 20;

/// Splits the text of a PSK file into PSKs: one per line, exactly the bytes
/// of the line without its line feed. The last line needs no line feed. An
/// empty file, an empty line and a line that ends in a carriage return (a
/// CRLF file) are errors, since each would silently give a PSK that differs
/// from the one the server has. `source` names the file in error texts.
[[nodiscard]] std::expected<PskList, Error> split_psk_lines(
    std::span<const std::uint8_t> text, const std::string& source);

/// Reads and splits a PSK file. Writes one warning line to `warnings` when the
/// file can be read by its group or by others. The buffer that held the file
/// is wiped before returning.
[[nodiscard]] std::expected<PskList, Error> read_psk_file(const std::string& path,
                                                              std::ostream& warnings);

/// Takes the value of the environment variable `name` as one PSK, exactly as
/// it is. The variable's value is wiped in place and the variable removed, so
/// the PSK does not linger in /proc/self/environ or reach child processes.
[[nodiscard]] std::expected<PskList, Error> read_psk_env(const std::string& name);

}  // namespace brimvale::knock
