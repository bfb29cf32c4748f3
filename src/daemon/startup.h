// The process entry: start-up in its fixed order, the check mode, and the
// part of start-up that tests drive with fakes.
#pragma once

#include <string>

#include "daemon/loop.h"
#include "daemon/signals.h"
#include "firewall/firewall.h"

namespace brimvale {

/// Start-up from the configuration load on: load, first apply (with the used
/// values of the state file, which is then removed), the main loop. An
/// empty state_file keeps no used values. Returns the status the process
/// must exit with.
[[nodiscard]] int run_daemon(const std::string& config_path, nft::Firewall& firewall,
                             SignalFlags& flags, const LoopEnvironment& env,
                             const std::string& state_file = {});

/// --check: loads and validates the file at config_path as start-up does;
/// prints each warning as "Warning: {text}", with verbose each port's
/// effective settings, then "Configuration OK: {n} ports" on standard output
/// (status 0); or the warnings and the load error on standard error
/// (status 1).
int check_config(const std::string& config_path, bool verbose = false);

/// The process entry: start-up in its fixed order, then the main loop.
/// Returns the process's exit status. No exception escapes it.
int daemon_main(int argc, char** argv);

}  // namespace brimvale
