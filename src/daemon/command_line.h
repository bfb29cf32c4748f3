// The command line: --debug, -c/--config, --check with --verbose and --strict,
// --state-file, help and version, and the subcommands status and unban.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace brimvale {

/// What start-up keeps from the command line for the whole run.
struct CommandLine {
  bool debug = false;
  std::string config_path;
  /// --check: load and validate the configuration, report, and exit.
  bool check = false;
  /// --verbose, allowed with --check only: the check also prints each
  /// port's effective settings.
  bool verbose = false;
  /// --strict, allowed with --check only: a warning fails the check.
  bool strict = false;
  /// Where the used knock values are kept across a restart.
  std::string state_file;
  /// `status`: ask the running daemon for its status (without one, read the
  /// ruleset), report it, and exit.
  bool status = false;
  /// With status: one JSON document.
  bool json = false;
  /// With status: the counters in Prometheus' text format.
  bool prometheus = false;
  /// With status: list the banned sources too.
  bool banned = false;
  /// `unban ADDRESS [--port PORT]`: ask the daemon to lift a ban.
  bool unban = false;
  std::string unban_address;
  std::optional<std::uint16_t> unban_port;
};

inline constexpr const char* kDefaultStateFile = "/run/brimvale-nftables/used-values";

/// The process must end with this status: the parser has already printed
/// help or the version (0) or a usage error (2).
struct ExitStatus {
  int code = 0;
};

/// Parses the process arguments. Help and version go to out, usage errors
/// to err.
[[nodiscard]] std::variant<CommandLine, ExitStatus> parse_command_line(int argc,
                                                                     const char* const* argv,
                                                                     std::ostream& out,
                                                                     std::ostream& err);

}  // namespace brimvale
