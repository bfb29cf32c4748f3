// Reading back the live ruleset: the jump rules of the base chain and the
// declaration of one set. The daemon keeps no copy of what it put into the
// kernel, so set-up lists what it needs and parses the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "firewall/runner.h"

namespace brimvale::nft {

/// One jump rule of the base chain `input`.
struct InputJump {
  std::uint16_t port = 0;
  std::uint64_t handle = 0;
  friend bool operator==(const InputJump&, const InputJump&) = default;
};

/// The base chain listing, parsed: the readable jump rules in listing order
/// and the lines that were neither skipped nor readable.
struct InputChainListing {
  std::vector<InputJump> jumps;
  std::vector<std::string> unexpected_lines;
};

/// What a set listing declares. Line numbers count from 1.
struct SetListing {
  std::optional<std::string> type;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> timeout;
  std::optional<std::uint64_t> gc_interval;
  std::vector<std::size_t> unexpected;
};

/// Splits at line feeds, dropping a carriage return before each; a final
/// line feed gives no empty last line.
std::vector<std::string_view> listing_lines(std::string_view listing);

/// Parses a base chain listing made with handle output on.
InputChainListing parse_input_chain(std::string_view listing);

/// Parses a set listing made with numeric time output on and handle output
/// off (header lines must end with "{").
SetListing parse_set_listing(std::string_view listing);

/// "3 ,5": the unexpected rows as the warning shows them.
std::string join_rows(const std::vector<std::size_t>& rows);

/// Whether the listing declares a tcp sequence set with exactly these values.
bool set_matches(const SetListing& listing, std::uint64_t size, std::uint64_t timeout,
                 std::uint64_t gc_interval);

/// The jump rules of the base chain with their handles, in listing order.
/// Switches handle output on for the rest of the runner's life. Lines that
/// are not jump rules are logged at Warn and otherwise ignored.
[[nodiscard]] std::expected<std::vector<InputJump>, Error> list_input_jumps(
    CommandRunner& runner);

/// How ensure_set_state left a set.
enum class SetState {
  Matched,    ///< it existed with the wanted declaration and was left alone
  Created,    ///< it could not be listed and was added
  Recreated,  ///< it differed and was deleted and added in one command
  Differs,    ///< it differed and recreate was not asked: untouched
};

/// Ready means the set now has the wanted declaration.
constexpr bool is_ready(SetState state) { return state != SetState::Differs; }

/// Lists the set and makes it ready as asked: a set that cannot be listed is
/// created whatever recreate says; one that differs is replaced only when
/// recreate is set. Switches numeric time output on for the rest of the
/// runner's life. A created or recreated set is empty; a matched one keeps
/// its elements.
[[nodiscard]] std::expected<SetState, Error> ensure_set_state(CommandRunner& runner,
                                                              bool recreate,
                                                              std::string_view name,
                                                              std::uint64_t size,
                                                              std::uint64_t timeout,
                                                              std::uint64_t gc_interval);

/// ensure_set_state reduced to whether the set is ready.
[[nodiscard]] std::expected<bool, Error> ensure_set(CommandRunner& runner, bool recreate,
                                                    std::string_view name, std::uint64_t size,
                                                    std::uint64_t timeout,
                                                    std::uint64_t gc_interval);

}  // namespace brimvale::nft
