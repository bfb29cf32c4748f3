// The process entry: start-up in its fixed order, the check mode, and the
// part of start-up that tests drive with fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/loop.h"
#include "daemon/signals.h"
#include "firewall/firewall.h"

namespace brimvale {

/// What start-up needs once the configuration is loaded: the firewall and
/// the loop's outside world.
struct Connection {
  nft::Firewall& firewall;
  const LoopEnvironment& env;
};

/// Makes the connection to the ruleset, or logs why it cannot (the process
/// then ends with status 1). Called once, after the configuration loaded.
using Connect = std::function<std::optional<Connection>()>;

/// Start-up from the configuration load on: load, connect, first apply
/// (with the used values of the state file, which is then removed), the
/// main loop. An empty state_file keeps no used values. Returns the status
/// the process must exit with.
[[nodiscard]] int run_daemon(const std::string& config_path, SignalFlags& flags,
                             const Connect& connect, const std::string& state_file = {});

/// How --check judges and reports.
struct CheckOptions {
  /// Each port's effective settings as well.
  bool verbose = false;
  /// A warning fails the check.
  bool strict = false;
};

/// --check: loads and validates the file at config_path as start-up does;
/// prints each warning as "Warning: {text}", with verbose each port's
/// effective settings, then "Configuration OK: {n} ports" on standard output
/// (status 0). A file that does not load gives the warnings, the load error
/// and a line that says what to write instead, on standard error (status 1).
/// With strict, a file that loads with warnings gives them, with
/// "Configuration loads ({n} ports), but --strict refuses its {w} warnings"
/// last, on standard error (status 1).
int check_config(const std::string& config_path, CheckOptions options = {});

/// The process entry: start-up in its fixed order, then the main loop.
/// Returns the process's exit status. No exception escapes it.
int daemon_main(int argc, char** argv);

}  // namespace brimvale
